#include "api/JobControl.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <test_support/AssertionWatch.hpp>
#include <test_support/LogCapture.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "FakeClusterFixture.hpp"
#include "ResponseRecorder.hpp"
#include "objects/KubernetesConstants.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using plugins::JobControlOperation;
using test::kubernetes::FakeKubernetesApi;
using test::kubernetes::podObject;
using test::kubernetes::PodStreamScript;
using test::kubernetes::Resource;
using test::kubernetes::serviceObject;

const char* const kControlledJob = "job-7x2k";
const uint64_t kRequestId = 41;

const std::string kSuccess =
   R"({"messageType":4,"requestId":41,"responseId":0,)"
   R"("statusMessage":"Job command completed successfully","operationComplete":true})";

std::string errorText(plugins::ErrorCode code, const std::string& message)
{
   return R"({"messageType":-1,"requestId":41,"responseId":0,"errorCode":)" +
          std::to_string(static_cast<int>(code)) + R"(,"errorMessage":")" + message + "\"}";
}

// The job's status as each of its subscribers saw it, with the number of
// responses sent at that moment.
struct StatusSeen
{
   std::string status;
   size_t responsesBefore;
};

// A job of the fake cluster, its notifier, and the answers to its control
// requests.
class ControlledJob
{
public:
   ControlledJob()
      : notifier(boost::make_shared<JobStatusNotifier>()), job(boost::make_shared<Job>())
   {
      job->id = kControlledJob;
      job->status = Job::kRunning;
      // Later than the clock, as a pod update may leave it: a change stamped
      // with the time of the command would be dropped as older.
      job->lastUpdateTime =
         boost::posix_time::microsec_clock::universal_time() + boost::posix_time::hours(24);
      subscription_ =
         notifier->subscribe(kControlledJob, [this](const JobPtr&, const JobStatusChange& change) {
            std::lock_guard<std::mutex> lock(seenMutex_);
            seen_.push_back(StatusSeen{change.status, responses.count()});
         });
   }

   void addPod(const std::string& name, const std::string& phase = "Running")
   {
      fixture.cluster.put(Resource::Pods, podObject(name, kControlledJob, phase));
   }

   // Runs the operation and waits for its one answer.
   std::string control(JobControlOperation operation)
   {
      fixture.runOnThreads(2);
      controlJob(fixture.api, notifier, responses.sender(), deletion, kRequestId, operation, job);
      EXPECT_TRUE(responses.waitForResponses(1));
      // Every call has ended once the threads have finished: a second
      // answer would be there by now.
      fixture.finishThreads();
      return responses.onlyText();
   }

   std::vector<StatusSeen> seen()
   {
      std::lock_guard<std::mutex> lock(seenMutex_);
      return seen_;
   }

   std::string status()
   {
      JobLock lock = job->lock();
      return job->status;
   }

   test::FakeClusterFixture fixture;
   test::ResponseRecorder responses;
   JobStatusNotifierPtr notifier;
   JobPtr job;
   JobDeletionHandlers deletion;

private:
   JobStatusNotifier::SubscriptionPtr subscription_;
   std::mutex seenMutex_;
   std::vector<StatusSeen> seen_;
};

