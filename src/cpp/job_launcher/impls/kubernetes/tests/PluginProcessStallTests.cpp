/*
 * The plugin program against an API server that does not answer or answers
 * too much: a stop asked for while start-up waits on the server ends the
 * program at once, a host-name look-up that DNS never answers included, and
 * also while a list goes on for ever; the start-up list gives such a look-up
 * up at the connect limit; a refusal with a huge answer is answered once and
 * logged within bounds; a watch that floods the plugin leaves its memory
 * bounded.
 */
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

#include <test_support/TestChild.hpp>
#include <test_support/http/Listeners.hpp>
#include <test_support/http/Reply.hpp>

#include "PluginProcessFixture.hpp"
#include "SilentDns.hpp"

namespace tavrind {
namespace test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Holds the request's connection open without a byte of answer, far longer
// than any test runs.
http::Reply stalledAnswer()
{
   return http::Reply::raw("").write("", std::chrono::minutes(10));
}

// How long a stop may take on a loaded machine under a sanitizer: far less
// than a stop that waited for the stalled exchange, which holds on for
// minutes or until the connect limit of 30 s.
constexpr seconds kPromptStop(10);

// How long a sanitised plugin may take to start and reach its first call
// on a loaded machine; a wait for that ends as soon as it is seen.
constexpr seconds kStartUpReach(60);

// Stops the plugin and expects it gone, cleanly and with the reason logged,
// promptly.
void expectPromptStop(PluginProcess& plugin, const StopRequest& c)
{
   const auto asked = std::chrono::steady_clock::now();
   c.stop(plugin);
   EXPECT_EQ(0, plugin.exitCode(kPromptStop)) << plugin.stderrText();
   EXPECT_LT(std::chrono::steady_clock::now() - asked, kPromptStop);
   EXPECT_NE(std::string::npos, plugin.stderrText().find(c.logged)) << plugin.stderrText();
   EXPECT_NE(std::string::npos, plugin.stderrText().find("Stopping plugin..."))
      << plugin.stderrText();
   // The start-up cut short is no failure of its own.
   EXPECT_EQ(std::string::npos, plugin.stderrText().find("Stopped before the Kubernetes API"))
      << plugin.stderrText();
}

TEST(PluginProcessStallTest, StopWhileTheStartUpListWaitsForAnAnswerEndsThePluginAtOnce)
{
   for (const StopRequest& c : stopRequests())
   {
      SCOPED_TRACE(c.name);
      PluginProcess plugin;
      plugin.cluster.overrideNext("GET", "/services", stalledAnswer());
      plugin.startPlugin();
      ASSERT_TRUE(plugin.cluster.server().waitForRequests(1, kStartUpReach)) << plugin.stderrText();
      expectPromptStop(plugin, c);
   }
}

TEST(PluginProcessStallTest, StopWhileTheTlsHandshakeStallsEndsThePluginAtOnce)
{
   // A server that accepts the connection and never says a word: the TLS
   // handshake waits for its answer.
   for (const StopRequest& c : stopRequests())
   {
      SCOPED_TRACE(c.name);
      http::SilentListener silent;
      PluginProcess plugin;
      plugin.config["api-url"] = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
      plugin.startPlugin();
      ASSERT_TRUE(silent.waitForConnections(1, kStartUpReach)) << plugin.stderrText();
      expectPromptStop(plugin, c);
   }
}

// A name that only DNS could answer.
const char* const kUnansweredHost = "kube.unanswered.test";

TEST(PluginProcessStallTest, StopWhileDnsDoesNotAnswerTheLookUpEndsThePluginAtOnce)
{
   TempDir scratch;
   SilentDns dns(scratch);
   if (!dns.allowed())
      GTEST_SKIP() << "this system does not let a process enter a user, mount and network "
                      "namespace of its own (unshare -rmn)";
   for (const StopRequest& c : stopRequests())
   {
      SCOPED_TRACE(c.name);
      PluginProcess plugin;
      plugin.config["api-url"] = std::string("https://") + kUnansweredHost + ":6443/";
      plugin.launcher.setChildSetUp([&dns] { return dns.enter(); });
      plugin.startPlugin();
      // Bounded: looks of 10 ms for at most kStartUpReach.
      bool asked = false;
      const auto until = std::chrono::steady_clock::now() + kStartUpReach;
      for (int i = 0; i < 6000 && !asked && std::chrono::steady_clock::now() < until; ++i)
      {
         asked = silentDnsWasAsked(plugin.launcher.pid());
         if (!asked)
            std::this_thread::sleep_for(milliseconds(10));
      }
      ASSERT_TRUE(asked) << plugin.stderrText();
      expectPromptStop(plugin, c);
   }
}

TEST(PluginProcessStallTest, StopWhileTheStartUpListGoesOnForEverEndsThePluginAtOnce)
{
   // Every page of the jobs list gives a continue token not seen before.
   for (const StopRequest& c : stopRequests())
   {
      SCOPED_TRACE(c.name);
      http::HttpTestServer server;
      server.setHandler([](const http::RecordedRequest& request,
                           const std::shared_ptr<http::ResponseStream>& stream) {
         stream->play(http::Reply::json(
            200, R"({"kind":"JobList","metadata":{"resourceVersion":"1","continue":"page-)" +
                    std::to_string(request.connection) + R"("},"items":[]})"));
      });
      PluginProcess plugin;
      plugin.config["api-url"] = server.url("/");
      plugin.startPlugin();
      ASSERT_TRUE(server.waitForRequests(20, kStartUpReach)) << plugin.stderrText();
      expectPromptStop(plugin, c);
   }
}

