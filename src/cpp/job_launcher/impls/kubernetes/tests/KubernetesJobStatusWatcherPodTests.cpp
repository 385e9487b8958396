#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/optional/optional_io.hpp>

#include <test_support/LogCapture.hpp>

#include "Eventually.hpp"
#include "WatcherFixture.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using boost::posix_time::ptime;
using test::eventually;
using test::kubeTime;
using test::podEvent;
using test::WatcherFixture;

const char* const T0 = "2026-12-15T10:00:00Z";
const char* const T1 = "2026-12-15T10:01:00Z";
const char* const T2 = "2026-12-15T10:02:00Z";
const char* const T3 = "2026-12-15T10:03:00Z";

struct PodCase
{
   std::string name;
   std::string eventType;
   std::string jobStatus;
   std::string jobTime; // the job's last update, "" for none
   std::string podStatus;
   std::string status;
   std::string message;
   std::string time;
   boost::optional<int> exitCode;
   std::string host;
   bool pruned;
};

std::string running(const char* startedAt)
{
   return std::string("{\"state\":{\"running\":{\"startedAt\":\"") + startedAt + "\"}}}";
}

std::string terminated(int exitCode, const std::string& finishedAt)
{
   return "{\"state\":{\"terminated\":{\"exitCode\":" + std::to_string(exitCode) +
          (finishedAt.empty() ? std::string() : ",\"finishedAt\":\"" + finishedAt + "\"") + "}}}";
}

std::string condition(const char* time, const std::string& message)
{
   return std::string("{\"type\":\"Ready\",\"lastTransitionTime\":\"") + time +
          "\",\"message\":\"" + message + "\"}";
}

TEST(PodUpdateTest, PodsBecomeJobStatusMessageTimeExitCodeAndHost)
{
   const PodCase cases[] = {
      {"running, condition after the start", "MODIFIED", "Pending", T0,
       std::string("{\"phase\":\"Running\",\"hostIP\":\"10.1.2.3\",\"conditions\":[") +
          condition(T2, "ready now") + "],\"containerStatuses\":[" + running(T1) + "]}",
       "Running", "ready now", T2, boost::none, "10.1.2.3", false},
      {"failed pod with exit code 137", "MODIFIED", "Running", T0,
       "{\"phase\":\"Failed\",\"hostIP\":\"10.1.2.3\",\"conditions\":[" + condition(T1, "gone") +
          "],\"containerStatuses\":[" + terminated(137, T2) + "]}",
       "Finished", "", T2, 137, "10.1.2.3", true},
      {"the later of two conditions at one time wins with a message", "ADDED", "Pending", T0,
       std::string("{\"phase\":\"Pending\",\"conditions\":[") + condition(T1, "first") + "," +
          condition(T1, "second") + "," + condition(T1, "") + "]}",
       "Pending", "second", T1, boost::none, "", false},
      {"a job never updated takes the pod's message and time", "ADDED", "Pending", "",
       std::string("{\"phase\":\"Pending\",\"conditions\":[") + condition(T1, "scheduled") + "]}",
       "Pending", "scheduled", T1, boost::none, "", false},
      {"no conditions and no containers keep the job's time", "MODIFIED", "Pending", T1,
       "{\"phase\":\"Running\"}", "Running", "", T1, boost::none, "", false},
      {"an unknown phase is pending", "MODIFIED", "Pending", T0,
       "{\"phase\":\"Strange\",\"conditions\":[" + condition(T1, "hm") + "]}", "Pending", "hm", T1,
       boost::none, "", false},
      {"a deleted pending job is canceled at the deletion time", "DELETED", "Pending", T0,
       "{\"phase\":\"Pending\"}", "Canceled", "", T3, boost::none, "", true},
      {"a deleted running job is killed", "DELETED", "Running", T0, "{\"phase\":\"Running\"}",
       "Killed", "", T3, boost::none, "", true},
      {"a deleted finished job keeps its status and is pruned", "DELETED", "Finished", T0,
       "{\"phase\":\"Succeeded\",\"containerStatuses\":[" + terminated(0, T1) + "]}", "Finished",
       "old", T0, 0, "", true},
      {"a late finish over a suspended job lands at the job's time", "MODIFIED", "Suspended", T2,
       "{\"phase\":\"Succeeded\",\"containerStatuses\":[" + terminated(0, T1) + "]}", "Finished",
       "", T2, 0, "", true},
      {"a late run over a suspended job is dropped", "MODIFIED", "Suspended", T2,
       "{\"phase\":\"Running\",\"containerStatuses\":[" + running(T1) + "]}", "Suspended", "old",
       T2, boost::none, "", false},
   };

   for (const PodCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      WatcherFixture fixture;
      JobPtr job = fixture.addJob("job-1", c.jobStatus, kubeTime(c.jobTime));
      job->statusMessage = "old";
      job->exitCode = 3;
      core::json::Object event = podEvent(c.eventType, "job-1", c.podStatus);
      if (c.eventType == "DELETED")
         event["object"].getObject()["metadata"].getObject()["deletionTimestamp"] = T3;

      fixture.watcher->onPodUpdate(event, 0);
      fixture.k8s.runUntilDone();

      JobLock lock = job->lock();
      EXPECT_EQ(c.status, job->status);
      EXPECT_EQ(c.message, job->statusMessage);
      EXPECT_EQ(kubeTime(c.time), job->lastUpdateTime);
      EXPECT_EQ(c.exitCode, job->exitCode);
      EXPECT_EQ(c.host, job->host);
      EXPECT_EQ(c.pruned, !fixture.pruned().empty());
      // A pruned job has left the repository together with its pods.
      EXPECT_EQ(c.pruned ? JobPtr() : job, fixture.repository->getJobForPod("job-1-pod"));
      EXPECT_EQ(0u, fixture.repository->getLastPodUpdateId(lock, job));
   }
}