// Suspend, resume and stop run their kill command in the first pod the API
// lists, through bash's standard input; suspend and resume set the status
// before they answer.
TEST(JobControlTest, SignalsRunTheirCommandInTheFirstPod)
{
   struct Case
   {
      JobControlOperation operation;
      const char* statusBefore;
      const char* command;
      const char* statusAfter; // empty: no change
   };
   const std::vector<Case> cases = {
      {JobControlOperation::SUSPEND, Job::kRunning, "kill -SIGSTOP -1", Job::kSuspended},
      {JobControlOperation::RESUME, Job::kSuspended, "kill -SIGCONT -1", Job::kRunning},
      {JobControlOperation::STOP, Job::kRunning, "kill -SIGTERM -1", ""},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.command);
      ControlledJob scene;
      scene.job->status = c.statusBefore;
      scene.addPod("job-7x2k-b");
      scene.addPod("job-7x2k-a");

      EXPECT_EQ(kSuccess, scene.control(c.operation));

      std::vector<test::kubernetes::PodStreamRecord> streams = scene.fixture.cluster.podStreams();
      ASSERT_EQ(1u, streams.size());
      EXPECT_EQ("job-7x2k-a", streams[0].pod);
      EXPECT_EQ("/api/v1/namespaces/tavrind-jobs/pods/job-7x2k-a/exec?command=%2Fbin%2Fbash"
                "&stdin=true&stdout=true&stderr=true",
                streams[0].target);
      // The server speaks the fifth channel protocol: the shell's input is
      // closed after the command, so that it ends.
      EXPECT_EQ("v5.channel.k8s.io", streams[0].subprotocol);
      EXPECT_EQ((std::vector<std::string>{
                   FakeKubernetesApi::channelMessage(0, std::string(c.command) + "\n"),
                   std::string("\xff\x00", 2)}),
                streams[0].received);

      std::vector<StatusSeen> seen = scene.seen();
      if (std::string(c.statusAfter).empty())
      {
         EXPECT_EQ(c.statusBefore, scene.status());
         EXPECT_TRUE(seen.empty());
      }
      else
      {
         EXPECT_EQ(c.statusAfter, scene.status());
         ASSERT_EQ(1u, seen.size());
         EXPECT_EQ(c.statusAfter, seen[0].status);
         EXPECT_EQ(0u, seen[0].responsesBefore);
      }
   }
}

// A job whose Kubernetes job's uid is known signals a pod of that job, not
// one of another Job that has been given its name since, even when the
// other's is listed first.
TEST(JobControlTest, SignalsGoToAPodOfTheJobsOwnKubernetesJob)
{
   ControlledJob scene;
   scene.fixture.cluster.put(Resource::Jobs, test::kubernetes::jobObject(kControlledJob));
   scene.addPod("job-7x2k-a");
   core::json::Object own = podObject("job-7x2k-b", kControlledJob, "Running");
   own["metadata"].getObject()["labels"].getObject()[kControllerUidLabel] = "uid-of-the-job";
   scene.fixture.cluster.put(Resource::Pods, own);
   scene.job->pluginData[kKubernetesUidKey] = std::string("uid-of-the-job");

   EXPECT_EQ(kSuccess, scene.control(JobControlOperation::STOP));
   std::vector<test::kubernetes::PodStreamRecord> streams = scene.fixture.cluster.podStreams();
   ASSERT_EQ(1u, streams.size());
   EXPECT_EQ("job-7x2k-b", streams[0].pod);
}

