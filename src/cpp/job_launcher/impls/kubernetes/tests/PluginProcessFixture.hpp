/*
 * PluginProcessFixture.hpp
 *
 * The real tavrind-kubernetes-launcher program as a child process: the fake
 * launcher on its standard input and output, the in-process fake API server
 * as its cluster, and a configuration file (holding the token), a profiles
 * file, a logging set-up that writes to standard error and a scratch path,
 * all in the test's own temporary directory. The helpers send requests,
 * pick the plugin's responses out of what it has written (responses for
 * other requests stay queued for a later pick) and wait for its exit, every
 * wait bounded. The fake launcher kills and reaps a child still running.
 * A test makes one (a table of cases one per case); a restart is a second
 * one on the first one's cluster. Every message read is noted, and when
 * the process goes (after what is still queued is read) its test fails
 * for any job that the plugin told of more than one end, or of a status
 * after its end in its stream (JobStatusLedger.hpp): no test can forget it.
 *
 * Used from the test's thread only.
 */
#ifndef KUBERNETES_TESTS_PLUGIN_PROCESS_FIXTURE_HPP
#define KUBERNETES_TESTS_PLUGIN_PROCESS_FIXTURE_HPP

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <test_support/FakeLauncher.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/http/Reply.hpp>
#include <test_support/kubernetes/FakeKubernetesApi.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "JobStatusLedger.hpp"

namespace tavrind {
namespace test {

// Message types of the launcher protocol, as the tests write and read them.
namespace message {
constexpr int kError = -1;
constexpr int kBootstrap = 1;
constexpr int kSubmitJob = 2;
constexpr int kJobState = 2;
constexpr int kJobStatus = 3;
constexpr int kJobStatusRequest = 4;
constexpr int kJobControl = 4;
constexpr int kJobControlRequest = 5;
constexpr int kJobOutput = 5;
constexpr int kJobOutputRequest = 6;
constexpr int kResourceUtilization = 6;
constexpr int kResourceUtilizationRequest = 7;
constexpr int kJobNetwork = 7;
constexpr int kJobNetworkRequest = 8;
constexpr int kClusterInfo = 8;
constexpr int kClusterInfoRequest = 9;
} // namespace message

// The members of a job description that any process test can submit: a
// long sleep in a stock image.
constexpr const char* kJob =
   "\"command\":\"sleep\",\"args\":[\"100\"],\"container\":{\"image\":\"ubuntu\"}";

inline std::string currentUserName()
{
   struct passwd* entry = ::getpwuid(::geteuid());
   return entry ? entry->pw_name : "root";
}

// A cluster whose ended pods stay while a test runs: only a client's own
// deletion takes one away (the kubelet's last deletion comes after ten
// minutes), however slowly that deletion comes.
inline kubernetes::FakeKubernetesOptions endedPodsStay()
{
   kubernetes::FakeKubernetesOptions options;
   options.podRemovalDelay = std::chrono::minutes(10);
   return options;
}

inline void writeTestFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
   std::ofstream stream(path, std::ios::binary | std::ios::trunc);
   stream << text;
   stream.close();
   ::chmod(path.c_str(), mode);
}

class PluginProcess
{
public:
   using Clock = std::chrono::steady_clock;
   // Given a copy: reading a member that is missing adds it.
   using Predicate = std::function<bool(core::json::Object)>;

   // With a cluster of its own.
   explicit PluginProcess(const kubernetes::FakeKubernetesOptions& options = {})
      : ownCluster_(new kubernetes::FakeKubernetesApi(options)), cluster(*ownCluster_),
        user(currentUserName())
   {
      configure();
   }

   // On a cluster that outlives it, as a plugin restarted on the same cluster.
   explicit PluginProcess(kubernetes::FakeKubernetesApi& sharedCluster)
      : cluster(sharedCluster), user(currentUserName())
   {
      configure();
   }

   // Reads what is still queued, then checks that each job ended once.
   ~PluginProcess()
   {
      std::string payload;
      while (launcher.pendingMessages() > 0 && launcher.nextMessage(&payload))
      {
         core::json::Object object;
         if (!object.parse(payload))
            statuses_.note(object);
      }
      statuses_.check();
   }

private:
   void configure()
   {
      ::mkdir(dir.file("etc").c_str(), 0755);
      writeTestFile(dir.file("etc/logging.conf"), "[*]\nlogger-type=stderr\nlog-level=debug\n");
      // The scratch path exists and the process runs as its owner, so that
      // start-up hands nothing to another account.
      config = {{"api-url", cluster.apiUrl()},
                {"auth-token", cluster.options().token},
                {"kubernetes-namespace", cluster.options().namespaceName},
                {"scratch-path", dir.file("scratch")},
                {"server-user", user},
                {"profile-config", dir.file("profiles.conf")},
                {"heartbeat-interval-seconds", "0"},
                {"thread-pool-size", "4"}};
   }

