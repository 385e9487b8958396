/*
 * The plugin program end to end: start-up, a job from submission to its
 * end, its standard input through the attach websocket, and the ways the
 * program stops, with the fake launcher on its pipes and the fake API
 * server as its cluster.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/Base64.hpp>
#include <core/system/LogSetup.hpp>
#include <core/system/PosixSystem.hpp>
#include <job_launcher/plugins/PluginResponse.hpp>

#include <test_support/http/Listeners.hpp>
#include <test_support/http/Reply.hpp>
#include <test_support/http/TestPki.hpp>

#include "PluginProcessFixture.hpp"

namespace tavrind {
namespace test {
namespace {

namespace plugins = job_launcher::plugins;

using kubernetes::PodStreamRecord;
using kubernetes::PodStreamScript;
using kubernetes::Resource;

// The plugin as the launcher starts it: no logging set-up of its own, so it
// logs to syslog, which on a machine without a system log daemon reaches
// nobody.
void startWithoutLoggingSetUp(PluginProcess& plugin,
                              const std::string& extraConfigText = std::string())
{
   std::remove(plugin.dir.file("etc/logging.conf").c_str());
   plugin.startPlugin(extraConfigText, {"TV_LOG_CONF_FILE="});
}

// Said at start on a machine where syslog reaches nobody, and only there.
const char* const kNoSystemLog = "No system log listens at /dev/log";

size_t expectedSystemLogWarnings()
{
   return core::system::checkSystemLogSocket() ? 1u : 0u;
}

std::string base64Of(const std::string& text)
{
   std::string encoded;
   EXPECT_FALSE(core::base64::encode(text, &encoded));
   return encoded;
}

// A set-up that stops start-up, and the reason start-up gives on standard
// error. Reasons found only by asking the cluster name what the connection
// error names (keep them easy to adjust as those errors say more).
struct BadSetUp
{
   const char* name;
   bool tlsCluster; // served over TLS with the test PKI's server identity
   std::function<void(PluginProcess&)> prepare;
   int exitCode;
   std::string reason;
   bool foundByTheCluster; // --test-config cannot see it
   bool rootOnly;
};

const std::vector<BadSetUp>& badSetUps()
{
   static const http::RefusingListener refusing;
   static const std::vector<BadSetUp> cases = {
      {"API URL that is no URL", false, [](PluginProcess& p) { p.config["api-url"] = "not a url"; },
       1, "Invalid Kubernetes URL \"not a url\": api-url takes an http or https URL", false, false},
      {"empty API URL", false, [](PluginProcess& p) { p.config["api-url"] = ""; }, 1,
       "Invalid Kubernetes URL \"\"", false, false},
      {"API URL with a user name and password", false,
       [](PluginProcess& p) {
          const std::string url = p.cluster.apiUrl();
          p.config["api-url"] = url.substr(0, url.find("://") + 3) + "user:pa55word@" +
                                url.substr(url.find("://") + 3);
       },
       1, "api-url may hold no user information and no \"@\" anywhere", false, false},
      // An empty host name would be looked up as the local host.
      {"API URL with an empty host", false,
       [](PluginProcess& p) { p.config["api-url"] = "https://:6443"; }, 1,
       "api-url has an empty host", false, false},
      // The "/" ends the host part for a URL parser: the host would be "admin".
      {"API URL with a password that holds a slash", false,
       [](PluginProcess& p) {
          const std::string url = p.cluster.apiUrl();
          p.config["api-url"] = url.substr(0, url.find("://") + 3) + "admin:pa55word/x@" +
                                url.substr(url.find("://") + 3);
       },
       1, "api-url may hold no user information and no \"@\" anywhere", false, false},
      {"API URL with a port out of range", false,
       [](PluginProcess& p) { p.config["api-url"] = "https://127.0.0.1:65536/"; }, 1,
       "api-url has a port that is not a number from 1 to 65535", false, false},
      // Too short to be real, and to be redacted without mangling every line.
      {"token of one letter", false, [](PluginProcess& p) { p.config["auth-token"] = "e"; }, 1,
       "auth-token is shorter than 16 characters", false, false},
      // It would be sent broken.
      {"token with a space", false,
       [](PluginProcess& p) { p.config["auth-token"] = "abcdefgh ijklmnopqrstuvwxyz"; }, 1,
       "auth-token has a character that a bearer token cannot hold at position 9", false, false},
      {"thread pool of one", false, [](PluginProcess& p) { p.config["thread-pool-size"] = "1"; },
       22, "thread-pool-size must be set to at least 2", false, false},
      {"option that does not exist", false,
       [](PluginProcess& p) { p.config["no-such-option"] = "1"; }, 1,
       "unrecognised option 'no-such-option'", false, false},
      {"profiles file that does not parse", false,
       [](PluginProcess& p) { p.writeProfiles("[*]\nmax-cpus=many\n"); }, 1,
       "Param max-cpus is not valid: Value many is not a number", false, false},
      {"certificate authority given as a path", true,
       [](PluginProcess& p) {
          p.config["certificate-authority"] = http::TestPki::shared().caFile();
       },
       1, "looks like a file path: the option takes the base64 text", false, false},
      {"certificate authority that is no base64", true,
       [](PluginProcess& p) { p.config["certificate-authority"] = "not*base64"; }, 1,
       "Could not base64 decode certificate-authority: the option takes the base64 text", false,
       false},
      {"certificate authority that is no PEM", true,
       [](PluginProcess& p) { p.config["certificate-authority"] = base64Of("hello\n"); }, 1,
       "certificate-authority does not decode to a PEM certificate", false, false},
      {"server user that does not exist", false,
       [](PluginProcess& p) {
          ::mkdir(p.dir.file("scratch").c_str(), 0755);
          p.config["server-user"] = "no-such-server-user";
       },
       2, "Please ensure that the server user \"no-such-server-user\" exists", false, true},
      {"no certificate authority for the cluster's", true, [](PluginProcess&) {}, 1,
       "certificate verify failed", true, false},
      {"another certificate authority", true,
       [](PluginProcess& p) {
          p.config["certificate-authority"] = base64Of(http::TestPki::shared().otherCaPem());
       },
       1, "certificate verify failed", true, false},
      {"wrong token", false,
       [](PluginProcess& p) { p.config["auth-token"] = "wrong-token-0123456789"; }, 1,
       "Error retrieving collection at /api/v1/namespaces/tavrind-jobs/services?limit=500: "
       "Unauthorized",
       true, false},
      {"refused port", false,
       [](PluginProcess& p) {
          p.config["api-url"] = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
       },
       1, "Could not connect to 127.0.0.1 port", true, false},
      // A name that the resolver refuses without asking any server, so that
      // nothing leaves the machine.
      {"unknown host", false, [](PluginProcess& p) { p.config["api-url"] = "http://a..b:6443/"; },
       1, "Could not look up the host name a..b", true, false},
      {"plain http to the TLS port", true,
       [](PluginProcess& p) {
          p.config["certificate-authority"] = base64Of(http::TestPki::shared().caPem());
          std::string url = p.cluster.apiUrl();
          p.config["api-url"] = "http" + url.substr(url.find(':'));
       },
       1, "The server closed the connection before answering GET http://127.0.0.1:", true, false},
   };
   return cases;
}

kubernetes::FakeKubernetesOptions clusterFor(const BadSetUp& c)
{
   kubernetes::FakeKubernetesOptions options;
   if (c.tlsCluster)
   {
      options.tls = true;
      options.identity = http::TestPki::shared().server();
   }
   return options;
}

// Starts the plugin the way the launcher does for each bad set-up that this
// user can make, with the extra arguments, and checks what it did.
void forEachBadSetUp(const std::vector<std::string>& extraArguments,
                     const std::function<void(const BadSetUp&, PluginProcess&)>& check)
{
   for (const BadSetUp& c : badSetUps())
   {
      if (c.rootOnly && !core::system::realUserIsRoot())
         continue;
      SCOPED_TRACE(c.name);
      PluginProcess plugin(clusterFor(c));
      c.prepare(plugin);
      plugin.extraArguments = extraArguments;
      startWithoutLoggingSetUp(plugin);
      check(c, plugin);
   }
}

TEST(PluginProcessTest, AStartUpFailureIsSaidOnStandardErrorOnceWithoutAnyLoggingSetUp)
{
   forEachBadSetUp({}, [](const BadSetUp& c, PluginProcess& plugin) {
      EXPECT_EQ(c.exitCode, plugin.exitCode());
      EXPECT_EQ(1u, plugin.stderrCount(c.reason)) << plugin.stderrText();
      EXPECT_EQ(expectedSystemLogWarnings(), plugin.stderrCount(kNoSystemLog))
         << plugin.stderrText();
      EXPECT_TRUE(plugin.launcher.outputClosedCleanly());
      EXPECT_EQ(0u, plugin.launcher.pendingMessages());
      if (!c.foundByTheCluster)
      {
         EXPECT_EQ(0u, plugin.cluster.server().requestCount());
      }
   });
}

TEST(PluginProcessTest, TestConfigReportsWhatStartUpWouldRefuseWithoutAskingTheCluster)
{
   forEachBadSetUp({"--test-config"}, [](const BadSetUp& c, PluginProcess& plugin) {
      // The same fault ends both with the same code.
      EXPECT_EQ(c.foundByTheCluster ? 0 : c.exitCode, plugin.exitCode());
      EXPECT_EQ(c.foundByTheCluster ? 0u : 1u, plugin.stderrCount(c.reason)) << plugin.stderrText();
      EXPECT_EQ(0u, plugin.cluster.server().requestCount());
      // Nothing is made or handed over.
      if (!c.rootOnly)
      {
         EXPECT_NE(0, ::access(plugin.dir.file("scratch").c_str(), F_OK));
      }
   });

   // A good configuration passes, with its warnings.
   PluginProcess plugin;
   plugin.extraArguments = {"--test-config"};
   startWithoutLoggingSetUp(plugin);
   EXPECT_EQ(0, plugin.exitCode());
   EXPECT_EQ(1u, plugin.stderrCount("Specified profiles path " + plugin.dir.file("profiles.conf") +
                                    " does not exist"))
      << plugin.stderrText();
   EXPECT_EQ(0u, plugin.stderrCount(" ERROR ")) << plugin.stderrText();
   EXPECT_EQ(0u, plugin.cluster.server().requestCount());
}

// The launcher may end the plugin's input at once (it gave up, or it only
// tried the program): a bad setting is still named, and ends the plugin
// with the code it has when input stays open.
TEST(PluginProcessTest, ABadSettingIsNamedWhenInputEndsAtOnce)
{
   for (const BadSetUp& c : badSetUps())
   {
      if (c.foundByTheCluster || (c.rootOnly && !core::system::realUserIsRoot()))
         continue;
      SCOPED_TRACE(c.name);
      PluginProcess plugin(clusterFor(c));
      c.prepare(plugin);
      startWithoutLoggingSetUp(plugin);
      plugin.launcher.closeInput();
      EXPECT_EQ(c.exitCode, plugin.exitCode());
      EXPECT_EQ(1u, plugin.stderrCount(c.reason)) << plugin.stderrText();
      EXPECT_EQ(0u, plugin.stderrCount("Received fatal error")) << plugin.stderrText();
      EXPECT_EQ(0u, plugin.stderrCount("pa55word")) << plugin.stderrText();
      EXPECT_EQ(0u, plugin.cluster.server().requestCount());
   }
}

// A line of the file that does not parse may hold the token: the error names
// its line and key only.
TEST(PluginProcessTest, AConfigurationLineWithoutItsEqualsSignIsNamedWithoutItsValue)
{
   for (const std::vector<std::string>& arguments :
        {std::vector<std::string>{"--test-config"}, std::vector<std::string>{}})
   {
      SCOPED_TRACE(arguments.empty() ? "start" : "test-config");
      PluginProcess plugin;
      const std::string token = plugin.config["auth-token"];
      plugin.config.erase("auth-token");
      plugin.extraArguments = arguments;
      startWithoutLoggingSetUp(plugin, "auth-token " + token + "\n");
      EXPECT_EQ(1, plugin.exitCode());
      const std::string line = std::to_string(plugin.config.size() + 1);
      EXPECT_EQ(1u, plugin.stderrCount("Error reading " +
                                       plugin.dir.file("launcher.kubernetes.conf") + ": line " +
                                       line + ": option 'auth-token' has no '=' before its value"))
         << plugin.stderrText();
      EXPECT_EQ(std::string::npos, plugin.stderrText().find(token)) << plugin.stderrText();
      EXPECT_EQ(0u, plugin.cluster.server().requestCount());
   }
}

TEST(PluginProcessTest, AnEmptyTokenIsAWarningInBothModesAndHelpWarnsOfNothing)
{
   for (const std::vector<std::string>& arguments :
        {std::vector<std::string>{"--test-config"}, std::vector<std::string>{}})
   {
      SCOPED_TRACE(arguments.empty() ? "start" : "test-config");
      PluginProcess plugin;
      plugin.config["auth-token"] = "";
      plugin.extraArguments = arguments;
      startWithoutLoggingSetUp(plugin);
      // The cluster refuses calls without the token; how start-up ends then
      // is not the point here.
      if (arguments.empty())
         plugin.launcher.closeInput();
      const int code = plugin.exitCode();
      if (!arguments.empty())
      {
         EXPECT_EQ(0, code);
      }
      EXPECT_EQ(1u, plugin.stderrCount("WARNING auth-token is empty")) << plugin.stderrText();
   }

   PluginProcess plugin;
   plugin.extraArguments = {"--help"};
   startWithoutLoggingSetUp(plugin);
   EXPECT_EQ(0, plugin.exitCode());
   EXPECT_EQ(0u, plugin.stderrCount(kNoSystemLog)) << plugin.stderrText();
}

// Once the plugin runs, only the configured destinations log: standard error
// holds what start-up said and nothing of the run.
TEST(PluginProcessTest, StandardErrorCarriesStartUpOnlyWithoutAnyLoggingSetUp)
{
   PluginProcess plugin;
   startWithoutLoggingSetUp(plugin);
   core::json::Object bootstrap;
   ASSERT_TRUE(plugin.send(
      "{\"messageType\":1,\"requestId\":1,\"version\":{\"major\":2,\"minor\":0,\"patch\":0}}"));
   ASSERT_TRUE(plugin.takeAnswer(1, &bootstrap)) << plugin.stderrText();

   // A refusal: an answer that may still mean a created Job would be
   // settled over the look-up window first.
   plugin.cluster.failNext("POST", "/jobs", 403);
   core::json::Object submission = plugin.request(message::kSubmitJob, 2);
   core::json::Object job;
   ASSERT_FALSE(job.parse("{\"name\":\"job\",\"user\":\"" + plugin.user +
                          "\",\"container\":{\"image\":\"ubuntu\"}}"));
   submission["job"] = job;
   ASSERT_TRUE(plugin.send(submission));
   core::json::Object answer;
   ASSERT_TRUE(plugin.takeAnswer(2, &answer)) << plugin.stderrText();
   EXPECT_EQ(message::kError, answer["messageType"].getInt()) << answer.write();
   plugin.terminate();

   EXPECT_EQ(0u, plugin.stderrCount(" ERROR ")) << plugin.stderrText();
   EXPECT_EQ(0u, plugin.stderrCount(" INFO ")) << plugin.stderrText();
   EXPECT_EQ(expectedSystemLogWarnings(), plugin.stderrCount(kNoSystemLog)) << plugin.stderrText();
}

TEST(PluginProcessTest, GoodConfigurationAnswersBootstrapWatchesTheNamespaceAndStopsOnSigterm)
{
   PluginProcess plugin;
   plugin.startAndBootstrap();
   EXPECT_TRUE(plugin.cluster.waitForWatches(Resource::Pods, 1));
   EXPECT_TRUE(plugin.cluster.waitForWatches(Resource::Events, 1));
   EXPECT_TRUE(plugin.cluster.waitForWatches(Resource::Services, 1));
   for (const http::RecordedRequest& request : plugin.cluster.server().requests())
   {
      EXPECT_EQ("Bearer fake7f3c9a1e5b2d4068token", request.header("Authorization"))
         << request.target;
      EXPECT_NE(std::string::npos, request.target.find("/namespaces/tavrind-jobs/"))
         << request.target;
   }
   EXPECT_EQ(std::string::npos, plugin.stderrText().find("fake7f3c9a1e5b2d4068token"));

   plugin.terminate();
   EXPECT_TRUE(plugin.launcher.outputClosedCleanly());
   EXPECT_NE(std::string::npos, plugin.stderrText().find("Stopping plugin..."));
}

TEST(PluginProcessTest, JobRunsFromSubmissionToFinishedThroughItsStatusStream)
{
   PluginProcess plugin;
   plugin.startAndBootstrap();
   plugin.subscribeToStatuses(2);
   core::json::Object job = plugin.submit(
      3, "\"command\":\"echo\",\"args\":[\"hi\"],\"container\":{\"image\":\"ubuntu\"}");
   const std::string id = job["id"].getString();
   ASSERT_EQ(0u, id.find("job-")) << job.write();
   EXPECT_EQ("Pending", job["status"].getString());

   // The launcher's job became a batch Job whose pods run its command.
   core::json::Object created = plugin.cluster.get(Resource::Jobs, id);
   ASSERT_FALSE(created.isEmpty());
   core::json::Object container = created["spec"]
                                     .getObject()["template"]
                                     .getObject()["spec"]
                                     .getObject()["containers"]
                                     .getArray()[0]
                                     .getObject();
   EXPECT_EQ("ubuntu", container["image"].getString());
   EXPECT_EQ("[\"-c\",\"echo hi\"]", container["args"].write());

   core::json::Object status;
   ASSERT_TRUE(plugin.takeStatus(id, "Pending", &status)) << plugin.stderrText();
   plugin.putPod(id + "-p1", id, "Pending");
   plugin.putPod(id + "-p1", id, "Running");
   ASSERT_TRUE(plugin.takeStatus(id, "Running", &status)) << plugin.stderrText();
   EXPECT_EQ("job", status["name"].getString());
   EXPECT_EQ("2", status["sequences"].getArray()[0].getObject()["requestId"].write());
   plugin.putPod(id + "-p1", id, "Succeeded");
   ASSERT_TRUE(plugin.takeStatus(id, "Finished", &status)) << plugin.stderrText();

   core::json::Object state = plugin.jobStates(id)[0].getObject();
   EXPECT_EQ("Finished", state["status"].getString());
   EXPECT_EQ(0, state["exitCode"].getInt()) << state.write();
   EXPECT_EQ("127.0.0.1", state["host"].getString()); // the pod's host address
   EXPECT_EQ(std::string::npos, plugin.stderrText().find(" ERROR ")) << plugin.stderrText();

   plugin.terminate();
}

struct RefusalCase
{
   const char* name;
   std::string jobFields;
   plugins::ErrorCode errorCode;
   std::string errorMessage;
   std::function<void(PluginProcess&)> prepare; // scripts the cluster, when set
   std::string user;                            // the requesting user, when not the test's
};

TEST(PluginProcessTest, SubmissionRefusalsAreAnsweredOnceAndLeaveNothingInTheCluster)
{
   PluginProcess plugin;
   plugin.writeProfiles(
      "[*]\ncontainer-images=ubuntu,debian\nallow-unknown-images=0\n"
      "placement-constraints=zone:a,gpu\nmax-cpus=4\nmax-mem-mb=1024\nmax-nvidia-gpus=2\n"
      "default-cpus=2\n");
   plugin.startAndBootstrap();

   const std::string limitText =
      "Specified CPU resource limit invalid. Must be a positive non-zero number";
   const std::vector<RefusalCase> cases = {
      {"no image and no default", "\"command\":\"true\"", plugins::ErrorCode::InvalidRequest,
       "container required", nullptr, ""},
      {"image not allowed", "\"container\":{\"image\":\"alpine\"}",
       plugins::ErrorCode::InvalidRequest, "container.image must be one of debian,ubuntu", nullptr,
       ""},
      {"placement not allowed",
       "\"container\":{\"image\":\"ubuntu\"},\"placementConstraints\":[{\"name\":\"zone\","
       "\"value\":\"b\"}]",
       plugins::ErrorCode::InvalidRequest,
       "Invalid placementConstraint value: zone:b - must be one of gpu,zone:a", nullptr, ""},
      {"secret of two pieces",
       "\"container\":{\"image\":\"ubuntu\"},\"config\":[{\"name\":\"secret\",\"value\":\"a:b\"}]",
       plugins::ErrorCode::InvalidRequest,
       "Invalid secret: a:b - must be in the form of [Secret name]:[Secret key]:[Environment var "
       "name]",
       nullptr, ""},
      {"CPU above the maximum",
       "\"container\":{\"image\":\"ubuntu\"},\"resourceLimits\":[{\"type\":\"cpuCount\",\"value\":"
       "\"8\"}]",
       plugins::ErrorCode::InvalidRequest, limitText + " which is less than or equal to 4.000000",
       nullptr, ""},
      {"no CPU",
       "\"container\":{\"image\":\"ubuntu\"},\"resourceLimits\":[{\"type\":\"cpuCount\",\"value\":"
       "\"0\"}]",
       plugins::ErrorCode::InvalidRequest, limitText + ".", nullptr, ""},
      {"part of a GPU",
       "\"container\":{\"image\":\"ubuntu\"},\"resourceLimits\":[{\"type\":\"NVIDIA "
       "GPUs\",\"value\":\"1.5\"}]",
       plugins::ErrorCode::InvalidRequest,
       "Specified NVIDIA GPUs resource limit invalid. Must be a positive non-zero number.", nullptr,
       ""},
      {"memory above the maximum",
       "\"container\":{\"image\":\"ubuntu\"},\"resourceLimits\":[{\"type\":\"memory\",\"value\":"
       "\"2048\"}]",
       plugins::ErrorCode::InvalidRequest,
       "Specified Memory resource limit invalid. Must be a positive non-zero number which is less "
       "than or equal "
       "to 1024.000000",
       nullptr, ""},
      {"unknown user", "\"container\":{\"image\":\"ubuntu\"}", plugins::ErrorCode::PluginFailure,
       "Could not get user information for no-such-account-here", nullptr, "no-such-account-here"},
      {"cluster refuses the job", "\"container\":{\"image\":\"ubuntu\"}",
       plugins::ErrorCode::PluginFailure, "Kubernetes API failure: namespaces \"x\" not found",
       [](PluginProcess& p) {
          p.cluster.overrideNext(
             "POST", "/jobs",
             http::Reply::json(404, kubernetes::FakeKubernetesApi::status(
                                       404, "NotFound", "namespaces \"x\" not found")
                                       .write()));
       },
       ""},
   };
   for (size_t i = 0; i < cases.size(); ++i)
   {
      const RefusalCase& c = cases[i];
      SCOPED_TRACE(c.name);
      if (c.prepare)
         c.prepare(plugin);
      const std::string user = c.user.empty() ? plugin.user : c.user;
      core::json::Object job;
      ASSERT_FALSE(job.parse("{\"name\":\"job\",\"user\":\"" + user + "\"," + c.jobFields + "}"));
      core::json::Object submission = plugin.request(message::kSubmitJob, 10 + i);
      submission["username"] = user;
      submission["job"] = job;
      ASSERT_TRUE(plugin.send(submission));
      core::json::Object answer;
      ASSERT_TRUE(plugin.takeAnswer(10 + i, &answer)) << plugin.stderrText();
      EXPECT_EQ(message::kError, answer["messageType"].getInt()) << answer.write();
      EXPECT_EQ(c.errorCode, plugins::ErrorResponse(answer).getErrorCode()) << answer.write();
      EXPECT_EQ(c.errorMessage, answer["errorMessage"].getString()) << answer.write();
   }
   EXPECT_TRUE(plugin.cluster.list(Resource::Jobs).empty());
   EXPECT_EQ(0u, plugin.jobStates("*").getSize());
   std::vector<core::json::Object> late = plugin.drain(std::chrono::milliseconds(0));
   EXPECT_TRUE(late.empty()) << late.size() << " more messages, the first " << late.front().write();

   // The profile's default CPU count is added to a job that names none.
   core::json::Object accepted = plugin.submit(30, "\"container\":{\"image\":\"ubuntu\"}");
   EXPECT_EQ("[{\"type\":\"cpuCount\",\"value\":\"2.000000\"}]",
             accepted["resourceLimits"].write());
   EXPECT_EQ(1u, plugin.cluster.list(Resource::Jobs).size());
   plugin.terminate();
}

const char* const kStdinJob =
   "\"command\":\"cat\",\"stdin\":\"line one\\nline two\",\"container\":{\"image\":\"ubuntu\"}";

// Submits the job with standard input and lets its pod run; gives the job id.
std::string runStdinJob(PluginProcess& plugin, uint64_t requestId)
{
   core::json::Object job = plugin.submit(requestId, kStdinJob);
   const std::string id = job["id"].getString();
   plugin.putPod(id + "-p1", id, "Running");
   return id;
}

// Standard input reaches the pod once, over the attach websocket, with the
// same TLS checks and token as the REST calls.
void expectStdinWrittenOnce(PluginProcess& plugin)
{
   plugin.startAndBootstrap();
   plugin.subscribeToStatuses(2);
   const std::string id = runStdinJob(plugin, 3);
   ASSERT_TRUE(plugin.cluster.waitForPodStreams(1)) << plugin.stderrText();
   ASSERT_TRUE(plugin.cluster.waitForPodStreamClosed(0));
   PodStreamRecord stream = plugin.cluster.podStreams()[0];
   EXPECT_EQ("attach", stream.subresource);
   EXPECT_EQ(id + "-p1", stream.pod);
   EXPECT_EQ("/api/v1/namespaces/tavrind-jobs/pods/" + id + "-p1/attach?stdin=true", stream.target);
   ASSERT_EQ(1u, stream.received.size());
   EXPECT_EQ(kubernetes::FakeKubernetesApi::channelMessage(0, "line one\nline two\n"),
             stream.received[0]);
   EXPECT_EQ(1000, stream.clientCloseCode);
   EXPECT_TRUE(plugin.launcher.waitForStderr("Wrote stdin to job: " + id)) << plugin.stderrText();

   // Later updates of the running pod write nothing more.
   core::json::Object status;
   ASSERT_TRUE(plugin.takeStatus(id, "Running", &status));
   plugin.putPod(id + "-p1", id, "Succeeded");
   ASSERT_TRUE(plugin.takeStatus(id, "Finished", &status)) << plugin.stderrText();
   EXPECT_EQ(1u, plugin.cluster.podStreams().size());
   plugin.terminate();
}

TEST(PluginProcessTest, StandardInputReachesTheRunningPodThroughAttachOnce)
{
   PluginProcess plugin;
   expectStdinWrittenOnce(plugin);
}

// The cluster over TLS: its authority comes from the configuration and the
// server's certificate is verified for the REST calls and the websocket.
TEST(PluginProcessTest, StandardInputReachesThePodOverVerifiedTls)
{
   kubernetes::FakeKubernetesOptions options;
   options.tls = true;
   options.identity = http::TestPki::shared().server();
   PluginProcess plugin(options);
   std::string authority;
   ASSERT_FALSE(core::base64::encode(http::TestPki::shared().caPem(), &authority));
   plugin.config["certificate-authority"] = authority;
   plugin.config["verify-ssl-certs"] = "1";
   expectStdinWrittenOnce(plugin);
}

TEST(PluginProcessTest, PortsWithoutPublishedPortGetANodePortServiceOnceThePodRuns)
{
   PluginProcess plugin;
   plugin.startAndBootstrap();
   plugin.subscribeToStatuses(2);
   core::json::Object job =
      plugin.submit(3, "\"command\":\"serve\",\"container\":{\"image\":\"ubuntu\"},"
                       "\"exposedPorts\":[{\"targetPort\":8080,\"protocol\":\"TCP\"},"
                       "{\"targetPort\":9090,\"publishedPort\":31999,\"protocol\":\"TCP\"}]");
   const std::string id = job["id"].getString();
   EXPECT_TRUE(plugin.cluster.list(Resource::Services).empty());

   plugin.putPod(id + "-p1", id, "Running");
   ASSERT_TRUE(plugin.launcher.waitForStderr("Successfully created service for job: " + id))
      << plugin.stderrText();
   std::vector<core::json::Object> services = plugin.cluster.list(Resource::Services);
   ASSERT_EQ(1u, services.size());
   core::json::Object spec = services[0]["spec"].getObject();
   EXPECT_EQ("NodePort", spec["type"].getString());
   EXPECT_EQ(id, spec["selector"].getObject()["job-name"].getString()) << spec.write();
   core::json::Array ports = spec["ports"].getArray();
   ASSERT_EQ(1u, ports.getSize()) << spec.write();
   EXPECT_EQ(8080, ports[0].getObject()["targetPort"].getInt()) << spec.write();
   const int nodePort = ports[0].getObject()["nodePort"].getInt();

   // The node port becomes the published port of the job's port.
   core::json::Array exposed = plugin.jobStates(id)[0].getObject()["exposedPorts"].getArray();
   ASSERT_EQ(2u, exposed.getSize());
   EXPECT_EQ(nodePort, exposed[0].getObject()["publishedPort"].getInt()) << exposed.write();
   EXPECT_EQ(31999, exposed[1].getObject()["publishedPort"].getInt()) << exposed.write();
   plugin.terminate();
}

struct AttachFailureCase
{
   const char* name;
   PodStreamScript script;
};

PodStreamScript attachScript(PodStreamScript::Mode mode, int refuseStatus = 403)
{
   PodStreamScript script = PodStreamScript::attachDefault();
   script.mode = mode;
   script.refuseStatus = refuseStatus;
   return script;
}

TEST(PluginProcessTest, FailedAttachIsLoggedOnceAndTheJobRunsOn)
{
   const std::vector<AttachFailureCase> cases = {
      {"upgrade refused", attachScript(PodStreamScript::Mode::Refuse, 403)},
      {"pod gone", attachScript(PodStreamScript::Mode::Refuse, 404)},
      {"closed before any message", attachScript(PodStreamScript::Mode::CloseWithoutMessage)},
   };
   for (const AttachFailureCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      PluginProcess plugin;
      plugin.cluster.setPodStreamScript("attach", c.script);
      plugin.startAndBootstrap();
      plugin.subscribeToStatuses(2);
      const std::string id = runStdinJob(plugin, 3);
      const std::string failure = "Could not write stdin for job: " + id;
      ASSERT_TRUE(plugin.launcher.waitForStderr(failure)) << plugin.stderrText();

      // The job is followed to its end all the same; by then a second report
      // of the same failure would have been logged.
      core::json::Object status;
      ASSERT_TRUE(plugin.takeStatus(id, "Running", &status));
      plugin.putPod(id + "-p1", id, "Succeeded");
      ASSERT_TRUE(plugin.takeStatus(id, "Finished", &status)) << plugin.stderrText();
      EXPECT_EQ(1u, plugin.stderrCount(failure)) << plugin.stderrText();
      EXPECT_EQ(0u, plugin.stderrCount("Wrote stdin to job: "));

      plugin.terminate();
   }
}

TEST(PluginProcessTest, SigtermAndEndOfInputEndThePluginWithNothingLeftOpen)
{
   for (const StopRequest& c : stopRequests())
   {
      SCOPED_TRACE(c.name);
      PluginProcess plugin;
      plugin.startAndBootstrap();
      plugin.subscribeToStatuses(2);
      // A running job, its watches open, its standard input written.
      const std::string id = runStdinJob(plugin, 3);
      core::json::Object status;
      ASSERT_TRUE(plugin.takeStatus(id, "Running", &status));
      ASSERT_TRUE(plugin.cluster.waitForPodStreams(1)) << plugin.stderrText();
      ASSERT_TRUE(plugin.cluster.waitForPodStreamClosed(0));

      c.stop(plugin);
      EXPECT_EQ(0, plugin.exitCode()) << plugin.stderrText();
      EXPECT_TRUE(plugin.launcher.outputClosedCleanly());
      EXPECT_NE(std::string::npos, plugin.stderrText().find(c.logged)) << plugin.stderrText();
      EXPECT_NE(std::string::npos, plugin.stderrText().find("Stopping plugin..."))
         << plugin.stderrText();
      // Every connection the plugin opened to the cluster has been closed.
      http::HttpTestServer& server = plugin.cluster.server();
      EXPECT_TRUE(server.waitForClosedConnections(server.acceptedConnections()))
         << server.closedConnections() << " of " << server.acceptedConnections();
   }
}

// A websocket call still open when the plugin stops gets neither its close
// nor its failure callback; it is released with its connection all the same
// (the sanitizer build would otherwise report it and end the plugin with 1).
TEST(PluginProcessTest, StopWhileAnAttachWaitsForTheServerLeavesNothingBehind)
{
   PluginProcess plugin;
   PodStreamScript silent = PodStreamScript::attachDefault();
   silent.readyFrames = false; // the client waits for the server's first message
   plugin.cluster.setPodStreamScript("attach", silent);
   plugin.startAndBootstrap();
   plugin.subscribeToStatuses(2);
   runStdinJob(plugin, 3);
   ASSERT_TRUE(plugin.cluster.waitForPodStreams(1)) << plugin.stderrText();
   plugin.terminate();
}

} // namespace
} // namespace test
} // namespace tavrind