// A signal counts as sent only when the server reports that the shell ended
// well, in each channel protocol; every other end is answered once with
// error 9, naming the pod and quoting the server, and leaves the status.
TEST(JobControlTest, SuspendAnswersWhatTheExecReallyEndedWith)
{
   using Shell = PodStreamScript::Shell;
   const std::vector<std::string> v4AndOld = {"v4.channel.k8s.io", "channel.k8s.io"};
   const std::vector<std::string> oldOnly = {"channel.k8s.io"};
   const std::vector<std::string> all = PodStreamScript().subprotocols;
   const std::string ended = FakeKubernetesApi::channelMessage(0, "kill -SIGSTOP -1\n");
   const std::string closedInput("\xff\x00", 2);
   const std::string exitLine = FakeKubernetesApi::channelMessage(0, "exit $?\n");
   const std::string failed = "Failed to perform operation in pod job-7x2k-a: ";
   const std::string nonZero = "command terminated with non-zero exit code: exit status 1";
   const std::string noShell = "exec: \"/bin/bash\": stat /bin/bash: no such file or directory";
   struct Case
   {
      const char* name;
      std::vector<std::string> serverSpeaks;
      Shell shell;
      int exitCode;
      std::string answer;                // the whole error message; empty: success
      std::string answerContains;        // else a part of it
      std::vector<std::string> received; // empty: not checked
   };
   const std::vector<Case> cases = {
      {"success, v5", all, Shell::Runs, 0, "", "", {ended, closedInput}},
      {"success, v4", v4AndOld, Shell::Runs, 0, "", "", {ended, exitLine}},
      {"success, old protocol", oldOnly, Shell::Runs, 0, "", "", {ended, exitLine}},
      {"success, no subprotocol named", {}, Shell::Runs, 0, "", "", {ended, exitLine}},
      {"non-zero exit, v5",
       all,
       Shell::Runs,
       1,
       failed + "The command failed with exit code 1: \"" + nonZero + "\"",
       "",
       {}},
      {"non-zero exit, old protocol",
       oldOnly,
       Shell::Runs,
       1,
       failed + "The command failed: \"" + nonZero + "\"",
       "",
       {}},
      // The Failure status comes as soon as the exec opens; nothing is sent.
      {"missing shell, v5", all, Shell::Missing, 0, "", noShell, {}},
      {"missing shell, old protocol", oldOnly, Shell::Missing, 0, "", noShell, {}},
      {"close before the end, v4",
       v4AndOld,
       Shell::Drops,
       0,
       failed + "The server closed the websocket before the command ended (close code 1006)",
       "",
       {}},
      {"close before the end, old protocol",
       oldOnly,
       Shell::Drops,
       0,
       failed + "The server closed the websocket before the command ended (close code 1006)",
       "",
       {}},
      {"silence past the limit",
       all,
       Shell::Silent,
       0,
       failed + "The command did not end within 300 ms of being sent",
       "",
       {ended, closedInput}},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      ControlledJob scene;
      scene.addPod("job-7x2k-a");
      PodStreamScript script = PodStreamScript::execDefault();
      script.subprotocols = c.serverSpeaks;
      script.shell = c.shell;
      script.exitCode = c.exitCode;
      scene.fixture.cluster.setPodStreamScript("exec", script);
      KubernetesApi::TimeLimits limits = scene.fixture.api->getTimeLimits();
      limits.podCommandEnd = std::chrono::milliseconds(300);
      scene.fixture.api->setTimeLimits(limits);
      test::ScopedLogCapture log(core::log::LogLevel::ERROR);

      const std::string answer = scene.control(JobControlOperation::SUSPEND);

      const bool succeeds = c.answer.empty() && c.answerContains.empty();
      if (succeeds)
      {
         EXPECT_EQ(kSuccess, answer);
         EXPECT_EQ(Job::kSuspended, scene.status());
         EXPECT_EQ(1u, scene.seen().size());
         EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
      }
      else
      {
         core::json::Object error;
         ASSERT_FALSE(error.parse(answer)) << answer;
         EXPECT_EQ(static_cast<int>(plugins::ErrorCode::JobControlFailed),
                   error["errorCode"].getInt());
         const std::string message = error["errorMessage"].getString();
         if (!c.answer.empty())
         {
            EXPECT_EQ(c.answer, message);
         }
         else
         {
            EXPECT_EQ(0u, message.find(failed + "The command failed: \"")) << message;
            EXPECT_NE(std::string::npos, message.find(c.answerContains)) << message;
         }
         EXPECT_EQ(Job::kRunning, scene.status());
         EXPECT_TRUE(scene.seen().empty());
         EXPECT_TRUE(log.contains("Could not exec command for pod: job-7x2k-a"))
            << testing::PrintToString(log.lines());
      }
      ASSERT_TRUE(scene.fixture.cluster.waitForPodStreamClosed(0));
      if (!c.received.empty())
      {
         EXPECT_EQ(c.received, scene.fixture.cluster.podStreams().at(0).received);
      }
   }
}