TEST(PodUpdateTest, ATerminatedContainerWithoutAnEndTimeEndsNow)
{
   WatcherFixture fixture;
   JobPtr job = fixture.addJob("job-1", "Running", kubeTime(T0));
   const ptime before = boost::posix_time::microsec_clock::universal_time();
   fixture.watcher->onPodUpdate(
      podEvent("MODIFIED", "job-1",
               "{\"phase\":\"Succeeded\",\"containerStatuses\":[" + terminated(1, "") + "]}"),
      0);
   const ptime after = boost::posix_time::microsec_clock::universal_time();

   JobLock lock = job->lock();
   EXPECT_EQ("Finished", job->status);
   EXPECT_EQ(1, job->exitCode.get_value_or(-1));
   EXPECT_LE(before, job->lastUpdateTime);
   EXPECT_GE(after, job->lastUpdateTime);
}

TEST(PodUpdateTest, AnOlderUpdateIdIsDiscardedAfterANewerOne)
{
   test::ScopedLogCapture capture(core::log::LogLevel::DEBUG);
   WatcherFixture fixture;
   JobPtr job = fixture.addJob("job-1", "Pending", kubeTime(T0));

   fixture.watcher->onPodUpdate(
      podEvent("MODIFIED", "job-1",
               std::string("{\"phase\":\"Running\",\"containerStatuses\":[") + running(T2) + "]}"),
      8);
   fixture.watcher->onPodUpdate(podEvent("MODIFIED", "job-1",
                                         "{\"phase\":\"Pending\",\"conditions\":[" +
                                            condition(T3, "late but newer by time") + "]}"),
                                7);

   JobLock lock = job->lock();
   EXPECT_EQ("Running", job->status);
   EXPECT_EQ(8u, fixture.repository->getLastPodUpdateId(lock, job));
   EXPECT_TRUE(capture.contains("Discarding pod update with ID 7 - already processed higher pod "
                                "update with ID 8"));
}

TEST(PodUpdateTest, PodsOfUnknownJobsAreIgnoredWhenDeletedAndFetchedOtherwise)
{
   WatcherFixture fixture;
   fixture.watcher->onPodUpdate(podEvent("DELETED", "job-9", "{\"phase\":\"Running\"}"), 0);
   fixture.k8s.runUntilDone();
   EXPECT_EQ(0u, fixture.k8s.server.requestCount());

   core::json::Object jobObject = test::jobFixtureNamed("job-9");
   fixture.k8s.server.enqueue(test::http::Reply::json(200, jobObject.write()));
   fixture.watcher->onPodUpdate(
      podEvent("MODIFIED", "job-9",
               std::string("{\"phase\":\"Running\",\"containerStatuses\":[") + running(T1) + "]}"),
      4);
   fixture.k8s.runUntilDone();

   EXPECT_EQ("/apis/batch/v1/namespaces/jobs-ns/jobs/job-9",
             fixture.k8s.server.requests().at(0).target);
   JobPtr job = fixture.repository->getJob("job-9", "*");
   ASSERT_TRUE(job);
   JobLock lock = job->lock();
   EXPECT_EQ("Running", job->status);
   EXPECT_EQ(4u, fixture.repository->getLastPodUpdateId(lock, job));
}