TEST(PluginProcessStallTest, TheStartUpListGivesAnUnansweredLookUpUpAtTheConnectLimit)
{
   TempDir scratch;
   SilentDns dns(scratch);
   if (!dns.allowed())
      GTEST_SKIP() << "this system does not let a process enter a user, mount and network "
                      "namespace of its own (unshare -rmn)";
   // The client runs in a child inside the namespace, which reports how long
   // the list took in milliseconds, whether its error named the host, port
   // and request, and how long the private context took to let go.
   TestChild child([&dns](int fd) {
      if (!dns.enter())
      {
         report(fd, -2);
         return;
      }
      boost::asio::io_context ioContext;
      auto api = boost::make_shared<job_launcher::impls::kubernetes::KubernetesApi>(
         ioContext, std::string("http://") + kUnansweredHost + ":6443", "token", "ns", true,
         std::string(), 500);
      if (api->initialize())
      {
         report(fd, -3);
         return;
      }
      job_launcher::impls::kubernetes::KubernetesApi::TimeLimits limits;
      limits.connect = milliseconds(300);
      api->setTimeLimits(limits);
      int answers = 0;
      std::string description;
      const auto started = std::chrono::steady_clock::now();
      api->getJobs([&](const core::json::Array&, const std::string&) { ++answers; },
                   [&](const core::Error& error) {
                      ++answers;
                      description = error.getProperty("description");
                   });
      const auto took = std::chrono::steady_clock::now() - started;
      report(fd, static_cast<int>(std::chrono::duration_cast<milliseconds>(took).count()));
      report(fd, answers);
      const std::string named =
         std::string("ran out while the host name look-up had not answered for GET http://") +
         kUnansweredHost + ":6443/apis/batch/v1/namespaces/ns/jobs";
      report(fd, description.find(named) != std::string::npos ? 1 : 0);
   });
   const int took = child.read(seconds(10));
   ASSERT_NE(-2, took) << "the child could not enter the namespace";
   ASSERT_NE(-3, took) << "the client did not initialise";
   // Given up at the limit, not left to DNS: the child's answer would not
   // come within its 10 s at all. The margin is the loaded machine's.
   EXPECT_GE(took, 300);
   EXPECT_LT(took, 8000);
   EXPECT_EQ(1, child.read(seconds(1)));
   EXPECT_EQ(1, child.read(seconds(1))) << "the error names the host, port and request";
}