// Kill and cancel delete the job, its Service and its pods, and leave the
// status to the pod watch; a job without pods or Service is deleted too.
TEST(JobControlTest, KillAndCancelDeleteTheJobWithItsServiceAndPods)
{
   for (bool withPods : {true, false})
   {
      for (JobControlOperation operation : {JobControlOperation::KILL, JobControlOperation::CANCEL})
      {
         SCOPED_TRACE(std::string(withPods ? "with" : "without") + " pods, operation " +
                      std::to_string(static_cast<int>(operation)));
         ControlledJob scene;
         const char* statusBefore =
            operation == JobControlOperation::KILL ? Job::kRunning : Job::kPending;
         scene.job->status = statusBefore;
         FakeKubernetesApi& cluster = scene.fixture.cluster;
         cluster.put(Resource::Jobs, test::kubernetes::jobObject(kControlledJob));
         cluster.put(Resource::Jobs, test::kubernetes::jobObject("job-other"));
         cluster.put(Resource::Pods, podObject("job-other-a", "job-other", "Running"));
         if (withPods)
         {
            scene.addPod("job-7x2k-a");
            scene.addPod("job-7x2k-b", "Pending");
            cluster.put(Resource::Services, serviceObject("svc-7x2k", kControlledJob, 8080, 30080));
         }

         EXPECT_EQ(kSuccess, scene.control(operation));

         EXPECT_TRUE(cluster.get(Resource::Jobs, kControlledJob).isEmpty());
         EXPECT_TRUE(cluster.list(Resource::Services).empty());
         // Deleted pods of a Job go once the job controller has counted them.
         EXPECT_TRUE(cluster.waitForRemoval(Resource::Pods, "job-7x2k-a"));
         EXPECT_TRUE(cluster.waitForRemoval(Resource::Pods, "job-7x2k-b"));
         ASSERT_EQ(1u, cluster.list(Resource::Pods).size());
         EXPECT_FALSE(cluster.get(Resource::Pods, "job-other-a").isEmpty());
         EXPECT_FALSE(cluster.get(Resource::Jobs, "job-other").isEmpty());
         EXPECT_TRUE(cluster.podStreams().empty());
         EXPECT_EQ(statusBefore, scene.status());
         EXPECT_TRUE(scene.seen().empty());
      }
   }
}

