/*
 * The scripted launcher session end to end: scripts/run-session with the
 * plugin, the session program and the simulated cluster of the test tree,
 * at a short step timing; and the session against a plugin that cannot
 * reach its cluster.
 */
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/RunProgram.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/http/Listeners.hpp>

namespace tavrind {
namespace test {
namespace {

using namespace std::chrono_literals;

// The statuses that the session printed for the job of that name, in order;
// an update that changes only the status message repeats the status, and is
// counted once.
std::vector<std::string> statusesOf(const std::string& out, const std::string& name)
{
   std::vector<std::string> statuses;
   std::istringstream lines(out);
   std::string line;
   const std::string marker = "status  " + name + " (";
   while (std::getline(lines, line))
   {
      size_t found = line.find(marker);
      if (found == std::string::npos)
         continue;
      size_t colon = line.find("): ", found);
      if (colon == std::string::npos)
         continue;
      std::string status = line.substr(colon + 3, line.find(' ', colon + 3) - (colon + 3));
      if (statuses.empty() || statuses.back() != status)
         statuses.push_back(status);
   }
   return statuses;
}

bool contains(const std::string& text, const std::string& part)
{
   return text.find(part) != std::string::npos;
}

TEST(LauncherSessionTest, PlaysEveryStepAgainstTheSimulatedCluster)
{
   if (!haveProgram("openssl") || !haveProgram("python3"))
      GTEST_SKIP() << "openssl or python3 is not installed (scripts/install-deps)";

   ProgramResult result =
      runProgram("bash", {TAVRIND_RUN_SESSION_SCRIPT, TAVRIND_BUILD_DIR}, 300s,
                 {"TAVRIND_SESSION_STEP_TIMEOUT=30", "TAVRIND_SIMULATION_STEP_MS=100"});
   ASSERT_FALSE(result.timedOut) << result.out << result.err;
   ASSERT_EQ(0, result.exitCode) << result.out << result.err;
   const std::string& out = result.out;
   EXPECT_TRUE(contains(out, "SESSION PASSED")) << out;

   EXPECT_TRUE(contains(out, "<- the plugin speaks protocol 2.0.0")) << out;
   EXPECT_TRUE(contains(
      out, "images: debian:bookworm-slim, python:3.12-slim (default debian:bookworm-slim)"))
      << out;
   EXPECT_EQ((std::vector<std::string>{"Pending", "Running", "Finished"}), statusesOf(out, "hello"))
      << out;
   EXPECT_TRUE(contains(out, "| mixed: hello from the first job\n")) << out;
   EXPECT_TRUE(contains(out, "| mixed: its second line\n")) << out;
   EXPECT_EQ((std::vector<std::string>{"Pending", "Running", "Suspended", "Running", "Killed"}),
             statusesOf(out, "ticker"))
      << out;
   EXPECT_TRUE(contains(out, "<- ports: 8080/TCP published on 30080")) << out;
   EXPECT_TRUE(contains(out, "addresses 127.0.0.1\n")) << out;
   EXPECT_TRUE(contains(out, "the plugin exited with 0")) << out;

   if (haveProgram("kubectl"))
   {
      // The killed jobs are gone with their pods; the finished one stays.
      EXPECT_TRUE(contains(out, "kubectl get jobs -o json:\n  1 jobs\n    hello-")) << out;
      EXPECT_TRUE(contains(out, "kubectl get pods -o json:\n  1 pods\n    hello-")) << out;
      EXPECT_TRUE(contains(out, "  | hello from the first job\n  | its second line\n")) << out;
   }

   // At the end the session's jobs are deleted from the cluster: the
   // finished one here, the killed ones by the plugin already.
   EXPECT_TRUE(std::regex_search(out, std::regex("== removing the session's jobs from the cluster\n"
                                                 "  deleted job hello-[a-z0-9]+ and its pods\n"
                                                 "  job ticker-[a-z0-9]+ is gone already\n"
                                                 "  job web-[a-z0-9]+ is gone already\n")))
      << out;
}

TEST(LauncherSessionTest, StopsWithTheReasonWhenTheClusterCannotBeReached)
{
   TempDir dir;
   http::RefusingListener refusing;
   std::ofstream(dir.file("plugin.conf")) << "api-url=http://127.0.0.1:" << refusing.port() << "/\n"
                                          << "auth-token=unused-token-0123456789\n"
                                          << "scratch-path=" << dir.file("scratch") << "\n"
                                          << "profile-config=" << dir.file("profiles.conf") << "\n"
                                          << "thread-pool-size=2\n";
   std::ofstream(dir.file("logging.conf")) << "[*]\nlogger-type=stderr\n";

   // The step time-out is longer than the run may take: the session must see
   // the plugin end rather than wait for its answer.
   ProgramResult result = runProgram(TAVRIND_SESSION_PROGRAM,
                                     {"--plugin", TAVRIND_PLUGIN_PROGRAM, "--config",
                                      dir.file("plugin.conf"), "--step-timeout", "120"},
                                     60s, {"TV_LOG_CONF_FILE=" + dir.file("logging.conf")});
   ASSERT_FALSE(result.timedOut) << result.out;
   EXPECT_EQ(1, result.exitCode) << result.out << result.err;
   // The plugin cannot rebuild its jobs, so it ends before its bootstrap is
   // answered, and its own account of why follows.
   size_t failed = result.out.find(
      "SESSION FAILED at step 1 (start the plugin and bootstrap it): the plugin exited "
      "with 1 before it answered");
   ASSERT_NE(std::string::npos, failed) << result.out;
   size_t log = result.out.find("The end of the plugin's log", failed);
   ASSERT_NE(std::string::npos, log) << result.out;
   EXPECT_NE(std::string::npos, result.out.find("Connection refused", log)) << result.out;
}

} // namespace
} // namespace test
} // namespace tavrind