TEST(PodUpdateTest, ObjectsOfAnotherKindAndPodsWithoutAJobLabelChangeNothing)
{
   test::ScopedLogCapture capture(core::log::LogLevel::WARNING);
   WatcherFixture fixture;
   JobPtr job = fixture.addJob("job-1", "Pending", kubeTime(T0));

   core::json::Object notAPod = podEvent("MODIFIED", "job-1", "{\"phase\":\"Running\"}");
   notAPod["object"].getObject()["kind"] = "Service";
   fixture.watcher->onPodUpdate(notAPod, 0);
   EXPECT_TRUE(capture.contains("Received non pod object while watching pods: Service, json: "));

   core::json::Object unlabelled = podEvent("MODIFIED", "job-1", "{\"phase\":\"Running\"}");
   unlabelled["object"].getObject()["metadata"].getObject().erase("labels");
   fixture.watcher->onPodUpdate(unlabelled, 1);
   EXPECT_TRUE(capture.contains("ERROR"));

   JobLock lock = job->lock();
   EXPECT_EQ("Pending", job->status);
   EXPECT_TRUE(fixture.notified().empty());
}

TEST(PodUpdateTest, ADeletedJobThatNeverHadAPodEndsAndLatePodsChangeNothing)
{
   struct Case
   {
      const char* status;
      bool hadPod;
      const char* after;
      bool pruned;
   };
   const std::vector<Case> cases = {
      {"Pending", false, "Canceled", true},
      {"Running", false, "Killed", true},
      {"Running", true, "Running", false}, // its pod's deletion ends it
      {"Finished", false, "Finished", false},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(std::string(c.status) + (c.hadPod ? " with a pod" : " without pods"));
      WatcherFixture fixture;
      JobPtr job = fixture.addJob("job-1", c.status, kubeTime(T0));
      if (c.hadPod)
         fixture.repository->addJobPod(job->lock(), job, "job-1-pod");

      fixture.watcher->applyJobDeleted(job);
      fixture.k8s.runUntilDone();
      {
         JobLock lock = job->lock();
         EXPECT_EQ(c.after, job->status);
      }
      EXPECT_EQ(c.pruned ? std::vector<std::string>{"job-1"} : std::vector<std::string>(),
                fixture.pruned());
      if (!c.pruned)
         continue;

      // A pod that the cluster creates after all is of a job that is gone.
      const std::size_t notified = fixture.notified().size();
      fixture.watcher->onPodUpdate(podEvent("ADDED", "job-1", "{\"phase\":\"Running\"}"),
                                   fixture.watcher->nextUpdateId());
      JobLock lock = job->lock();
      EXPECT_EQ(c.after, job->status);
      EXPECT_EQ(notified, fixture.notified().size());
   }
}

