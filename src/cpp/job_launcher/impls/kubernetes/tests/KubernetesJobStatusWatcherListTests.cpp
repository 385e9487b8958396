// A list applied as the namespace's whole current state, the watches that
// begin from the rebuild's lists, and the jitter of the retry waits.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <test_support/LogCapture.hpp>

#include "WatchServer.hpp"
#include "WatcherFixture.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using boost::posix_time::ptime;
using test::kubeTime;
using test::podEvent;
using test::WatcherFixture;
using test::WatchServer;

// Three times an hour's half apart show where a job's final time came from: 10:00 means it was
// left alone, 10:30 is the pod's condition, and 11:00 is the list, which stands in for the
// deletion time of a pod that has gone.
const char* const kJobTime = "2026-12-15T10:00:00Z";
const char* const kListTime = "2026-12-15T11:00:00Z";
const char* const kRunningPod =
   "{\"phase\":\"Running\",\"conditions\":[{\"lastTransitionTime\":\"2026-12-15T10:30:00Z\","
   "\"message\":\"still here\"}]}";

// The job's pod as the list gives it, under the name.
core::json::Object listedPod(const std::string& jobName, const std::string& podName)
{
   // A list holds bare objects, so the watch envelope with its type is dropped. The name is set
   // because two pods of one job must differ in it.
   core::json::Object pod = podEvent("ADDED", jobName, kRunningPod)["object"].getObject();
   pod["metadata"].getObject()["name"] = podName;
   return pod;
}

// One job "job-1", last updated at kJobTime, with the pods recorded for it before the list and
// those the list still holds. Entries of notified read "job:status:message".
struct ListCase
{
   const char* name;
   std::string jobStatus;
   std::vector<std::string> recordedPods; // of job "job-1"
   std::vector<std::string> listedPods;   // of job "job-1"
   std::string status;                    // afterwards
   std::string time;                      // afterwards
   std::vector<std::string> notified;
   bool pruned;
};

TEST(PodListTest, AJobWhosePodsAreAllGoneFromTheListEndsAsIfTheirDeletionWasWatched)
{
   // A job ends when it had recorded pods and the list holds none of them: a running or suspended
   // one as Killed, a pending one as Canceled. With one of two pods left, the job goes on and
   // takes that pod's message and its time of 10:30. A job without recorded pods stays as it is,
   // since its pod may not have been created yet.
   const ListCase cases[] = {
      {"running job, its one pod gone",
       "Running",
       {"job-1-pod"},
       {},
       "Killed",
       kListTime,
       {"job-1:Killed:"},
       true},
      {"suspended job, its one pod gone",
       "Suspended",
       {"job-1-pod"},
       {},
       "Killed",
       kListTime,
       {"job-1:Killed:"},
       true},
      {"pending job, its pod gone",
       "Pending",
       {"job-1-pod"},
       {},
       "Canceled",
       kListTime,
       {"job-1:Canceled:"},
       true},
      {"one of two pods left",
       "Running",
       {"job-1-pod", "job-1-pod-b"},
       {"job-1-pod-b"},
       "Running",
       "2026-12-15T10:30:00Z",
       {"job-1:Running:still here"},
       false},
      {"already completed", "Finished", {"job-1-pod"}, {}, "Finished", kJobTime, {}, false},
      {"no pod seen yet", "Pending", {}, {}, "Pending", kJobTime, {}, false},
   };
   for (const ListCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      WatcherFixture fixture;
      JobPtr job = fixture.addJob("job-1", c.jobStatus, kubeTime(kJobTime));
      {
         JobLock jobLock = job->lock();
         for (const std::string& pod : c.recordedPods)
            fixture.repository->addJobPod(jobLock, job, pod);
      }
      core::json::Array list;
      for (const std::string& pod : c.listedPods)
         list.push_back(listedPod("job-1", pod));

      // The list is taken as complete, so a recorded pod that it lacks counts as deleted; an empty
      // list is a valid state and not a failed read.
      fixture.watcher->applyList(KubernetesJobStatusWatcher::Pod, list, kubeTime(kListTime));
      fixture.k8s.runUntilDone();

      JobLock jobLock = job->lock();
      EXPECT_EQ(c.status, job->status);
      EXPECT_EQ(kubeTime(c.time), job->lastUpdateTime);
      EXPECT_EQ(c.notified, fixture.notified());
      EXPECT_EQ(c.pruned, fixture.pruned() == std::vector<std::string>{"job-1"});
   }
}