   std::unique_ptr<kubernetes::FakeKubernetesApi> ownCluster_;

public:
   // Writes `config` (and the extra text, for lines that are not key=value)
   // and starts the program on it.
   void startPlugin(const std::string& extraConfigText = std::string(),
                    const std::vector<std::string>& extraEnvironment = {})
   {
      std::string text;
      for (const auto& entry : config)
         text += entry.first + "=" + entry.second + "\n";
      // The token is a secret: only the owner reads the file.
      writeTestFile(dir.file("launcher.kubernetes.conf"), text + extraConfigText, 0600);
      std::vector<std::string> environment = {"TAVRIND_CONFIG_DIR=" + dir.file("etc")};
      environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
      std::vector<std::string> arguments = {"--config-file=" +
                                            dir.file("launcher.kubernetes.conf")};
      arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
      ASSERT_TRUE(launcher.start(TAVRIND_KUBERNETES_LAUNCHER_PROGRAM, arguments, environment));
   }

   void writeProfiles(const std::string& text) { writeTestFile(dir.file("profiles.conf"), text); }

   // Starts the plugin and checks that it answers the launcher's bootstrap.
   void startAndBootstrap(const std::vector<std::string>& extraEnvironment = {})
   {
      startPlugin(std::string(), extraEnvironment);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      bootstrap();
   }

   // Sends the launcher's bootstrap to the started plugin and checks its
   // answer, which comes once the plugin's start-up is done.
   void bootstrap()
   {
      ASSERT_TRUE(send(
         "{\"messageType\":1,\"requestId\":1,\"version\":{\"major\":2,\"minor\":0,\"patch\":0}}"));
      core::json::Object answer;
      ASSERT_TRUE(takeAnswer(1, &answer));
      ASSERT_EQ(message::kBootstrap, answer["messageType"].getInt()) << answer.write();
   }

   bool send(const std::string& payload) { return launcher.send(payload); }

   bool send(const core::json::Object& request) { return launcher.send(request.write()); }

   // A request of the type with the envelope filled, as the launcher writes it.
   core::json::Object request(int type, uint64_t requestId)
   {
      core::json::Object object;
      object["messageType"] = type;
      object["requestId"] = requestId;
      object["username"] = user;
      object["requestUsername"] = user;
      return object;
   }

   // A request addressed to one job (types 3 to 8).
   core::json::Object jobRequest(int type, uint64_t requestId, const std::string& jobId)
   {
      core::json::Object object = request(type, requestId);
      object["encodedJobId"] = jobId;
      object["jobId"] = jobId;
      return object;
   }

   // The first message written by the plugin that matches, whether it came
   // before or comes within the time; the others stay queued.
   bool take(const Predicate& matches, core::json::Object* found,
             std::chrono::milliseconds timeout = std::chrono::seconds(15))
   {
      const Clock::time_point deadline = Clock::now() + timeout;
      for (;;)
      {
         for (auto it = received_.begin(); it != received_.end(); ++it)
         {
            if (matches(*it))
            {
               *found = *it;
               received_.erase(it);
               return true;
            }
         }
         const Clock::time_point now = Clock::now();
         if (now >= deadline)
            return false;
         std::string payload;
         if (!launcher.nextMessage(
                &payload, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)))
            return false;
         core::json::Object object;
         EXPECT_FALSE(object.parse(payload)) << payload;
         received_.push_back(object);
         statuses_.note(object);
      }
   }