// The cluster stops a deleted Job's pods gracefully, and its kubelet posts
// several updates of an ended pod before it goes, each with the terminal
// phase: the end itself, its final deletion with grace 0, the job
// controller's removal of its finalizer. A job ends once, whatever comes
// after its end. A pod that ends while it is being deleted (no earlier than
// its deletionTimestamp less its grace period) during the plugin's deletion
// of its Job ends the job as killed; a pod that ended before its deletion
// began ended by itself, whenever the update that shows it comes. A pod
// list that no longer holds the pod after a kill ends the job as the kill's
// own read of the pods showed them.
TEST(PodUpdateTest, APodsEndIsTheKillWhenThePodWasDeletedAsThePluginDeletedItsJob)
{
   // The pod's updates, each a state and its deletion (the deletionTimestamp
   // and the grace period):
   //   "killed"           Failed, exit 143 at T2, deleted from T1 (10:01:30, 30 s)
   //   "own end"          Succeeded, exit 0 at T2, not being deleted
   //   "own end, deleted" Succeeded, exit 0 at T2, deleted from T3 (10:03:30, 30 s)
   //   "own end, deleted without grace"  the same, deleted at T3 (T3, 0 s)
   //   "end, grace 30"    Failed, exit 143 at T2, deletionTimestamp 10:02:20 with
   //                      30 s: the deletion began 10 s before the end
   //   "end, grace 0"     the same with 0 s: it began 20 s after the end
   //   "after"            the kubelet's and job controller's later updates of
   //                      the ended pod: Failed, exit 137 at T3, deleted from T1
   //   "gone"             DELETED, as "killed"
   //   "gone after own end"  DELETED, as "own end, deleted"
   // the plugin's Job deletion: "start", "taken", "failed", "unsettled"; its
   // read of the pods, before it deletes them: "read ended" (as "own end"),
   // "read running", "read ended and running" (two pods); "listed gone": a
   // pod list at T3 without the pod.
   struct Case
   {
      const char* name;
      const char* statusBefore;
      std::vector<std::string> steps;
      std::vector<std::string> notified;
      const char* time; // the job's end
      int exitCode;     // -1 for none
   };
   const std::vector<Case> cases = {
      {"killed before the deletion is taken",
       "Running",
       {"start", "killed", "after", "taken", "after", "gone"},
       {"job-1:Killed:"},
       T2,
       143},
      {"killed after the deletion is taken",
       "Running",
       {"start", "taken", "killed", "after", "after", "gone"},
       {"job-1:Killed:"},
       T2,
       143},
      {"a pending job is canceled",
       "Pending",
       {"start", "taken", "killed", "gone"},
       {"job-1:Canceled:"},
       T2,
       143},
      {"a deletion of unknown outcome may have been taken",
       "Running",
       {"start", "unsettled", "killed", "after"},
       {"job-1:Killed:"},
       T2,
       137},
      {"the pod's own end while the deletion is on its way",
       "Running",
       {"start", "own end", "taken", "after", "gone"},
       {"job-1:Finished:"},
       T2,
       143},
      {"an end before the deletion began, shown after the kill",
       "Running",
       {"start", "taken", "own end, deleted"},
       {"job-1:Finished:"},
       T2,
       0},
      {"an end before a deletion without grace, shown after the kill",
       "Running",
       {"start", "taken", "own end, deleted without grace"},
       {"job-1:Finished:"},
       T2,
       0},
      {"an end 10 s into a grace of 30 s is the kill",
       "Running",
       {"start", "taken", "end, grace 30"},
       {"job-1:Killed:"},
       T2,
       143},
      {"the same end before a deletion without grace is the pod's own",
       "Running",
       {"start", "taken", "end, grace 0"},
       {"job-1:Finished:"},
       T2,
       143},
      {"a deleted pod that had ended before its deletion",
       "Running",
       {"start", "taken", "gone after own end"},
       {"job-1:Finished:"},
       T2,
       0},
      {"gone at a list after a kill that read it ended by itself",
       "Running",
       {"start", "taken", "read ended", "listed gone"},
       {"job-1:Finished:"},
       T2,
       0},
      {"gone at a list after a kill that read it running",
       "Running",
       {"start", "taken", "read running", "listed gone"},
       {"job-1:Killed:"},
       T3,
       -1},
      {"gone at a list after a kill that read a pod running beside an ended one",
       "Running",
       {"start", "taken", "read ended and running", "listed gone"},
       {"job-1:Killed:"},
       T3,
       -1},
      {"a pod deleted by others after a failed deletion",
       "Running",
       {"start", "failed", "killed", "after", "gone"},
       {"job-1:Finished:"},
       T2,
       143},
      {"a pod deleted by others without a kill",
       "Running",
       {"killed", "after", "gone"},
       {"job-1:Finished:"},
       T2,
       143},
      {"a job that ended before keeps its end",
       "Finished",
       {"start", "taken", "killed", "gone"},
       {},
       T0,
       143},
   };
   // A pod's state, with the deletionTimestamp and grace period of its
   // deletion ("" for none).
   auto pod = [](const std::string& status, const std::string& deletedAt, int grace) {
      core::json::Object event = podEvent("MODIFIED", "job-1", status);
      core::json::Object metadata = event["object"].getObject()["metadata"].getObject();
      metadata.erase("deletionGracePeriodSeconds");
      if (!deletedAt.empty())
      {
         metadata["deletionTimestamp"] = deletedAt;
         metadata["deletionGracePeriodSeconds"] = grace;
      }
      return event["object"].getObject();
   };
   const std::string failed143 =
      "{\"phase\":\"Failed\",\"containerStatuses\":[" + terminated(143, T2) + "]}";
   const std::string succeeded =
      "{\"phase\":\"Succeeded\",\"containerStatuses\":[" + terminated(0, T2) + "]}";
   const std::string runningPod =
      "{\"phase\":\"Running\",\"containerStatuses\":[" + running(T1) + "]}";
   const std::map<std::string, core::json::Object> states = {
      {"killed", pod(failed143, "2026-12-15T10:01:30Z", 30)},
      {"own end", pod(succeeded, "", 0)},
      {"own end, deleted", pod(succeeded, "2026-12-15T10:03:30Z", 30)},
      {"own end, deleted without grace", pod(succeeded, T3, 0)},
      {"end, grace 30", pod(failed143, "2026-12-15T10:02:20Z", 30)},
      {"end, grace 0", pod(failed143, "2026-12-15T10:02:20Z", 0)},
      {"after", pod("{\"phase\":\"Failed\",\"conditions\":[" + condition(T3, "later") +
                       "],\"containerStatuses\":[" + terminated(137, T3) + "]}",
                    "2026-12-15T10:01:30Z", 30)},
      {"running", pod(runningPod, "", 0)},
   };
   auto podsRead = [&states](const std::vector<std::string>& names) {
      core::json::Array pods;
      for (const std::string& name : names)
         pods.push_back(states.at(name));
      return pods;
   };

   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      WatcherFixture fixture;
      JobPtr job = fixture.addJob("job-1", c.statusBefore, kubeTime(T0));
      fixture.repository->addJobPod(job->lock(), job, "job-1-pod");
      auto podUpdate = [&fixture](const std::string& type, const core::json::Object& object) {
         core::json::Object event;
         event["type"] = type;
         event["object"] = object;
         fixture.watcher->onPodUpdate(event, fixture.watcher->nextUpdateId());
      };
      for (const std::string& step : c.steps)
      {
         if (step == "start")
            fixture.watcher->startJobDeletion(job->lock(), job);
         else if (step == "taken")
            fixture.watcher->applyJobDeleted(job);
         else if (step == "failed")
            fixture.watcher->applyJobDeletionFailed(job);
         else if (step == "unsettled")
            fixture.watcher->applyJobDeletionUnsettled(job);
         else if (step == "gone")
            podUpdate("DELETED", states.at("killed"));
         else if (step == "gone after own end")
            podUpdate("DELETED", states.at("own end, deleted"));
         else if (step == "read ended")
            fixture.watcher->notePodsAtDeletion(job, podsRead({"own end"}));
         else if (step == "read running")
            fixture.watcher->notePodsAtDeletion(job, podsRead({"running"}));
         else if (step == "read ended and running")
            fixture.watcher->notePodsAtDeletion(job, podsRead({"own end", "running"}));
         else if (step == "listed gone")
            fixture.watcher->applyList(KubernetesJobStatusWatcher::Pod, core::json::Array(),
                                       kubeTime(T3));
         else
            podUpdate("MODIFIED", states.at(step));
      }
      fixture.k8s.runUntilDone();

      JobLock lock = job->lock();
      EXPECT_EQ(c.notified, fixture.notified());
      if (c.notified.empty())
      {
         EXPECT_EQ(c.statusBefore, job->status);
      }
      EXPECT_EQ(kubeTime(c.time), job->lastUpdateTime);
      EXPECT_EQ("", job->statusMessage);
      EXPECT_FALSE(fixture.pruned().empty());
      // The exit code follows the pod's updates; the status, message and
      // time stay those of the job's end.
      EXPECT_EQ(c.exitCode, job->exitCode.get_value_or(-1));
   }
}