// The job's pod was replaced: the list holds only the new one, whose status
// cannot be read. The pod still counts for the job by its name.
TEST(PodListTest, AListedPodWhoseStatusCannotBeReadKeepsItsJobAliveAndIsLogged)
{
   // Each breaks the reading at another place: a phase that is no string, a time that does not
   // parse, a start time that is a number, and a missing status.
   const char* const statuses[] = {
      "{\"phase\":7}",
      "{\"phase\":\"Running\",\"conditions\":[{\"lastTransitionTime\":\"yesterday\"}]}",
      "{\"phase\":\"Running\",\"containerStatuses\":[{\"state\":{\"running\":{\"startedAt\":5}}}]}",
      nullptr, // no status at all
   };
   for (const char* status : statuses)
   {
      SCOPED_TRACE(status ? status : "no status");
      // Captures from ERROR up, so the check for exactly one line below counts errors and nothing
      // milder.
      test::ScopedLogCapture capture(core::log::LogLevel::ERROR);
      WatcherFixture fixture;
      JobPtr job = fixture.addJob("job-1", "Running", kubeTime(kJobTime));
      {
         JobLock jobLock = job->lock();
         // The recorded pod is the old one, which the list lacks. If the unreadable replacement
         // were passed over, no pod would be left and the running job would end as Killed.
         fixture.repository->addJobPod(jobLock, job, "job-1-pod");
      }
      core::json::Object replacement = listedPod("job-1", "job-1-pod-b");
      if (status)
         replacement["status"] = test::parseObject(status);
      else
         replacement.erase("status");
      core::json::Array list;
      list.push_back(replacement);

      fixture.watcher->applyList(KubernetesJobStatusWatcher::Pod, list, kubeTime(kListTime));
      fixture.k8s.runUntilDone();

      JobLock jobLock = job->lock();
      EXPECT_EQ("Running", job->status);
      // Neither the list's 11:00 nor anything from the pod moves the job's time, as no status
      // could be applied.
      EXPECT_EQ(kubeTime(kJobTime), job->lastUpdateTime);
      EXPECT_TRUE(fixture.notified().empty());
      EXPECT_TRUE(fixture.pruned().empty());
      // The name is recorded although the status was unreadable, so a later list or update can
      // still tie this pod to the job.
      EXPECT_EQ(1u, fixture.repository->getJobPods(jobLock, job).count("job-1-pod-b"));
      ASSERT_EQ(1u, capture.lines().size());
      EXPECT_NE(std::string::npos, capture.lines()[0].find("job-1-pod-b")) << capture.lines()[0];
   }
}

TEST(PodListTest, APodOfAJobTheRepositoryLacksFetchesTheJobAsAnAddedPodWould)
{
   WatcherFixture fixture;
   WatchServer server(fixture.k8s.server);
   core::json::Object fetched = test::jobFixtureNamed("job-9");
   // The fetch asks for this path, built from the namespace and the job's name in the pod's label.
   server.putJob("/apis/batch/v1/namespaces/jobs-ns/jobs/job-9", fetched.write());
   core::json::Array list;
   list.push_back(listedPod("job-9", "job-9-pod"));

   fixture.watcher->applyList(KubernetesJobStatusWatcher::Pod, list, kubeTime(kListTime));
   // The job enters the repository only once its fetch is answered, so the client has to run
   // before the lookup.
   fixture.k8s.runUntilDone();

   JobPtr job = fixture.repository->getJob("job-9", "*");
   ASSERT_TRUE(job);
   JobLock jobLock = job->lock();
   EXPECT_EQ("Running", job->status);
   EXPECT_EQ(std::set<std::string>{"job-9-pod"}, fixture.repository->getJobPods(jobLock, job));
   // A list moves no watch on: the version stays the list's own to set.
   EXPECT_EQ("", fixture.watcher->getResourceVersion(KubernetesJobStatusWatcher::Pod));
}

