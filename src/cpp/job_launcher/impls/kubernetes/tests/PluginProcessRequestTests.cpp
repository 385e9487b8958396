/*
 * The plugin program's answers to the launcher's requests about running
 * jobs: job control through the pod exec websocket and by deletion, cluster
 * information per profile, a job's network, its output and its resource
 * use, with the fake launcher on its pipes and the fake API server as its
 * cluster.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <job_launcher/plugins/PluginResponse.hpp>

#include <test_support/http/Reply.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "PluginProcessFixture.hpp"

namespace tavrind {
namespace test {
namespace {

namespace plugins = job_launcher::plugins;

using std::chrono::milliseconds;

using kubernetes::FakeKubernetesApi;
using kubernetes::PodStreamRecord;
using kubernetes::PodStreamScript;
using kubernetes::Resource;

// A plugin with one job whose pod "<id>-p1" runs; `id` is the job's id.
class RunningJob
{
public:
   explicit RunningJob(PluginProcess& plugin) : plugin_(plugin)
   {
      plugin.startAndBootstrap();
      plugin.subscribeToStatuses(2);
      id = plugin.submit(3, kJob)["id"].getString();
      pod = id + "-p1";
      plugin.putPod(pod, id, "Running");
      core::json::Object status;
      EXPECT_TRUE(plugin.takeStatus(id, "Running", &status)) << plugin.stderrText();
   }

   // Sends the control operation and gives its answer.
   core::json::Object control(int operation) { return control(id, operation); }

   core::json::Object control(const std::string& jobId, int operation)
   {
      return plugin_.controlJob(jobId, operation);
   }

   std::string id;
   std::string pod;

private:
   PluginProcess& plugin_;
};

void expectError(core::json::Object answer, plugins::ErrorCode code, const std::string& text)
{
   EXPECT_EQ(message::kError, answer["messageType"].getInt()) << answer.write();
   EXPECT_EQ(code, plugins::ErrorResponse(answer).getErrorCode()) << answer.write();
   EXPECT_EQ(text, answer["errorMessage"].getString()) << answer.write();
}

TEST(PluginProcessRequestTest, SuspendResumeAndStopSignalTheFirstPodThroughExec)
{
   PluginProcess plugin;
   RunningJob job(plugin);
   struct Step
   {
      int operation;
      const char* command;
      const char* status; // the status after the command, or null when unchanged
   };
   const std::vector<Step> steps = {
      {0, "kill -SIGSTOP -1", "Suspended"},
      {1, "kill -SIGCONT -1", "Running"},
      {2, "kill -SIGTERM -1", nullptr},
   };
   for (size_t i = 0; i < steps.size(); ++i)
   {
      SCOPED_TRACE(steps[i].command);
      expectControlCompleted(job.control(steps[i].operation));
      ASSERT_TRUE(plugin.cluster.waitForPodStreams(i + 1));
      PodStreamRecord stream = plugin.cluster.podStreams()[i];
      EXPECT_EQ("exec", stream.subresource);
      EXPECT_EQ("/api/v1/namespaces/tavrind-jobs/pods/" + job.pod +
                   "/exec?command=%2Fbin%2Fbash&stdin=true&stdout=true&stderr=true",
                stream.target);
      ASSERT_TRUE(plugin.cluster.waitForPodStreamMessages(i, 1));
      EXPECT_EQ(FakeKubernetesApi::channelMessage(0, std::string(steps[i].command) + "\n"),
                plugin.cluster.podStreams()[i].received[0]);
      if (steps[i].status)
      {
         core::json::Object status;
         EXPECT_TRUE(plugin.takeStatus(job.id, steps[i].status, &status)) << plugin.stderrText();
      }
   }
   EXPECT_EQ("Running", plugin.jobStates(job.id)[0].getObject()["status"].getString());
   plugin.terminate();
}

TEST(PluginProcessRequestTest, KillAndCancelDeleteTheJobWithItsPods)
{
   PluginProcess plugin;
   RunningJob job(plugin);
   expectControlCompleted(job.control(3));
   EXPECT_TRUE(plugin.cluster.get(Resource::Jobs, job.id).isEmpty());
   EXPECT_TRUE(plugin.cluster.waitForRemoval(Resource::Pods, job.pod));
   // The pod watch sees the pod go and ends the job.
   core::json::Object status;
   EXPECT_TRUE(plugin.takeStatus(job.id, "Killed", &status)) << plugin.stderrText();

   // A job that has no pod yet can be cancelled.
   const std::string pending = plugin.submit(4, kJob)["id"].getString();
   expectControlCompleted(job.control(pending, 4));
   EXPECT_TRUE(plugin.cluster.get(Resource::Jobs, pending).isEmpty());
   EXPECT_EQ(0u, plugin.cluster.podStreams().size());
   plugin.terminate();
}

struct ExecFailureCase
{
   const char* name;
   PodStreamScript::Mode mode;
   const char* cause;
};

TEST(PluginProcessRequestTest, FailedExecIsAnsweredOnceWithAnError)
{
   const std::vector<ExecFailureCase> cases = {
      {"upgrade refused", PodStreamScript::Mode::Refuse,
       "Failed to establish websocket connection: the server answered HTTP 403 \"Forbidden\""},
      {"closed before any message", PodStreamScript::Mode::CloseWithoutMessage,
       "The server closed the websocket before it was ready for input"},
   };
   for (const ExecFailureCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      PluginProcess plugin;
      PodStreamScript script = PodStreamScript::execDefault();
      script.mode = c.mode;
      plugin.cluster.setPodStreamScript("exec", script);
      RunningJob job(plugin);
      core::json::Object answer = job.control(0);
      std::string expected = "Failed to perform operation in pod " + job.pod + ": " + c.cause;
      // The refusal's Status message follows where it came with the answer.
      if (answer["errorMessage"].getString() != expected)
         expected += ": \"scripted refusal of the exec upgrade\"";
      expectError(answer, plugins::ErrorCode::JobControlFailed, expected);
      // A failed suspend leaves the job as it was.
      EXPECT_EQ("Running", plugin.jobStates(job.id)[0].getObject()["status"].getString());
      plugin.terminate();
   }
}

TEST(PluginProcessRequestTest, ControlOfAJobWithoutPodsIsRefusedButKillStillDeletes)
{
   PluginProcess plugin;
   RunningJob job(plugin);
   const std::string noPods =
      "{\"kind\":\"PodList\",\"apiVersion\":\"v1\",\"metadata\":{},\"items\":[]}";
   plugin.cluster.overrideNext("GET", "pods?labelSelector", http::Reply::json(200, noPods), 2);
   expectError(job.control(0), plugins::ErrorCode::InvalidJobState, "Job has no running pods");
   expectError(job.control(2), plugins::ErrorCode::InvalidJobState, "Job has no running pods");
   expectControlCompleted(job.control(3));
   EXPECT_TRUE(plugin.cluster.get(Resource::Jobs, job.id).isEmpty());
   plugin.terminate();
}

// The statuses of the job among the messages.
std::vector<std::string> statusesOf(const std::vector<core::json::Object>& messages,
                                    const std::string& jobId)
{
   std::vector<std::string> statuses;
   for (core::json::Object message : messages)
   {
      if (message["messageType"].getInt() == message::kJobStatus &&
          message["id"].getString() == jobId)
         statuses.push_back(message["status"].getString());
   }
   return statuses;
}

TEST(PluginProcessRequestTest, CancelEndsAJobWhosePodsTheClusterRefused)
{
   // As under a ResourceQuota: the Job exists, its pods are never created.
   // (Kill is refused before it reaches the cluster while the job is
   // "Pending".)
   PluginProcess plugin;
   RunningJob marker(plugin);
   const std::string id = plugin.submit(4, kJob)["id"].getString();
   // Its "Pending" came before the answer.
   plugin.drain(milliseconds(0));

   expectControlCompleted(marker.control(id, 4));
   EXPECT_TRUE(plugin.cluster.get(Resource::Jobs, id).isEmpty());
   core::json::Object status;
   EXPECT_TRUE(plugin.takeStatus(id, "Canceled", &status)) << plugin.stderrText();

   // A pod that shows up late changes nothing: once the marker's later
   // change has come through, the late pod's has been handled.
   plugin.putPod(id + "-late", id, "Running");
   plugin.putPod(marker.pod, marker.id, "Succeeded");
   EXPECT_TRUE(plugin.takeStatus(marker.id, "Finished", &status)) << plugin.stderrText();
   EXPECT_EQ(std::vector<std::string>(), statusesOf(plugin.drain(milliseconds(0)), id));
   const core::json::Array states = plugin.jobStates(id);
   ASSERT_EQ(1u, states.getSize());
   EXPECT_EQ("Canceled", states[0].getObject()["status"].getString());
   plugin.terminate();
}

TEST(PluginProcessRequestTest, ASubmissionWhoseAnswerIsLostIsSettledByItsLabel)
{
   // The program's own look-up window runs for a minute; what the look-ups
   // do when they find nothing, or fail, the Api's tests check with short
   // windows.
   PluginProcess plugin;
   plugin.startAndBootstrap();
   plugin.subscribeToStatuses(2);
   plugin.cluster.resetAfterCreate(Resource::Jobs);

   core::json::Object submission = plugin.request(message::kSubmitJob, 3);
   core::json::Object job;
   ASSERT_FALSE(job.parse("{\"name\":\"job\",\"user\":\"" + plugin.user + "\"," + kJob + "}"));
   submission["job"] = job;
   ASSERT_TRUE(plugin.send(submission));
   core::json::Object answer;
   ASSERT_TRUE(plugin.takeAnswer(3, &answer)) << plugin.stderrText();
   // Exactly one answer: a second would have come before the next one.
   const core::json::Array listed = plugin.jobStates("*");
   core::json::Object second;
   EXPECT_FALSE(plugin.takeAnswer(3, &second, milliseconds(0))) << second.write();

   const std::vector<core::json::Object> jobs = plugin.cluster.list(Resource::Jobs);
   ASSERT_EQ(message::kJobState, answer["messageType"].getInt()) << answer.write();
   ASSERT_EQ(1u, jobs.size());
   core::json::Object stored = jobs[0];
   const std::string id = answer["jobs"].getArray()[0].getObject()["id"].getString();
   EXPECT_EQ(stored["metadata"].getObject()["name"].getString(), id);
   EXPECT_EQ(1u, listed.getSize());
   // The watcher follows it as any other.
   plugin.putPod(id + "-p1", id, "Running");
   core::json::Object status;
   EXPECT_TRUE(plugin.takeStatus(id, "Running", &status)) << plugin.stderrText();
   for (const http::RecordedRequest& request : plugin.cluster.server().requests())
      EXPECT_NE("DELETE", request.method) << request.target;
   plugin.terminate();
}

// The cluster-information answer for the user.
core::json::Object clusterInfo(PluginProcess& plugin, const std::string& user)
{
   const uint64_t requestId = plugin.nextRequestId();
   core::json::Object request = plugin.request(message::kClusterInfoRequest, requestId);
   request["requestUsername"] = user;
   EXPECT_TRUE(plugin.send(request));
   core::json::Object answer;
   EXPECT_TRUE(plugin.takeAnswer(requestId, &answer)) << plugin.stderrText();
   return answer;
}

TEST(PluginProcessRequestTest, ClusterInformationFollowsTheRequestingUsersProfile)
{
   PluginProcess plugin;
   plugin.writeProfiles(
      "[*]\nmax-cpus=4\ndefault-mem-mb=512\n"
      "[" +
      plugin.user +
      "]\nmax-cpus=2\ncontainer-images=b,a\ndefault-container-image=a\n"
      "allow-unknown-images=0\nmax-nvidia-gpus=2\nplacement-constraints=zone:a,gpu\n");
   plugin.startAndBootstrap();

   core::json::Object own = clusterInfo(plugin, plugin.user);
   EXPECT_EQ(message::kClusterInfo, own["messageType"].getInt()) << own.write();
   EXPECT_TRUE(own["supportsContainers"].getBool());
   EXPECT_FALSE(own.hasMember("queues")) << own.write(); // an empty queue list is left out
   EXPECT_EQ("[{\"name\":\"secret\",\"valueType\":\"string\"}]", own["config"].write());
   EXPECT_EQ("[{\"type\":\"cpuCount\",\"maxValue\":\"2.000000\"},"
             "{\"type\":\"memory\",\"defaultValue\":\"512.000000\"},"
             "{\"type\":\"NVIDIA GPUs\",\"defaultValue\":\"0.000000\",\"maxValue\":\"2.000000\"}]",
             own["resourceLimits"].write());
   EXPECT_EQ("[\"a\",\"b\"]", own["images"].write());
   EXPECT_EQ("a", own["defaultImage"].getString());
   EXPECT_FALSE(own["allowUnknownImages"].getBool());
   EXPECT_EQ("[{\"name\":\"gpu\"},{\"name\":\"zone\",\"value\":\"a\"}]",
             own["placementConstraints"].write());

   // Another account gets the profile for everyone.
   core::json::Object other = clusterInfo(plugin, "nobody");
   EXPECT_EQ("[{\"type\":\"cpuCount\",\"maxValue\":\"4.000000\"},"
             "{\"type\":\"memory\",\"defaultValue\":\"512.000000\"}]",
             other["resourceLimits"].write());
   EXPECT_TRUE(other["allowUnknownImages"].getBool());

   expectError(clusterInfo(plugin, "no-such-account-here"), plugins::ErrorCode::PluginFailure,
               "Could not get user information for no-such-account-here");
   plugin.terminate();
}

// The job-network answer for the job.
core::json::Object jobNetwork(PluginProcess& plugin, const std::string& jobId)
{
   const uint64_t requestId = plugin.nextRequestId();
   EXPECT_TRUE(plugin.send(plugin.jobRequest(message::kJobNetworkRequest, requestId, jobId)));
   core::json::Object answer;
   EXPECT_TRUE(plugin.takeAnswer(requestId, &answer)) << plugin.stderrText();
   EXPECT_EQ(message::kJobNetwork, answer["messageType"].getInt()) << answer.write();
   return answer;
}

TEST(PluginProcessRequestTest, JobNetworkGivesTheAddressesOfTheNodeThatRunsTheJob)
{
   PluginProcess plugin;
   // The fake's pods run on a node whose address is 127.0.0.1.
   plugin.cluster.put(Resource::Nodes, kubernetes::nodeObject("node-2", "10.1.2.3"));
   plugin.cluster.put(Resource::Nodes, kubernetes::nodeObject("node-1", "127.0.0.1"));
   RunningJob job(plugin);

   core::json::Object answer = jobNetwork(plugin, job.id);
   EXPECT_EQ("127.0.0.1", answer["host"].getString());
   std::vector<std::string> addresses;
   ASSERT_TRUE(answer["ipAddresses"].getArray().toVectorString(&addresses)) << answer.write();
   ASSERT_FALSE(addresses.empty()) << answer.write();
   EXPECT_EQ("127.0.0.1", addresses[0]) << answer.write();
   EXPECT_EQ(answer.write().find("10.1.2.3"), std::string::npos) << answer.write();

   // Without the node list the job's host is the one address.
   plugin.cluster.failNext("GET", "/api/v1/nodes", 500);
   answer = jobNetwork(plugin, job.id);
   EXPECT_EQ("127.0.0.1", answer["host"].getString());
   EXPECT_EQ("[\"127.0.0.1\"]", answer["ipAddresses"].write());
   plugin.terminate();
}

TEST(PluginProcessRequestTest, OutputOfARunningJobFollowsItsPodLogToTheEnd)
{
   PluginProcess plugin;
   RunningJob job(plugin);
   plugin.cluster.appendPodLog(job.pod, "started\n");
   const uint64_t requestId = plugin.requestOutput(job.id);
   ASSERT_TRUE(plugin.cluster.waitForLogFollowers(job.pod, 1)) << plugin.stderrText();

   core::json::Object piece;
   ASSERT_TRUE(plugin.takeAnswer(requestId, &piece)) << plugin.stderrText();
   EXPECT_EQ(message::kJobOutput, piece["messageType"].getInt()) << piece.write();
   EXPECT_EQ("started\n", piece["output"].getString());
   EXPECT_EQ("mixed", piece["outputType"].getString());
   EXPECT_FALSE(piece["complete"].getBool());

   plugin.cluster.appendPodLog(job.pod, "line two\nline three\n");
   ASSERT_TRUE(plugin.takeAnswer(requestId, &piece)) << plugin.stderrText();
   EXPECT_EQ("line two\nline three\n", piece["output"].getString());

   plugin.cluster.endPodLogs(job.pod, kubernetes::StreamEnd::Finish);
   ASSERT_TRUE(plugin.takeAnswer(requestId, &piece)) << plugin.stderrText();
   EXPECT_TRUE(piece["complete"].getBool()) << piece.write();
   EXPECT_FALSE(piece.hasMember("output")) << piece.write();
   plugin.terminate();
}

// A launcher that stops reading while a log of many MiB is followed: the
// plugin holds the log back rather than queueing all of it, and once the
// launcher reads again every byte arrives, once and in order, and then the
// completion.
TEST(PluginProcessRequestTest, ALauncherThatStopsReadingGetsTheWholeLogInOrderLater)
{
   PluginProcess plugin;
   RunningJob job(plugin);
   plugin.launcher.pauseOutput();
   const uint64_t requestId = plugin.requestOutput(job.id);
   ASSERT_TRUE(plugin.cluster.waitForLogFollowers(job.pod, 1)) << plugin.stderrText();

   std::string log;
   for (int line = 0; log.size() < 24 * 1024 * 1024; ++line)
      log += std::to_string(line) + " \xc3\xa9tat ok, next batch\n";
   for (size_t at = 0; at < log.size(); at += 256 * 1024)
      plugin.cluster.appendPodLog(job.pod, log.substr(at, 256 * 1024));
   plugin.cluster.endPodLogs(job.pod, kubernetes::StreamEnd::Finish);
   plugin.launcher.resumeOutput();

   std::string received;
   bool complete = false;
   for (int piece = 0; piece < 10000 && !complete; ++piece)
   {
      core::json::Object answer;
      ASSERT_TRUE(plugin.takeAnswer(requestId, &answer, std::chrono::seconds(60)))
         << received.size() << " of " << log.size() << " bytes\n"
         << plugin.stderrText().substr(0, 4000);
      ASSERT_EQ(message::kJobOutput, answer["messageType"].getInt()) << answer.write();
      complete = answer["complete"].getBool();
      if (!complete)
         received += answer["output"].getString();
   }
   EXPECT_TRUE(complete);
   EXPECT_TRUE(received == log) << received.size() << " of " << log.size() << " bytes";
   plugin.terminate();
}

// With debug logging on, every frame to the launcher is logged: the token
// that a pod's event quotes or that a job prints reaches the launcher as the
// job's data, and no log line.
TEST(PluginProcessRequestTest, TheTokenInAStatusMessageOrInOutputReachesNoDebugLine)
{
   PluginProcess plugin;
   RunningJob job(plugin);
   const std::string token = plugin.cluster.options().token;
   plugin.cluster.put(Resource::Events,
                      kubernetes::eventObject("quoting-event", job.pod, "Failed",
                                              "pull with Bearer " + token + " refused", "Warning"));
   core::json::Object status;
   ASSERT_TRUE(plugin.take(
      [&token](core::json::Object object) {
         return object["messageType"].getInt() == message::kJobStatus &&
                object["statusMessage"].getString().find(token) != std::string::npos;
      },
      &status))
      << plugin.stderrText();

   plugin.cluster.appendPodLog(job.pod, "TOKEN=" + token + "\n");
   const uint64_t requestId = plugin.requestOutput(job.id);
   core::json::Object piece;
   ASSERT_TRUE(plugin.takeAnswer(requestId, &piece)) << plugin.stderrText();
   EXPECT_EQ("TOKEN=" + token + "\n", piece["output"].getString()) << piece.write();
   plugin.terminate();

   const std::string log = plugin.stderrText();
   EXPECT_NE(std::string::npos, log.find(" DEBUG Queueing response: ")) << "debug lines are on";
   for (std::size_t at = 0; at + 8 <= token.size(); ++at)
      EXPECT_EQ(std::string::npos, log.find(token.substr(at, 8))) << token.substr(at, 8);
   EXPECT_NE(std::string::npos, log.find("TOKEN=[REDACTED]"));
}

TEST(PluginProcessRequestTest, OutputOfAFinishedJobIsItsWholeLog)
{
   PluginProcess plugin;
   RunningJob job(plugin);
   plugin.cluster.appendPodLog(job.pod, "all of it\n");
   plugin.putPod(job.pod, job.id, "Succeeded");
   core::json::Object status;
   ASSERT_TRUE(plugin.takeStatus(job.id, "Finished", &status)) << plugin.stderrText();

   const uint64_t requestId = plugin.requestOutput(job.id);
   ASSERT_TRUE(plugin.cluster.waitForLogFollowers(job.pod, 1)) << plugin.stderrText();
   core::json::Object piece;
   ASSERT_TRUE(plugin.takeAnswer(requestId, &piece)) << plugin.stderrText();
   EXPECT_EQ("all of it\n", piece["output"].getString()) << piece.write();
   plugin.cluster.endPodLogs(job.pod, kubernetes::StreamEnd::Finish);
   ASSERT_TRUE(plugin.takeAnswer(requestId, &piece)) << plugin.stderrText();
   EXPECT_TRUE(piece["complete"].getBool()) << piece.write();

   // A job whose pods are gone has no output.
   ASSERT_TRUE(plugin.cluster.remove(Resource::Pods, job.pod));
   const uint64_t again = plugin.requestOutput(job.id);
   ASSERT_TRUE(plugin.takeAnswer(again, &piece)) << plugin.stderrText();
   expectError(piece, plugins::ErrorCode::JobOutputNotFound, "The job output could not be found");
   plugin.terminate();
}

// A resource-utilisation stream response that carries a sample (or the end).
bool takeSample(PluginProcess& plugin, uint64_t requestId, core::json::Object* sample)
{
   return plugin.take(
      [requestId](core::json::Object object) {
         if (object["messageType"].getInt() != message::kResourceUtilization)
            return false;
         for (const core::json::Value& sequence : object["sequences"].getArray())
         {
            if (sequence.getObject()["requestId"].getUInt64() == requestId)
               return true;
         }
         return false;
      },
      sample);
}

TEST(PluginProcessRequestTest, ResourceStreamConvertsNanoMicroAndMilliCoresAndPollsAfterTheWindow)
{
   PluginProcess plugin;
   RunningJob job(plugin);
   plugin.cluster.put(Resource::PodMetrics,
                      kubernetes::podMetricsObject(job.pod, "1500000n", "262144Ki", "1s"));

   const uint64_t requestId = plugin.nextRequestId();
   core::json::Object request =
      plugin.jobRequest(message::kResourceUtilizationRequest, requestId, job.id);
   request["cancel"] = false;
   ASSERT_TRUE(plugin.send(request));

   struct Sample
   {
      const char* cpu;
      double percent;
   };
   const std::vector<Sample> samples = {
      {"1500000n", 0.15}, {"250000u", 25.0}, {"500m", 50.0}, {"2", 200.0}};
   for (size_t i = 0; i < samples.size(); ++i)
   {
      SCOPED_TRACE(samples[i].cpu);
      core::json::Object sample;
      ASSERT_TRUE(takeSample(plugin, requestId, &sample)) << plugin.stderrText();
      EXPECT_FALSE(sample["complete"].getBool()) << sample.write();
      EXPECT_NEAR(samples[i].percent, sample["cpuPercent"].getDouble(), 1e-9) << sample.write();
      EXPECT_DOUBLE_EQ(256.0, sample["virtualMemory"].getDouble()) << sample.write();
      if (i + 1 < samples.size())
         plugin.cluster.put(
            Resource::PodMetrics,
            kubernetes::podMetricsObject(job.pod, samples[i + 1].cpu, "262144Ki", "1s"));
   }

   // Each poll waits for the window the metrics reported (1 s) after the
   // answer to the one before, so the server sees them at least that far
   // apart however late the samples reached this test.
   std::vector<std::chrono::steady_clock::time_point> polls;
   for (const http::RecordedRequest& recorded : plugin.cluster.server().requests())
   {
      if (recorded.target.find("metrics.k8s.io") != std::string::npos &&
          recorded.target.find(job.pod) != std::string::npos)
         polls.push_back(recorded.received);
   }
   ASSERT_GE(polls.size(), samples.size());
   for (size_t i = 1; i < polls.size(); ++i)
      EXPECT_GE(polls[i] - polls[i - 1], std::chrono::milliseconds(900)) << "poll " << i;

   core::json::Object cancel =
      plugin.jobRequest(message::kResourceUtilizationRequest, requestId, job.id);
   cancel["cancel"] = true;
   ASSERT_TRUE(plugin.send(cancel));
   plugin.terminate();
}

} // namespace
} // namespace test
} // namespace tavrind