// Once the cluster has taken the Job's deletion the kill is done: it
// removes the pods itself. What fails after it is said once as a warning and
// the answer is still the job-control response; a Job deletion that fails
// is error 9, and the deletion handlers hear which it was.
TEST(JobControlTest, AKillIsDoneOnceItsJobDeletionIsTakenWhateverFailsAfterIt)
{
   enum Outcome
   {
      Taken,
      Failed,
      Unsettled
   };
   struct Case
   {
      const char* name;
      JobControlOperation operation;
      std::function<void(FakeKubernetesApi&)> arrange;
      Outcome outcome;
   };
   const std::vector<Case> cases = {
      {"the plugin's pod deletion answered 503", JobControlOperation::KILL,
       [](FakeKubernetesApi& cluster) { cluster.failNext("DELETE", "/pods/job-7x2k-a", 503); },
       Taken},
      {"the Service's deletion fails", JobControlOperation::CANCEL,
       [](FakeKubernetesApi& cluster) { cluster.failNext("DELETE", "/services/", 500); }, Taken},
      {"the pod list fails", JobControlOperation::KILL,
       [](FakeKubernetesApi& cluster) { cluster.failNext("GET", "labelSelector", 500); }, Taken},
      // A 5xx may come while the deletion still completes: the deletion is
      // sent again, and its answer settles it.
      {"the Job's deletion answered 500 once, then the Service's deletion fails",
       JobControlOperation::KILL,
       [](FakeKubernetesApi& cluster) {
          cluster.failNext("DELETE", "/jobs/job-7x2k", 500);
          cluster.failNext("DELETE", "/services/", 500);
       },
       Taken},
      {"the Job's deletion answered 500 twice", JobControlOperation::KILL,
       [](FakeKubernetesApi& cluster) { cluster.failNext("DELETE", "/jobs/job-7x2k", 500, 2); },
       Unsettled},
      {"the Job's deletion refused", JobControlOperation::KILL,
       [](FakeKubernetesApi& cluster) { cluster.failNext("DELETE", "/jobs/job-7x2k", 403); },
       Failed},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      ControlledJob scene;
      FakeKubernetesApi& cluster = scene.fixture.cluster;
      // Put before its Job, the pod has no owner for the garbage collector
      // to take: only the plugin's own deletion removes it.
      scene.addPod("job-7x2k-a");
      core::json::Object stored =
         cluster.put(Resource::Jobs, test::kubernetes::jobObject(kControlledJob));
      const std::string uid = stored["metadata"].getObject()["uid"].getString();
      scene.job->pluginData[kKubernetesUidKey] = uid;
      // Chosen by the uid, as the job controller labels it.
      core::json::Object pod = podObject("job-7x2k-a", kControlledJob, "Running");
      pod["metadata"].getObject()["labels"].getObject()[kControllerUidLabel] = uid;
      cluster.put(Resource::Pods, pod);
      cluster.put(Resource::Services, serviceObject("service-" + uid, kControlledJob, 8080, 30080));
      std::atomic<int> started{0}, taken{0}, failed{0}, unsettled{0};
      std::vector<std::string> left;
      scene.deletion.onServiceLeft = [&](const std::string& service, const std::string& jobId) {
         left.push_back(service + " of " + jobId);
      };
      scene.deletion.onStarted = [&](const JobLock& jobLock, const JobPtr& job) {
         EXPECT_TRUE(jobLock.owns_lock());
         EXPECT_EQ(scene.job, job);
         ++started;
      };
      scene.deletion.onTaken = [&](const JobPtr&) { ++taken; };
      scene.deletion.onFailed = [&](const JobPtr&) { ++failed; };
      scene.deletion.onUnsettled = [&](const JobPtr&) { ++unsettled; };
      c.arrange(cluster);
      test::ScopedLogCapture log(core::log::LogLevel::WARNING);

      const std::string answer = scene.control(c.operation);

      EXPECT_EQ(1, started.load());
      EXPECT_EQ(c.outcome == Taken ? 1 : 0, taken.load());
      EXPECT_EQ(c.outcome == Failed ? 1 : 0, failed.load());
      EXPECT_EQ(c.outcome == Unsettled ? 1 : 0, unsettled.load());
      const std::string warning = "Job job-7x2k is deleted, but not all that it owned could be "
                                  "deleted after it (";
      // Whatever failed after the Job went, its Service is deleted again.
      EXPECT_EQ(c.outcome == Taken
                   ? std::vector<std::string>{"service-" + uid + " of " + kControlledJob}
                   : std::vector<std::string>(),
                left);
      if (c.outcome == Taken)
      {
         EXPECT_EQ(kSuccess, answer);
         const std::vector<std::string> lines = log.lines();
         EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) {
                                       return line.find(warning) != std::string::npos;
                                    }))
            << testing::PrintToString(lines);
         EXPECT_TRUE(cluster.get(Resource::Jobs, kControlledJob).isEmpty());
      }
      else
      {
         EXPECT_EQ(errorText(plugins::ErrorCode::JobControlFailed, "Failed to perform operation"),
                   answer);
         EXPECT_FALSE(log.contains(warning));
         EXPECT_FALSE(cluster.get(Resource::Jobs, kControlledJob).isEmpty());
      }
   }
}

TEST(JobControlTest, SignalsToAJobWithoutPodsAreRefused)
{
   for (JobControlOperation operation :
        {JobControlOperation::SUSPEND, JobControlOperation::RESUME, JobControlOperation::STOP})
   {
      SCOPED_TRACE(static_cast<int>(operation));
      ControlledJob scene;
      scene.fixture.cluster.put(Resource::Pods, podObject("job-other-a", "job-other", "Running"));

      EXPECT_EQ(errorText(plugins::ErrorCode::InvalidJobState, "Job has no running pods"),
                scene.control(operation));
      EXPECT_TRUE(scene.fixture.cluster.podStreams().empty());
      EXPECT_EQ(Job::kRunning, scene.status());
   }
}