// A job the plugin has pruned stays gone when a list or watch still shows
// its pod afterwards, even while the server still returns the Job (as it
// does while the Job's deletion is under way).
TEST(PodListTest, APrunedJobIsNotTakenBackWhenItsPodIsListedOrWatchedAfterwards)
{
   WatcherFixture fixture;
   WatchServer server(fixture.k8s.server);
   core::json::Object stillThere = test::jobFixtureNamed("job-1");
   server.putJob("/apis/batch/v1/namespaces/jobs-ns/jobs/job-1", stillThere.write());
   // The held job gets the uid of the Job on the server, so the two are the same Job and not
   // merely two of one name.
   JobPtr job = fixture.addJob("job-1", "Finished", kubeTime(kJobTime),
                               stillThere["metadata"].getObject()["uid"].getString());
   // The temporary lock lasts to the end of this statement and is released before the pruner runs.
   fixture.repository->addJobPod(job->lock(), job, "job-1-pod");
   fixture.pruner->pruneJobs();
   // The rest proves something only if the job has really been pruned and is out of the
   // repository.
   ASSERT_EQ(std::vector<std::string>{"job-1"}, fixture.pruned());
   ASSERT_FALSE(fixture.repository->getJob("job-1", "*"));

   core::json::Array list;
   list.push_back(listedPod("job-1", "job-1-pod"));
   fixture.watcher->applyList(KubernetesJobStatusWatcher::Pod, list, kubeTime(kListTime));
   // A fresh id keeps the update from being dropped as older than one already processed; the job
   // has to stay away for having been pruned.
   fixture.watcher->onPodUpdate(podEvent("MODIFIED", "job-1", kRunningPod),
                                fixture.watcher->nextUpdateId());
   fixture.k8s.runUntilDone();

   EXPECT_FALSE(fixture.repository->getJob("job-1", "*"));
   EXPECT_FALSE(fixture.repository->getJobForPod("job-1-pod"));
   EXPECT_TRUE(fixture.notified().empty());
}

// A job rebuilt at start as "Finished" (with its Job condition's message)
// stays as it is when its pod reports the same end: no second terminal
// status, whatever the time.
TEST(PodListTest, ACompletedStatusIsFinalAgainstTheSameStatusFromItsPod)
{
   // One time ties with the job's and one is an hour later. Neither is older, so a comparison of
   // times alone would let both through.
   const char* const times[] = {kJobTime, kListTime};
   for (const char* time : times)
   {
      SCOPED_TRACE(time);
      WatcherFixture fixture;
      JobPtr job = fixture.addJob("job-1", "Finished", kubeTime(kJobTime));
      // Differs from the pod's empty message, so an update that got through would show here even
      // though the status is the same.
      job->statusMessage = "Job completed";
      fixture.watcher->onPodUpdate(
         podEvent(
            "MODIFIED", "job-1",
            std::string("{\"phase\":\"Succeeded\",\"conditions\":[{\"lastTransitionTime\":\"") +
               time + "\",\"message\":\"\"}]}"),
         1);
      fixture.k8s.runUntilDone();

      JobLock jobLock = job->lock();
      EXPECT_EQ("Finished", job->status);
      EXPECT_EQ("Job completed", job->statusMessage);
      EXPECT_EQ(kubeTime(kJobTime), job->lastUpdateTime);
      EXPECT_TRUE(fixture.notified().empty());
   }
}