// The CPU time, in clock ticks, that the process has used so far (-1 when
// it cannot be read).
long cpuTicks(const std::string& pid)
{
   std::ifstream stat("/proc/" + pid + "/stat");
   std::string text;
   std::getline(stat, text);
   // The fields after the command, which is in parentheses and may hold
   // spaces: user and system time are the 12th and 13th of them.
   const std::size_t end = text.rfind(')');
   if (end == std::string::npos)
      return -1;
   std::istringstream fields(text.substr(end + 1));
   std::string field;
   long ticks = 0;
   for (int i = 1; i <= 13 && fields >> field; ++i)
   {
      if (i >= 12)
         ticks += std::atol(field.c_str());
   }
   return ticks;
}

// Waits for the answer for as long as the work that leads to it goes on:
// within every few seconds either the plugin (reading and judging the
// answer) or this process (whose fake cluster sends it) used CPU time. How
// long the work takes is the machine's affair; a plugin that stops working
// without answering fails after the idle limit however loaded the machine
// is, and the cap ends one that never stops.
bool takeAnswerWhileWorking(PluginProcess& plugin, uint64_t requestId, core::json::Object* answer)
{
   const std::string pid = std::to_string(plugin.launcher.pid());
   const auto cap = std::chrono::steady_clock::now() + std::chrono::minutes(5);
   long ticks = cpuTicks(pid) + cpuTicks("self");
   auto lastWork = std::chrono::steady_clock::now();
   while (std::chrono::steady_clock::now() < cap)
   {
      if (plugin.takeAnswer(requestId, answer, milliseconds(500)))
         return true;
      const long now = cpuTicks(pid) + cpuTicks("self");
      if (now != ticks)
      {
         ticks = now;
         lastWork = std::chrono::steady_clock::now();
      }
      else if (std::chrono::steady_clock::now() - lastWork > seconds(5))
         return false;
   }
   return false;
}

TEST(PluginProcessStallTest, ASubmissionRefusedWithAHugeAnswerIsAnsweredOnceWithinBoundedLogs)
{
   // A refusal (403) is answered at once; a 5xx would first be settled over
   // the look-up window.
   const std::string status = R"({"kind":"Status","status":"Failure","reason":"Forbidden",)"
                              R"("message":"etcd is gone\n)" +
                              std::string(5 << 20, 'm') + R"(","code":403})";
   PluginProcess plugin;
   plugin.cluster.overrideNext("POST", "/jobs", http::Reply::json(403, status));
   // Debug lines hold whole answers; the bound is on what an operator sees.
   writeTestFile(plugin.dir.file("etc/logging.conf"), "[*]\nlogger-type=stderr\nlog-level=info\n");
   plugin.startAndBootstrap();

   core::json::Object submission = plugin.request(message::kSubmitJob, 7);
   core::json::Object job;
   ASSERT_FALSE(job.parse(R"({"name":"job","user":")" + plugin.user +
                          R"(","command":"ls","container":{"image":"img"}})"));
   submission["job"] = job;
   ASSERT_TRUE(plugin.send(submission));
   core::json::Object answer;
   ASSERT_TRUE(takeAnswerWhileWorking(plugin, 7, &answer)) << plugin.stderrText().substr(0, 4000);
   EXPECT_EQ(message::kError, answer["messageType"].getInt()) << answer.write();
   // The server's reason, bounded and escaped.
   const std::string reason = answer["errorMessage"].getString();
   EXPECT_EQ(0u, reason.rfind("Kubernetes API failure: etcd is gone\\nmmm", 0))
      << reason.substr(0, 200);
   EXPECT_LT(reason.size(), 2048u);
   plugin.terminate();

   // Nothing more was answered, and no line of the log is the server's 5 MB.
   for (core::json::Object extra : plugin.drain(milliseconds(0)))
      EXPECT_FALSE(extra.hasMember("requestId") && extra["requestId"].getUInt64() == 7)
         << extra.write();
   const std::string log = plugin.stderrText();
   EXPECT_NE(std::string::npos, log.find("reason: Forbidden")) << log.substr(0, 4000);
   EXPECT_NE(std::string::npos, log.find("message: etcd is gone\\nmmm")) << log.substr(0, 4000);
   EXPECT_LT(log.size(), 64u * 1024);
}