// Every failure in the cluster is logged and answered once with error 9 (an
// exec's names the pod); a signal that did not arrive leaves the status as
// it was.
TEST(JobControlTest, FailuresInTheClusterAnswerOnceWithError9)
{
   struct Case
   {
      const char* name;
      JobControlOperation operation;
      std::function<void(FakeKubernetesApi&)> arrange;
      const char* logged;
      bool inExec = false;
   };
   auto refuseExec = [](int status) {
      return [status](FakeKubernetesApi& cluster) {
         PodStreamScript script;
         script.mode = PodStreamScript::Mode::Refuse;
         script.refuseStatus = status;
         cluster.setPodStreamScript("exec", script);
      };
   };
   const std::vector<Case> cases = {
      // The server's status and reason are in the log and the answer.
      {"exec refused", JobControlOperation::SUSPEND, refuseExec(403),
       "Failed to establish websocket connection: the server answered HTTP 403 \"Forbidden\"",
       true},
      // A pod that does not run cannot take the command; the first one is
      // still the one asked.
      {"first pod not running", JobControlOperation::RESUME, refuseExec(400),
       "Could not exec command for pod: job-7x2k-a", true},
      {"exec closed before it was ready", JobControlOperation::SUSPEND,
       [](FakeKubernetesApi& cluster) {
          PodStreamScript script;
          script.mode = PodStreamScript::Mode::CloseWithoutMessage;
          cluster.setPodStreamScript("exec", script);
       },
       "The server closed the websocket before it was ready for input", true},
      {"pod list fails", JobControlOperation::STOP,
       [](FakeKubernetesApi& cluster) { cluster.failNext("GET", "labelSelector", 500); },
       "Error retrieving collection at"},
      {"first pod without a name", JobControlOperation::SUSPEND,
       [](FakeKubernetesApi& cluster) {
          cluster.overrideNext(
             "GET", "labelSelector",
             test::http::Reply::json(200, R"({"metadata":{},"items":[{"kind":"Pod"}]})"));
       },
       "metadata"},
      // Refused, unlike a 5xx, which leaves open whether the server carried
      // it out.
      {"job deletion refused", JobControlOperation::KILL,
       [](FakeKubernetesApi& cluster) { cluster.failNext("DELETE", "/jobs/job-7x2k", 403); },
       "Invalid status retruned for delete resource"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      ControlledJob scene;
      scene.job->status =
         c.operation == JobControlOperation::RESUME ? Job::kSuspended : Job::kRunning;
      const std::string statusBefore = scene.job->status;
      scene.addPod("job-7x2k-a",
                   c.operation == JobControlOperation::RESUME ? "Pending" : "Running");
      scene.addPod("job-7x2k-b");
      c.arrange(scene.fixture.cluster);
      test::ScopedLogCapture log(core::log::LogLevel::ERROR);

      const std::string answer = scene.control(c.operation);
      if (c.inExec)
      {
         const std::string prefix = errorText(plugins::ErrorCode::JobControlFailed,
                                              "Failed to perform operation in pod job-7x2k-a: ");
         EXPECT_EQ(0u, answer.find(prefix.substr(0, prefix.size() - 2))) << answer;
         if (std::string(c.logged).find("HTTP 403") != std::string::npos)
         {
            EXPECT_NE(std::string::npos, answer.find("HTTP 403")) << answer;
         }
      }
      else
      {
         EXPECT_EQ(errorText(plugins::ErrorCode::JobControlFailed, "Failed to perform operation"),
                   answer);
      }
      EXPECT_TRUE(log.contains(c.logged)) << testing::PrintToString(log.lines());
      EXPECT_EQ(statusBefore, scene.status());
      EXPECT_TRUE(scene.seen().empty());
      EXPECT_EQ(0u, scene.fixture.requestsTo("/pods/job-7x2k-b/exec"));
   }
}

TEST(JobControlTest, AnOperationOutsideTheKnownOnesIsRefusedAtOnce)
{
   test::ExpectedAssertions assertions;
   ControlledJob scene;
   scene.addPod("job-7x2k-a");

   controlJob(scene.fixture.api, scene.notifier, scene.responses.sender(), JobDeletionHandlers(),
              kRequestId, static_cast<JobControlOperation>(5), scene.job);

   EXPECT_EQ(std::vector<std::string>{errorText(plugins::ErrorCode::InvalidRequest,
                                                "Operation not supported")},
             scene.responses.texts());
   EXPECT_EQ(1, assertions.count());
   EXPECT_EQ(0u, scene.fixture.cluster.server().requestCount());
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