// Holds every request the watcher's client makes until the test answers it,
// and counts the requests by target.
class HeldRequests
{
public:
   explicit HeldRequests(test::http::HttpTestServer& server)
   {
      server.setHandler([this](const test::http::RecordedRequest& request,
                               const std::shared_ptr<test::http::ResponseStream>& stream) {
         std::lock_guard<std::mutex> lock(mutex_);
         held_.emplace_back(request.target, stream);
         ++counts_[request.target];
         most_ = std::max(most_, held_.size());
         changed_.notify_all();
      });
   }

   // Waits (bounded) until `count` requests are held, then answers them
   // all; gives how many it answered.
   std::size_t answer(std::size_t count,
                      const std::function<test::http::Reply(const std::string&)>& reply)
   {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_.size() >= count; });
      std::vector<std::pair<std::string, std::shared_ptr<test::http::ResponseStream>>> taken;
      taken.swap(held_);
      lock.unlock();
      for (const auto& request : taken)
         request.second->play(reply(request.first));
      return taken.size();
   }

   std::size_t most()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return most_;
   }

   std::map<std::string, int> counts()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return counts_;
   }

private:
   std::mutex mutex_;
   std::condition_variable changed_;
   std::vector<std::pair<std::string, std::shared_ptr<test::http::ResponseStream>>> held_;
   std::map<std::string, int> counts_;
   std::size_t most_ = 0;
};

const char* const kWatchedJobsPath = "/apis/batch/v1/namespaces/jobs-ns/jobs/";