   // The answer to a request (any response type carrying its request id).
   bool takeAnswer(uint64_t requestId, core::json::Object* answer,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15))
   {
      return take(
         [requestId](core::json::Object object) {
            return object.hasMember("requestId") && object["requestId"].getUInt64() == requestId;
         },
         answer, timeout);
   }

   // A job-status stream response of the job in the status.
   bool takeStatus(const std::string& jobId, const std::string& status, core::json::Object* found,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15))
   {
      return take(
         [&jobId, &status](core::json::Object object) {
            return object["messageType"].getInt() == message::kJobStatus &&
                   object["id"].getString() == jobId && object["status"].getString() == status;
         },
         found, timeout);
   }

   // The whole text of every message still queued or arriving within the time.
   std::vector<core::json::Object> drain(std::chrono::milliseconds timeout)
   {
      core::json::Object ignored;
      take([](core::json::Object) { return false; }, &ignored, timeout);
      std::vector<core::json::Object> all(received_.begin(), received_.end());
      received_.clear();
      return all;
   }

   // Submits the job (its JSON form without the user) and gives the job of
   // the job-state answer; a refusal or no answer fails the test.
   core::json::Object submit(uint64_t requestId, const std::string& jobFields)
   {
      core::json::Object job;
      EXPECT_FALSE(job.parse("{\"name\":\"job\",\"user\":\"" + user + "\"," + jobFields + "}"))
         << jobFields;
      core::json::Object submission = request(message::kSubmitJob, requestId);
      submission["job"] = job;
      EXPECT_TRUE(send(submission));
      core::json::Object answer;
      EXPECT_TRUE(takeAnswer(requestId, &answer)) << stderrText();
      EXPECT_EQ(message::kJobState, answer["messageType"].getInt()) << answer.write();
      if (answer["messageType"].getInt() != message::kJobState)
         return core::json::Object();
      return answer["jobs"].getArray()[0].getObject();
   }

   // A request id not used by the tests' own numbering (those stay below 100).
   uint64_t nextRequestId() { return ++lastRequestId_; }

   // The jobs of the job-state answer for the job, or "*" for all the
   // user's; an error answer fails the test and gives none.
   core::json::Array jobStates(const std::string& jobId)
   {
      const uint64_t requestId = nextRequestId();
      EXPECT_TRUE(send(jobRequest(3, requestId, jobId)));
      core::json::Object answer;
      EXPECT_TRUE(takeAnswer(requestId, &answer)) << stderrText();
      EXPECT_EQ(message::kJobState, answer["messageType"].getInt()) << answer.write();
      if (answer["messageType"].getInt() != message::kJobState)
         return core::json::Array();
      return answer["jobs"].getArray();
   }

   // Asks for the user's jobs until the test is true of them, a short pause
   // between round trips: the time bounds the wait, not how fast the plugin
   // answers (a count of round trips alone can run out in a second while
   // the cluster requests that the test waits for are still under way).
   bool waitForJobs(const std::function<bool(const core::json::Array&)>& test,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10))
   {
      constexpr std::chrono::milliseconds kPause(10);
      const Clock::time_point deadline = Clock::now() + timeout;
      for (int64_t round = 0; round <= timeout / kPause; ++round)
      {
         if (test(jobStates("*")))
            return true;
         if (Clock::now() >= deadline)
            break;
         std::this_thread::sleep_for(kPause);
      }
      return false;
   }

   bool waitForJobStatus(const std::string& jobId, const std::string& status)
   {
      return waitForJobs([&jobId, &status](const core::json::Array& jobs) {
         for (const core::json::Value& job : jobs)
         {
            if (job.getObject()["id"].getString() == jobId)
               return job.getObject()["status"].getString() == status;
         }
         return false;
      });
   }

   // Sends a job control request for the operation and gives its answer,
   // failing the test unless it is the only one.
   core::json::Object controlJob(const std::string& jobId, int operation)
   {
      const uint64_t requestId = nextRequestId();
      core::json::Object control = jobRequest(message::kJobControlRequest, requestId, jobId);
      control["operation"] = operation;
      EXPECT_TRUE(send(control));
      core::json::Object answer;
      EXPECT_TRUE(takeAnswer(requestId, &answer)) << stderrText();
      // Exactly one answer: a second one would be on its way by the time the
      // next request has been answered.
      jobStates(jobId);
      core::json::Object second;
      EXPECT_FALSE(takeAnswer(requestId, &second, std::chrono::milliseconds(0))) << second.write();
      return answer;
   }

   // Asks for the job's output and gives its request id.
   uint64_t requestOutput(const std::string& jobId)
   {
      const uint64_t requestId = nextRequestId();
      core::json::Object output = jobRequest(message::kJobOutputRequest, requestId, jobId);
      output["cancel"] = false;
      output["outputType"] = 2;
      EXPECT_TRUE(send(output));
      return requestId;
   }

   // Subscribes to the status stream of every job of the user.
   void subscribeToStatuses(uint64_t requestId)
   {
      core::json::Object subscription = jobRequest(message::kJobStatusRequest, requestId, "*");
      subscription["cancel"] = false;
      ASSERT_TRUE(send(subscription));
   }

   // The pod of a job in the phase, as the job controller and the kubelet
   // would report it.
   void putPod(const std::string& pod, const std::string& jobId, const std::string& phase)
   {
      cluster.put(kubernetes::Resource::Pods, kubernetes::podObject(pod, jobId, phase));
   }

   // The message of a "Pending" pod that jobWithPod puts.
   static constexpr const char* kWaitingForNode = "waiting for a node";

   // A job submitted with the request id whose pod the plugin has seen in
   // the phase; for "Pending" the pod carries a condition message, so that
   // its status response tells that the pod has reached the plugin.
   std::string jobWithPod(uint64_t requestId, const std::string& phase)
   {
      const std::string id = submit(requestId, kJob)["id"].getString();
      core::json::Object pod = kubernetes::podObject(id + "-p1", id, phase);
      if (phase == "Pending")
      {
         core::json::Object condition;
         condition["type"] = "PodScheduled";
         condition["status"] = "False";
         condition["lastTransitionTime"] = "2099-01-01T00:00:00Z";
         condition["message"] = kWaitingForNode;
         core::json::Array conditions;
         conditions.push_back(condition);
         pod["status"].getObject()["conditions"] = conditions;
      }
      cluster.put(kubernetes::Resource::Pods, pod);
      core::json::Object status;
      EXPECT_TRUE(take(
         [&id, &phase](core::json::Object object) {
            return object["messageType"].getInt() == message::kJobStatus &&
                   object["id"].getString() == id && object["status"].getString() == phase &&
                   (phase != "Pending" || object["statusMessage"].getString() == kWaitingForNode);
         },
         &status))
         << stderrText();
      return id;
   }

   std::string stderrText() { return launcher.stderrText(); }

   // The number of times the text appears in what the plugin logged.
   size_t stderrCount(const std::string& text)
   {
      const std::string all = stderrText();
      size_t count = 0;
      for (size_t at = all.find(text); at != std::string::npos;
           at = all.find(text, at + text.size()))
         ++count;
      return count;
   }

   // The exit code, or -1 (with a test failure) when the program did not
   // exit normally within the time.
   int exitCode(std::chrono::milliseconds timeout = std::chrono::seconds(20))
   {
      int status = 0;
      if (!launcher.waitForExit(&status, timeout))
      {
         ADD_FAILURE() << "the plugin did not exit\n" << stderrText();
         return -1;
      }
      if (!WIFEXITED(status))
      {
         ADD_FAILURE() << "the plugin ended with status " << status << "\n" << stderrText();
         return -1;
      }
      return WEXITSTATUS(status);
   }

   // Sends SIGTERM and expects a clean exit (code 0) within the time.
   void terminate()
   {
      launcher.sendSignal(SIGTERM);
      const int code = exitCode();
      EXPECT_EQ(0, code) << stderrText();
   }

   TempDir dir;
   kubernetes::FakeKubernetesApi& cluster;
   const std::string user;
   std::map<std::string, std::string> config;
   // Given after the configuration file, "--test-config" for instance.
   std::vector<std::string> extraArguments;
   FakeLauncher launcher;

