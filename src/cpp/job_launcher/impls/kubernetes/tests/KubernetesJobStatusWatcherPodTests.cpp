#include <string>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/optional/optional_io.hpp>

#include <test_support/LogCapture.hpp>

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

   core::json::Object jobObject = test::readFixture("batch.v1.Job.json");
   jobObject["metadata"].getObject()["name"] = "job-9";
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
