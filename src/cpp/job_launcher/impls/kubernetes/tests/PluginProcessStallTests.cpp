/*
 * The plugin program against an API server that does not answer: a stop
 * asked for while start-up waits on the server ends the program at once.
 */
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/http/Listeners.hpp>
#include <test_support/http/Reply.hpp>

#include "PluginProcessFixture.hpp"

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

struct StartupStopCase
{
   const char* name;
   std::function<void(PluginProcess&)> stop;
   const char* logged;
};

const std::vector<StartupStopCase>& startupStopCases()
{
   static const std::vector<StartupStopCase> cases = {
      {"SIGTERM", [](PluginProcess& plugin) { plugin.launcher.sendSignal(SIGTERM); },
       "Received signal 15"},
      {"SIGINT", [](PluginProcess& plugin) { plugin.launcher.sendSignal(SIGINT); },
       "Received signal 2"},
      {"end of input", [](PluginProcess& plugin) { plugin.launcher.closeInput(); },
       "Could not read from stdin"},
   };
   return cases;
}

// Stops the plugin and expects it gone, cleanly and with the reason logged,
// within two seconds.
void expectPromptStop(PluginProcess& plugin, const StartupStopCase& c)
{
   const auto asked = std::chrono::steady_clock::now();
   c.stop(plugin);
   EXPECT_EQ(0, plugin.exitCode(seconds(2))) << plugin.stderrText();
   EXPECT_LT(std::chrono::steady_clock::now() - asked, seconds(2));
   EXPECT_NE(std::string::npos, plugin.stderrText().find(c.logged)) << plugin.stderrText();
   EXPECT_NE(std::string::npos, plugin.stderrText().find("Stopping plugin..."))
      << plugin.stderrText();
   // The start-up cut short is no failure of its own.
   EXPECT_EQ(std::string::npos, plugin.stderrText().find("Stopped before the Kubernetes API"))
      << plugin.stderrText();
}

TEST(PluginProcessStallTest, StopWhileTheStartUpListWaitsForAnAnswerEndsThePluginAtOnce)
{
   for (const StartupStopCase& c : startupStopCases())
   {
      SCOPED_TRACE(c.name);
      PluginProcess plugin;
      plugin.cluster.overrideNext("GET", "/jobs", stalledAnswer());
      plugin.startPlugin();
      ASSERT_TRUE(plugin.cluster.server().waitForRequests(1)) << plugin.stderrText();
      expectPromptStop(plugin, c);
   }
}

TEST(PluginProcessStallTest, StopWhileTheTlsHandshakeStallsEndsThePluginAtOnce)
{
   // A server that accepts the connection and never says a word: the TLS
   // handshake waits for its answer.
   for (const StartupStopCase& c : startupStopCases())
   {
      SCOPED_TRACE(c.name);
      http::SilentListener silent;
      PluginProcess plugin;
      plugin.config["api-url"] = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
      plugin.startPlugin();
      ASSERT_TRUE(silent.waitForConnections(1)) << plugin.stderrText();
      expectPromptStop(plugin, c);
   }
}

} // namespace
} // namespace test
} // namespace tavrind