// A launcher that stops reading while a job's log is followed, and then asks
// the plugin to stop: the paused log connection and the pieces it holds are
// freed with everything else, and the program ends cleanly; under the memory
// checker nothing is left over, which would make it exit 1.
TEST(PluginProcessStallTest, AStopWhileOutputIsHeldBackEndsCleanlyWithNothingLeft)
{
   for (const StopRequest& c : stopRequests())
   {
      SCOPED_TRACE(c.name);
      PluginProcess plugin;
      plugin.startAndBootstrap();
      plugin.subscribeToStatuses(2);
      const std::string job = plugin.submit(3, kJob)["id"].getString();
      const std::string pod = job + "-p1";
      plugin.putPod(pod, job, "Running");
      core::json::Object status;
      ASSERT_TRUE(plugin.takeStatus(job, "Running", &status)) << plugin.stderrText();

      plugin.launcher.pauseOutput();
      plugin.requestOutput(job);
      ASSERT_TRUE(plugin.cluster.waitForLogFollowers(pod, 1)) << plugin.stderrText();
      // Far more than the launcher's queue, its pipe and the socket take.
      std::string piece;
      while (piece.size() < 256 * 1024)
         piece += "a line of a job that prints more than its launcher reads\n";
      for (int i = 0; i < 64; ++i)
         plugin.cluster.appendPodLog(pod, piece);
      ASSERT_TRUE(plugin.launcher.waitForStderr("waits for the launcher to read", seconds(60)))
         << plugin.stderrText().substr(0, 4000);

      c.stop(plugin);
      const int code = plugin.exitCode();
      const std::string log = plugin.stderrText();
      const std::string end = log.substr(log.size() - std::min<size_t>(log.size(), 8000));
      EXPECT_EQ(0, code) << end;
      EXPECT_EQ(std::string::npos, log.find("LeakSanitizer")) << end;
   }
}

// The most the plugin's peak resident size may grow while a watch sends it
// three times the longest line it keeps (16 MiB), with the memory checker's
// quarantine of freed blocks kept small: holding the whole flood, as a string
// that doubles as it grows, would take more. The thread sanitizer's
// allocator and its shadow of every touched byte move the resident size by
// more than the fault would: there the line's bound is checked by its log
// line alone.
constexpr long kMaxWatchFloodGrowthKib = 96 * 1024;
#if defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeTellsTheFlood = false;
#else
constexpr bool kResidentSizeTellsTheFlood = true;
#endif

long peakResidentKib(pid_t pid)
{
   std::ifstream status("/proc/" + std::to_string(pid) + "/status");
   std::string line;
   while (std::getline(status, line))
   {
      if (line.compare(0, 6, "VmHWM:") == 0)
         return std::atol(line.c_str() + 6);
   }
   return -1;
}

TEST(PluginProcessStallTest, AWatchThatFloodsThePluginLeavesItsMemoryBounded)
{
   PluginProcess plugin;
   plugin.startPlugin(std::string(), {"ASAN_OPTIONS=quarantine_size_mb=8:detect_leaks=0"});
   ASSERT_TRUE(plugin.cluster.waitForWatches(kubernetes::Resource::Pods, 1)) << plugin.stderrText();
   const long before = peakResidentKib(plugin.launcher.pid());
   ASSERT_GT(before, 0);

   // A line that never ends: 48 MiB in chunks of 1 MiB.
   const std::string piece(1 << 20, 'x');
   for (int i = 0; i < 48; ++i)
      plugin.cluster.sendWatchText(kubernetes::Resource::Pods, piece);

   ASSERT_TRUE(
      plugin.launcher.waitForStderr("received a line longer than 16777216 bytes", seconds(60)))
      << plugin.stderrText().substr(0, 4000);
   const long growth = peakResidentKib(plugin.launcher.pid()) - before;
   RecordProperty("peakGrowthKib", std::to_string(growth));
   if (kResidentSizeTellsTheFlood)
   {
      EXPECT_LT(growth, kMaxWatchFloodGrowthKib) << "grew by " << growth << " KiB";
   }
   plugin.terminate();
}

} // namespace
} // namespace test
} // namespace tavrind