private:
   std::deque<core::json::Object> received_;
   // Every message read, in the order it arrived.
   JobStatusLedger statuses_;
   uint64_t lastRequestId_ = 100;
};

// The API server's answer to a deletion it carried out.
inline http::Reply deletionSucceeded()
{
   return http::Reply::json(200, R"({"kind":"Status","apiVersion":"v1","status":"Success"})");
}

// A status the job ends in.
inline bool isTerminal(const std::string& status)
{
   return JobStatusLedger::isFinal(status);
}

// The answer of a job control operation that the cluster carried out.
inline void expectControlCompleted(core::json::Object answer)
{
   EXPECT_EQ(message::kJobControl, answer["messageType"].getInt()) << answer.write();
   EXPECT_EQ("Job command completed successfully", answer["statusMessage"].getString())
      << answer.write();
   EXPECT_TRUE(answer["operationComplete"].getBool());
}

// The three ways the launcher asks the plugin to stop, with what the plugin
// logs for each.
struct StopRequest
{
   const char* name;
   std::function<void(PluginProcess&)> stop;
   const char* logged;
};

inline const std::vector<StopRequest>& stopRequests()
{
   static const std::vector<StopRequest> requests = {
      {"SIGTERM", [](PluginProcess& plugin) { plugin.launcher.sendSignal(SIGTERM); },
       "Received signal 15"},
      {"SIGINT", [](PluginProcess& plugin) { plugin.launcher.sendSignal(SIGINT); },
       "Received signal 2"},
      {"end of input", [](PluginProcess& plugin) { plugin.launcher.closeInput(); },
       "Could not read from stdin"},
   };
   return requests;
}

} // namespace test
} // namespace tavrind

#endif