// A pod of the job ("<job>-pod" unless named), running unless given its
// phase, with only what the watcher reads: the full fixture would make a
// burst of thousands slow.
core::json::Object smallPodEvent(const std::string& type, const std::string& jobName,
                                 const std::string& podName = std::string(),
                                 const std::string& phase = "Running")
{
   const std::string name = podName.empty() ? jobName + "-pod" : podName;
   core::json::Object event;
   EXPECT_FALSE(event.parse(R"({"type":")" + type + R"(","object":{"kind":"Pod","metadata":{)" +
                            R"("name":")" + name + R"(","labels":{"job-name":")" + jobName +
                            R"("}},"status":{"phase":")" + phase + R"("}}})"));
   return event;
}

test::http::Reply missingJob(const std::string&)
{
   return test::http::Reply::json(
      404, R"({"kind":"Status","status":"Failure","reason":"NotFound","code":404})");
}

TEST(PodUpdateTest, FetchesOfUnknownJobsAreBoundedAndEachJobIsLookedUpOnce)
{
   // A namespace shared with other workloads: pods of jobs that are not the
   // plugin's, all in one watch burst.
   constexpr std::size_t kPods = 2000;
   WatcherFixture fixture;
   HeldRequests held(fixture.k8s.server);
   fixture.k8s.runOnThreads(2);
   for (std::size_t i = 0; i < kPods; ++i)
   {
      const std::string job = "other-" + std::to_string(i);
      fixture.watcher->onPodUpdate(smallPodEvent("ADDED", job), fixture.watcher->nextUpdateId());
   }
   std::size_t answered = 0;
   for (std::size_t round = 0; round < kPods && answered < kPods; ++round)
   {
      const std::size_t taken = held.answer(std::min<std::size_t>(8, kPods - answered), missingJob);
      if (taken == 0)
         break;
      answered += taken;
   }
   EXPECT_EQ(kPods, answered);
   EXPECT_EQ(8u, held.most());

   // The same pods again: nothing is fetched a second time. One more pod of
   // a job not seen yet shows that the burst has been handled.
   for (std::size_t i = 0; i < kPods; ++i)
   {
      const std::string job = "other-" + std::to_string(i);
      fixture.watcher->onPodUpdate(smallPodEvent("MODIFIED", job), fixture.watcher->nextUpdateId());
   }
   fixture.watcher->onPodUpdate(smallPodEvent("ADDED", "fresh"), fixture.watcher->nextUpdateId());
   EXPECT_EQ(1u, held.answer(1, missingJob));
   std::map<std::string, int> counts = held.counts();
   EXPECT_EQ(kPods + 1, counts.size());
   for (const auto& [target, count] : counts)
      EXPECT_EQ(1, count) << target;

   // Once its pod is gone the job is forgotten: a new pod of it looks again.
   fixture.watcher->onPodUpdate(smallPodEvent("DELETED", "other-7"),
                                fixture.watcher->nextUpdateId());
   fixture.watcher->onPodUpdate(smallPodEvent("ADDED", "other-7"), fixture.watcher->nextUpdateId());
   EXPECT_EQ(1u, held.answer(1, missingJob));
   EXPECT_EQ(2, held.counts()[std::string(kWatchedJobsPath) + "other-7"]);
   fixture.k8s.stopThreads();
}