TEST(PodListTest, WatchesFromTheRebuildsVersionsListOnlyWhatTheRebuildDidNot)
{
   WatcherFixture fixture;
   WatchServer server(fixture.k8s.server);
   // The start state below has no version for events, so the watcher must list them itself and
   // begin their watch from this list's 300.
   server.setList("events", "", "300");
   JobPtr job = fixture.addJob("job-1", "Pending", kubeTime(kJobTime));
   // Watches stay open, so a thread drives the client while the test waits for them and answers.
   fixture.k8s.runOnThreads(1);

   WatchStartState start;
   start.pods.push_back(listedPod("job-1", "job-1-pod"));
   start.podsVersion = "100";
   start.servicesVersion = "200";
   ASSERT_FALSE(fixture.watcher->initialize(start));

   const std::string base = "/api/v1/namespaces/jobs-ns/";
   std::shared_ptr<WatchServer::Watch> pods = server.waitForWatch("pods", 1);
   std::shared_ptr<WatchServer::Watch> events = server.waitForWatch("events", 1);
   std::shared_ptr<WatchServer::Watch> services = server.waitForWatch("services", 1);
   // A watch that did not come in time is null, and the targets are read through these pointers
   // next.
   ASSERT_TRUE(pods && events && services);
   EXPECT_EQ(base + "pods?watch=true&allowWatchBookmarks=true&resourceVersion=100",
             pods->request.target);
   EXPECT_EQ(base + "events?watch=true&allowWatchBookmarks=true&resourceVersion=300",
             events->request.target);
   EXPECT_EQ(base + "services?watch=true&allowWatchBookmarks=true&resourceVersion=200",
             services->request.target);
   // Pods and services were covered by the start state, so listing them again would be needless
   // load; events are listed once.
   EXPECT_EQ(0u, server.listCount("pods"));
   EXPECT_EQ(1u, server.listCount("events"));
   EXPECT_EQ(0u, server.listCount("services"));
   // The rebuild's pods reach their jobs' statuses.
   ASSERT_TRUE(fixture.waitForNotified(1));
   EXPECT_EQ(std::vector<std::string>{"job-1:Running:still here"}, fixture.notified());

   // A bookmark moves the version on, so the next watch resumes there.
   pods->send("{\"type\":\"BOOKMARK\",\"object\":{\"kind\":\"Pod\",\"metadata\":"
              "{\"resourceVersion\":\"150\"}}}\n");
   // Ends the response in full and closes the connection, which makes the watcher open its next
   // pod watch.
   pods->stream->write(test::http::lastChunk());
   pods->stream->end(test::http::Ending::Close);
   std::shared_ptr<WatchServer::Watch> resumed = server.waitForWatch("pods", 2);
   ASSERT_TRUE(resumed);
   EXPECT_EQ(base + "pods?watch=true&allowWatchBookmarks=true&resourceVersion=150",
             resumed->request.target);
   // Still no list of pods: the version from the bookmark is enough to resume.
   EXPECT_EQ(0u, server.listCount("pods"));
   // Stops the client's thread before the server and fixture that it uses are destroyed.
   fixture.k8s.stopThreads();
}

TEST(PodListTest, RetryWaitsAreDrawnFromHalfToOneAndAHalfOfTheirStep)
{
   struct JitterCase
   {
      long stepMs;
      double fraction;
      long waitMs;
   };
   // The wait is the step times 0.5 plus the fraction: 5000 ms at 0.25 gives 5000 * 0.75 = 3750.
   // Parts of a millisecond are cut off, as 3200 * 1.499 = 4796.8 gives 4796. A fraction outside 0
   // to 1 is brought to the nearer end, so -1.0 waits 50 ms and 7.0 waits 150 ms for a step of
   // 100.
   const JitterCase cases[] = {
      {100, 0.0, 50},      {100, 0.5, 100}, {100, 1.0, 150}, {5000, 0.25, 3750},
      {3200, 0.999, 4796}, {100, -1.0, 50}, {100, 7.0, 150},
   };
   for (const JitterCase& c : cases)
   {
      EXPECT_EQ(c.waitMs, KubernetesJobStatusWatcher::jitteredDelay(
                             boost::posix_time::milliseconds(c.stepMs), c.fraction)
                             .total_milliseconds())
         << c.stepMs << " " << c.fraction;
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
