/*
 * Runs the launcher's option reading against a stub plugin and checks the values its getters then
 * return. Each test makes a temporary directory, gives the stub a default config path and passes
 * arguments through one helper that builds a C-style argument vector. The getters are checked only
 * after the returned status says that the program should go on.
 */
#include <job_launcher/impls/Options.hpp>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <core/ProgramOptions.hpp>
#include <shared_core/FilePath.hpp>
#include <test_support/TempDir.hpp>

#include "StubOptions.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace {

// Takes the arguments by value because it adds to them and hands out pointers into its own copies.
core::ProgramStatus readOptions(test::StubOptions& options, std::vector<std::string> args)
{
   // The program name must go in before any pointer is taken, since inserting moves the strings.
   args.insert(args.begin(), "stub-plugin");
   std::vector<char*> argv;
   for (std::string& arg : args)
      argv.push_back(&arg[0]);
   // The closing null follows the argv convention and is not part of the count passed below.
   argv.push_back(nullptr);

   std::ostringstream warnings;
   ::testing::internal::CaptureStderr();
   core::ProgramStatus status = options.read(static_cast<int>(args.size()), argv.data(), warnings);
   ::testing::internal::GetCapturedStderr();
   return status;
}

TEST(OptionsBaseTest, DefaultsWithoutAnySource)
{
   test::TempDir dir;
   test::StubOptions options(dir.file("missing-default.conf"));
   core::ProgramStatus status = readOptions(options, {});
   ASSERT_FALSE(status.exit());

   EXPECT_EQ("", options.getPluginName());
   EXPECT_EQ("/var/lib/tavrind-launcher", options.getScratchPath().getAbsolutePath());
   EXPECT_EQ(24u, options.getJobExpiryHours());
   EXPECT_EQ("tavrind-server", options.getServerUser());
   EXPECT_FALSE(options.isDebugLoggingEnabled());
   long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
   // Four threads is the floor: 2 processors give 4, while 16 give 16.
   EXPECT_EQ(static_cast<uint32_t>(std::max(4L, processors)), options.getThreadPoolSize());
   EXPECT_EQ(5u, options.getHeartbeatIntervalSeconds());
   EXPECT_EQ("", options.getLauncherConfigFile());
}

TEST(OptionsBaseTest, ValuesFromTheDefaultFileAndTheCommandLine)
{
   test::TempDir dir;
   std::string config = dir.file("plugin.conf");
   // The temporary stream closes at the end of this statement, so the file is complete before the
   // options are read.
   std::ofstream(config) << "enable-debug-logging=1\nheartbeat-interval-seconds=0\n"
                            "launcher-config-file=/etc/launcher.conf\n";
   test::StubOptions options(config);
   core::ProgramStatus status =
      readOptions(options, {"--plugin-name=k8s", "--job-expiry-hours=2", "--server-user=svc"});
   ASSERT_FALSE(status.exit());
   EXPECT_TRUE(options.isDebugLoggingEnabled());
   // An explicit zero is kept and does not fall back to the default of 5.
   EXPECT_EQ(0u, options.getHeartbeatIntervalSeconds());
   EXPECT_EQ("/etc/launcher.conf", options.getLauncherConfigFile());
   EXPECT_EQ("k8s", options.getPluginName());
   EXPECT_EQ(2u, options.getJobExpiryHours());
   EXPECT_EQ("svc", options.getServerUser());
}

TEST(OptionsBaseTest, NamedConfigFileMustExist)
{
   test::TempDir dir;
   test::StubOptions options("");
   // A missing file named on the command line ends the program with code 1, whereas the missing
   // default file in the first test is passed over.
   core::ProgramStatus status = readOptions(options, {"--config-file=" + dir.file("nope.conf")});
   EXPECT_TRUE(status.exit());
   EXPECT_EQ(1, status.exitCode());
}

} // anonymous namespace
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