// Launcher calls that keep every place of the client busy, with more always
// waiting, hold the fetch of a job that a pod names back no more than briefly;
// the updates of its many pods wait for it, none lost, and apply once it ends.
TEST(PodUpdateTest, UpdatesWaitingForAFetchUnderLauncherLoadApplyOnceItEnds)
{
   constexpr std::size_t kPods = 80;
   WatcherFixture fixture;
   HeldRequests held(fixture.k8s.server);
   fixture.k8s.runOnThreads(2);
   std::size_t calls = 0;
   const auto launcherCalls = [&fixture, &calls](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i)
      {
         fixture.k8s.api->getJob(
            "launcher-" + std::to_string(calls++), [](const core::json::Object&) {},
            [](const core::Error&) {});
      }
   };
   launcherCalls(RequestGate::kLimit + 1);

   for (std::size_t i = 0; i < kPods; ++i)
   {
      fixture.watcher->onPodUpdate(
         smallPodEvent("ADDED", "job-7", "job-7-pod-" + std::to_string(i), "Pending"),
         fixture.watcher->nextUpdateId());
   }
   // The latest update of a pod is the one that counts.
   fixture.watcher->onPodUpdate(smallPodEvent("MODIFIED", "job-7", "job-7-pod-0", "Running"),
                                fixture.watcher->nextUpdateId());
   EXPECT_EQ(2u, fixture.k8s.api->requestGate().waiting());

   const std::string fetchTarget = std::string(kWatchedJobsPath) + "job-7";
   const core::json::Object jobObject = test::jobFixtureNamed("job-7");
   bool fetched = false;
   std::size_t answered = 0;
   for (int round = 0; round < 4 && !fetched; ++round)
   {
      // New launcher calls queue before the places free up: one always waits.
      launcherCalls(RequestGate::kLimit);
      held.answer(RequestGate::kLimit, [&](const std::string& target) {
         if (target != fetchTarget)
         {
            ++answered;
            return missingJob(target);
         }
         fetched = true;
         return test::http::Reply::json(200, jobObject.write());
      });
   }
   ASSERT_TRUE(fetched);
   // The last update applied is the latest of the first pod: its status
   // change lets go of the job's lock while subscribers hear of it, so the
   // wait is for its id, set once the change is out, not for its pod.
   ASSERT_TRUE(eventually([&] {
      JobPtr job = fixture.repository->getJob("job-7", "*");
      if (!job)
         return false;
      JobLock lock = job->lock();
      return fixture.repository->getJobPods(lock, job).size() == kPods &&
             fixture.repository->getLastPodUpdateId(lock, job) == kPods;
   }));
   JobPtr job = fixture.repository->getJob("job-7", "*");
   JobLock lock = job->lock();
   EXPECT_EQ("Running", job->status);
   EXPECT_EQ(1, held.counts()[fetchTarget]);
   lock.unlock();

   // The launcher calls in flight end before the server's handler goes.
   const RequestGate& gate = fixture.k8s.api->requestGate();
   ASSERT_TRUE(eventually([&] {
      return gate.inFlight() == RequestGate::kLimit &&
             gate.waiting() == calls - answered - RequestGate::kLimit;
   }));
   fixture.k8s.api->stopRequests();
   EXPECT_EQ(RequestGate::kLimit, held.answer(RequestGate::kLimit, missingJob));
   fixture.k8s.stopThreads();
}

// A fetch under way when the plugin prunes the job (here: a job that the
// plugin submitted meanwhile, ended and pruned) brings back no job, and its
// pods fetch nothing more.
TEST(PodUpdateTest, AFetchUnderWayWhenItsJobIsPrunedDoesNotTakeTheJobBack)
{
   test::ScopedLogCapture capture(core::log::LogLevel::DEBUG);
   WatcherFixture fixture;
   HeldRequests held(fixture.k8s.server);
   fixture.k8s.runOnThreads(2);
   fixture.watcher->onPodUpdate(smallPodEvent("ADDED", "job-2"), fixture.watcher->nextUpdateId());

   core::json::Object jobObject = test::jobFixtureNamed("job-2");
   fixture.addJob("job-2", "Finished", kubeTime(T0),
                  jobObject["metadata"].getObject()["uid"].getString());
   fixture.pruner->pruneJobs();
   ASSERT_EQ(std::vector<std::string>{"job-2"}, fixture.pruned());
   EXPECT_EQ(1u, held.answer(1, [&](const std::string&) {
      return test::http::Reply::json(200, jobObject.write());
   }));
   EXPECT_TRUE(eventually([&] {
      for (const std::string& line : capture.lines())
      {
         if (line.find("Job job-2 was removed while it was fetched") != std::string::npos)
            return true;
      }
      return false;
   }));
   EXPECT_FALSE(fixture.repository->getJob("job-2", "*"));

   // Its pod again, then a pod of a job not seen yet: only the latter is
   // fetched.
   fixture.watcher->onPodUpdate(smallPodEvent("MODIFIED", "job-2"),
                                fixture.watcher->nextUpdateId());
   fixture.watcher->onPodUpdate(smallPodEvent("ADDED", "fresh"), fixture.watcher->nextUpdateId());
   EXPECT_EQ(1u, held.answer(1, missingJob));
   std::map<std::string, int> counts = held.counts();
   EXPECT_EQ(1, counts[std::string(kWatchedJobsPath) + "job-2"]);
   EXPECT_EQ(1, counts[std::string(kWatchedJobsPath) + "fresh"]);
   EXPECT_FALSE(fixture.repository->getJob("job-2", "*"));
   fixture.k8s.stopThreads();
}

TEST(PodUpdateTest, AJobUnderAnotherNameIsFetchedOnceAndAFailedFetchWaitsForTheBackOff)
{
   WatcherFixture fixture;
   HeldRequests held(fixture.k8s.server);
   fixture.k8s.runOnThreads(2);
   auto jobNamed = [](const std::string& name) {
      core::json::Object job = test::jobFixtureNamed(name);
      return test::http::Reply::json(200, job.write());
   };

   // Asked for job-a, the server answers with job-b.
   fixture.watcher->onPodUpdate(podEvent("ADDED", "job-a", "{\"phase\":\"Running\"}"),
                                fixture.watcher->nextUpdateId());
   EXPECT_EQ(1u, held.answer(1, [&](const std::string&) { return jobNamed("job-b"); }));
   fixture.watcher->onPodUpdate(podEvent("MODIFIED", "job-a", "{\"phase\":\"Running\"}"),
                                fixture.watcher->nextUpdateId());

   // A fetch that fails is tried again after the back-off, and an update
   // meanwhile waits for it instead of fetching at once.
   fixture.watcher->onPodUpdate(podEvent("ADDED", "job-c", "{\"phase\":\"Pending\"}"),
                                fixture.watcher->nextUpdateId());
   EXPECT_EQ(1u, held.answer(1, [](const std::string&) {
      return test::http::Reply::json(
         500, R"({"kind":"Status","status":"Failure","reason":"InternalError","code":500})");
   }));
   const auto failedAt = std::chrono::steady_clock::now();
   fixture.watcher->onPodUpdate(
      podEvent("MODIFIED", "job-c",
               std::string("{\"phase\":\"Running\",\"containerStatuses\":[") + running(T1) + "]}"),
      fixture.watcher->nextUpdateId());
   EXPECT_EQ(1u, held.answer(1, [&](const std::string&) { return jobNamed("job-c"); }));
   // The first step of the back-off is 100 ms, drawn here at its middle.
   EXPECT_GE(std::chrono::steady_clock::now() - failedAt, std::chrono::milliseconds(90));

   std::map<std::string, int> counts = held.counts();
   EXPECT_EQ(1, counts[std::string(kWatchedJobsPath) + "job-a"]);
   EXPECT_EQ(0u, counts.count(std::string(kWatchedJobsPath) + "job-b"));
   EXPECT_EQ(2, counts[std::string(kWatchedJobsPath) + "job-c"]);
   EXPECT_FALSE(fixture.repository->getJob("job-a", "*"));
   EXPECT_FALSE(fixture.repository->getJob("job-b", "*"));
   ASSERT_TRUE(eventually([&] {
      JobPtr job = fixture.repository->getJob("job-c", "*");
      if (!job)
         return false;
      JobLock lock = job->lock();
      return job->status == "Running";
   }));
   fixture.k8s.stopThreads();
}

TEST(PodUpdateTest, APodThatNamesItselfOrItsJobBadlyIsSkippedWithOneWarningAndNoRequest)
{
   struct NameCase
   {
      std::string podName;
      std::string jobName;
      std::string warning;
   };
   const NameCase cases[] = {
      {"../../kube-system/secrets/x", "job-1",
       "Invalid Kubernetes pod name: \"../../kube-system/secrets/x\"; skipping it"},
      {"job-1-pod", "..", "Invalid Kubernetes job name: \"..\"; skipping it"},
      {"job-1-pod", "x?watch=1#", "Invalid Kubernetes job name: \"x?watch=1#\"; skipping it"},
      {"job-1-pod", "a%2Fb", "Invalid Kubernetes job name: \"a%2Fb\"; skipping it"},
      {"a b", "job-1", "Invalid Kubernetes pod name: \"a b\"; skipping it"},
      {"p\r\nX-Injected: yes", "job-1",
       "Invalid Kubernetes pod name: \"p\\r\\nX-Injected: yes\"; skipping it"},
      {"job-1-pod", "Upper", "Invalid Kubernetes job name: \"Upper\"; skipping it"},
      {"job-1-pod", "", "Invalid Kubernetes job name: \"\"; skipping it"},
   };
   for (const NameCase& c : cases)
   {
      test::ScopedLogCapture capture(core::log::LogLevel::WARNING);
      WatcherFixture fixture;
      // The job is not held either, so a name that got through would be fetched.
      core::json::Object event = podEvent("MODIFIED", "job-1", "{\"phase\":\"Running\"}");
      core::json::Object metadata = event["object"].getObject()["metadata"].getObject();
      metadata["name"] = c.podName;
      metadata["labels"].getObject()["job-name"] = c.jobName;
      fixture.watcher->onPodUpdate(event, 0);
      fixture.k8s.runUntilDone();

      EXPECT_EQ(0u, fixture.k8s.server.requestCount()) << c.warning;
      std::size_t warnings = 0;
      for (const std::string& line : capture.lines())
      {
         if (line.find("Invalid Kubernetes ") != std::string::npos)
            ++warnings;
      }
      EXPECT_EQ(1u, warnings) << c.warning;
      EXPECT_TRUE(capture.contains(c.warning)) << c.warning;
      EXPECT_TRUE(fixture.notified().empty());
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
