/*
 * Checks the process-wide log set-up: initialisation from logging.conf, reload by call or by
 * SIGHUP, the start-up destination, extra file destinations and the check of the syslog socket.
 * Most tests write a configuration, start a child with runInChild, initialise logging there, log
 * some messages and read back the file or the redirected standard error. Counting a message tells
 * whether it was filtered, written once or written by two registrations. Work in a child keeps its
 * loggers and its redirected descriptor out of the test process.
 */
#include <core/system/LogSetup.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/StderrLogDestination.hpp>
#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>

#include "ConfigTestSupport.hpp"

namespace tavrind {
namespace core {
namespace system {
namespace {

// The search moves on by one character after each match, so overlapping matches count: "aa" is
// found twice in "aaa".
size_t countOf(const std::string& text, const std::string& part)
{
   size_t count = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++count;
   return count;
}

// Every case runs in a child of its own: the set-up is process-wide.
class LogSetupTest : public ::testing::Test
{
protected:
   // The configuration directory is the temporary directory itself, so logging.conf lies directly
   // in it and the logs go to a subdirectory.
   LogSetupTest()
   {
      env.isolate(dir.path());
      env.set("TAVRIND_CONFIG_DIR", dir.path().c_str());
   }

   void writeConfig(const std::string& text)
   {
      test::writeTextFile(dir.file("logging.conf"), text);
   }

   // Points standard error of the child at a file.
   std::string redirectStderr()
   {
      std::string path = dir.file("stderr.txt");
      // After dup2 descriptor 2 refers to the same open file, so the first descriptor can be
      // closed. Call this only inside a child, or the test process would lose its own standard
      // error.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::close(fd);
      return path;
   }

   // The file name comes from the program name "prog" that the tests pass at initialisation, and
   // the directory from log-dir in their configurations.
   std::string logFile() const { return dir.file("logs/prog.log"); }

   test::TempDir dir;
   test::ScopedEnv env;
};

TEST_F(LogSetupTest, QueriesBeforeAnyInitialisation)
{
   // An ASSERT inside the lambda leaves only the lambda, so the outcome must be checked through
   // the result of runInChild.
   EXPECT_TRUE(test::runInChild([&] {
      EXPECT_EQ(log::LoggerType::kSysLog, loggerType());
      EXPECT_EQ(log::LogLevel::WARNING, lowestLogLevel());

      test::ScopedLogCapture capture(log::LogLevel::DEBUG);
      // A value outside the enumeration gives "ERROR" and logs a warning, which is the first
      // captured line. The message sent at OFF is dropped, so "dispatched" is the second line and
      // not the third.
      EXPECT_STREQ("ERROR", logLevelToStr(static_cast<log::LogLevel>(7)));
      EXPECT_STREQ("DEBUG", logLevelToStr(log::LogLevel::DEBUG));
      log(log::LogLevel::OFF, "never");
      log(log::LogLevel::INFO, "dispatched");
      std::vector<std::string> lines = capture.lines();
      ASSERT_EQ(2u, lines.size());
      EXPECT_NE(std::string::npos, lines[0].find("WARNING Unexpected log level: 7"));
      EXPECT_NE(std::string::npos, lines[1].find("INFO dispatched"));
   }));
}

TEST_F(LogSetupTest, WithoutAFileTheDefaultTypeAndLevelApply)
{
   EXPECT_TRUE(test::runInChild([&] {
      // The redirection comes before initialisation, so that everything the logger writes to
      // standard error lands in the file.
      std::string err = redirectStderr();
      ASSERT_FALSE(initializeStderrLog("prog", log::LogLevel::INFO, false));
      EXPECT_EQ(log::LoggerType::kStdErr, loggerType());
      EXPECT_EQ(log::LogLevel::INFO, lowestLogLevel());
      log::logInfoMessage("visible");
      log::logDebugMessage("hidden");
      std::string text = test::readTextFile(err);
      EXPECT_NE(std::string::npos, text.find("[prog] INFO visible"));
      EXPECT_EQ(std::string::npos, text.find("hidden"));
   }));
}

TEST_F(LogSetupTest, ReloadRebuildsLevelsWithOneWriterPerFile)
{
   writeConfig("[*]\nlogger-type=file\nlog-dir=" + dir.file("logs") +
               "\nlog-level=debug\n[net]\nlog-level=info\n");
   EXPECT_TRUE(test::runInChild([&] {
      ASSERT_FALSE(initializeSystemLog("prog", log::LogLevel::INFO, false));
      log::logDebugMessage("debug one");
      log::logInfoMessage("net one", "net");
      log::logDebugMessage("net hidden", "net");

      // The second file turns the levels round: the program goes from debug to warn and net from
      // info to debug. Each message below is picked to pass under only one of the two
      // configurations.
      writeConfig("[*]\nlogger-type=file\nlog-dir=" + dir.file("logs") +
                  "\nlog-level=warn\n[net]\nlog-level=debug\n");
      ASSERT_FALSE(reinitLog());
      log::logInfoMessage("info two");
      log::logWarningMessage("warning two");
      log::logDebugMessage("net two", "net");

      // A count of exactly one also shows that the program and net sections, which share this
      // file, do not both write a message, and that the reload left no old destination behind.
      std::string text = test::readTextFile(logFile());
      EXPECT_EQ(1u, countOf(text, "debug one"));
      EXPECT_EQ(1u, countOf(text, "net one"));
      EXPECT_EQ(0u, countOf(text, "net hidden"));
      EXPECT_EQ(0u, countOf(text, "info two"));
      EXPECT_EQ(1u, countOf(text, "warning two"));
      EXPECT_EQ(1u, countOf(text, "net two"));
   }));
}

TEST_F(LogSetupTest, UnreadableConfigurationFallsBackToTheDefaults)
{
   writeConfig("[*]\nlog-levle=debug\n");
   EXPECT_TRUE(test::runInChild([&] {
      std::string err = redirectStderr();
      // The call returns the error and still sets up logging with the default type and level, so a
      // caller may report the error through the log itself.
      Error error = initializeStderrLog("prog", log::LogLevel::INFO, false);
      ASSERT_TRUE(error);
      EXPECT_NE(std::string::npos,
                error.getProperty("description").find("Unknown param log-levle"));
      log::logInfoMessage("still logging");
      EXPECT_NE(std::string::npos, test::readTextFile(err).find("INFO still logging"));

      // A reload of a still broken file keeps the destinations.
      EXPECT_TRUE(reinitLog());
      // The message goes through the destinations of the first call, as the failed reload must not
      // take them down.
      log::logInfoMessage("after failed reload");
      EXPECT_NE(std::string::npos, test::readTextFile(err).find("INFO after failed reload"));
   }));
}

TEST_F(LogSetupTest, StartupDestinationGivesWayToAConfiguredStderr)
{
   writeConfig("[*]\nlogger-type=stderr\nlog-level=warn\n");
   EXPECT_TRUE(test::runInChild([&] {
      std::string err = redirectStderr();
      ASSERT_FALSE(initializeSystemLog("prog", log::LogLevel::INFO, false));
      // Both destinations write to standard error. Removing the start-up one must leave the
      // configured one in place, which the single line logged afterwards proves.
      addStartupLogDestination(std::make_shared<log::StderrLogDestination>(log::LogLevel::INFO));
      removeStartupLogDestination();
      log::logWarningMessage("configured stays");
      EXPECT_EQ(1u, countOf(test::readTextFile(err), "WARNING configured stays"));
   }));
}

TEST_F(LogSetupTest, StartupDestinationIsRemovedByIdentity)
{
   // The program logs to the file and only net logs to standard error, so a line on standard error
   // shows which destination wrote it.
   writeConfig("[*]\nlogger-type=file\nlog-dir=" + dir.file("logs") +
               "\n[net]\nlogger-type=stderr\nlog-level=info\n");
   EXPECT_TRUE(test::runInChild([&] {
      std::string err = redirectStderr();
      ASSERT_FALSE(initializeSystemLog("prog", log::LogLevel::INFO, false));
      // While this destination is present, program messages reach standard error as well. After
      // its removal they go to the file alone, while net keeps its own stderr destination.
      addStartupLogDestination(std::make_shared<log::StderrLogDestination>(log::LogLevel::INFO));
      log::logInfoMessage("during start-up");
      removeStartupLogDestination();
      log::logInfoMessage("after start-up");
      log::logInfoMessage("net section", "net");

      std::string text = test::readTextFile(err);
      EXPECT_EQ(1u, countOf(text, "during start-up"));
      EXPECT_EQ(0u, countOf(text, "after start-up"));
      // The configured stderr destination of the named logger stays.
      EXPECT_EQ(1u, countOf(text, "net section"));
      EXPECT_EQ(1u, countOf(test::readTextFile(logFile()), "after start-up"));
   }));
}

TEST_F(LogSetupTest, StderrIsKnownToBeLoggedByTheStartupOrAConfiguredDestination)
{
   struct Case
   {
      std::string config;
      bool configured;
   };
   // The flag says whether the configuration by itself makes logReachesStderr() true. The third
   // case is false although net writes to stderr, because only the program's own destination
   // counts.
   const std::vector<Case> cases = {
      {"[*]\nlogger-type=stderr\n", true},
      {"[*]\nlogger-type=file\nlog-dir=" + dir.file("logs") + "\n", false},
      {"[*]\nlogger-type=syslog\n[net]\nlogger-type=stderr\n", false},
   };
   for (const Case& c : cases)
   {
      writeConfig(c.config);
      EXPECT_TRUE(test::runInChild([&] {
         // Each case has a fresh child, so the answer before initialisation is false again
         // whatever the previous case configured.
         EXPECT_FALSE(logReachesStderr());
         ASSERT_FALSE(initializeSystemLog("prog", log::LogLevel::INFO, false));
         EXPECT_EQ(c.configured, logReachesStderr()) << c.config;
         addStartupLogDestination(std::make_shared<log::StderrLogDestination>(log::LogLevel::INFO));
         EXPECT_TRUE(logReachesStderr()) << c.config;
         removeStartupLogDestination();
         // Removing the start-up destination brings back the answer the configuration gave, so the
         // query follows the current state and does not remember an earlier true.
         EXPECT_EQ(c.configured, logReachesStderr()) << c.config;
      }));
   }
}

TEST_F(LogSetupTest, TheSystemLogSocketIsReachableOnlyWhereADaemonListens)
{
   // A datagram socket as syslog daemons bind, and a stream one.
   const std::string datagram = dir.file("dgram.sock");
   const std::string stream = dir.file("stream.sock");
   // Returns the open descriptor, which the caller must keep open as long as the socket should
   // count as served, and close afterwards.
   auto bound = [](const std::string& path, int type) {
      int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
      EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
      // A stream socket refuses connections until it listens; a datagram socket can be reached as
      // soon as it is bound.
      if (type == SOCK_STREAM)
      {
         EXPECT_EQ(0, ::listen(fd, 1));
      }
      return fd;
   };
   const int datagramFd = bound(datagram, SOCK_DGRAM);
   const int streamFd = bound(stream, SOCK_STREAM);
   // False means no error, so the check must cope with both socket types.
   EXPECT_FALSE(checkSystemLogSocket(datagram));
   EXPECT_FALSE(checkSystemLogSocket(stream));

   // A socket whose daemon has gone, a plain file, nothing at all.
   ::close(datagramFd);
   test::writeTextFile(dir.file("plain"), "x");
   // Closing a bound Unix socket does not remove its file, so the datagram path still exists here
   // but nobody answers on it. Each kind of failure must name the path in the error.
   for (const std::string& path : {datagram, dir.file("plain"), dir.file("missing")})
   {
      Error error = checkSystemLogSocket(path);
      ASSERT_TRUE(error) << path;
      EXPECT_EQ(path, error.getProperty("path"));
   }
   EXPECT_EQ(ENOENT, checkSystemLogSocket(dir.file("missing")).getCode());
   // A Unix socket address holds 108 bytes of path on Linux, so 200 characters cannot fit and must
   // be refused, not cut short.
   EXPECT_EQ(ENAMETOOLONG, checkSystemLogSocket(std::string(200, 'x')).getCode());
   ::close(streamFd);
}

TEST_F(LogSetupTest, ExtraFileDestinationSharesTheConfiguredFileAndSurvivesReloads)
{
   writeConfig("[*]\nlogger-type=file\nlog-dir=" + dir.file("logs") + "\nlog-level=info\n");
   EXPECT_TRUE(test::runInChild([&] {
      ASSERT_FALSE(initializeSystemLog("prog", log::LogLevel::INFO, false));
      // The extra destination accepts DEBUG while the configured one stops at INFO, so a debug
      // message can come only from the extra one.
      ASSERT_FALSE(addFileLogDestination(log::LogLevel::DEBUG, "prog",
                                         log::FileLogOptions(FilePath(dir.file("logs")))));
      log::logInfoMessage("shared info");
      ASSERT_FALSE(reinitLog());
      // The configuration still says info after the reload, so this line appears only if the extra
      // registration was kept, and one count shows it was not added twice.
      log::logDebugMessage("debug after reload");

      std::string text = test::readTextFile(logFile());
      // Both registrations accept INFO and write through the one file writer.
      EXPECT_EQ(2u, countOf(text, "shared info"));
      EXPECT_EQ(1u, countOf(text, "debug after reload"));
   }));
}

TEST_F(LogSetupTest, SighupReloadsInTheReloadThread)
{
   writeConfig("[*]\nlogger-type=file\nlog-dir=" + dir.file("logs") + "\nlog-level=info\n");
   EXPECT_TRUE(test::runInChild([&] {
      // The last argument is true only in this test; it lets SIGHUP start a reload.
      ASSERT_FALSE(initializeSystemLog("prog", log::LogLevel::INFO, true));
      // The new level must be on disk before the signal is sent, as the reload may read the file
      // at once.
      writeConfig("[*]\nlogger-type=file\nlog-dir=" + dir.file("logs") + "\nlog-level=debug\n");
      ASSERT_EQ(0, ::kill(::getpid(), SIGHUP));

      // The reload runs in another thread, so the test polls the log every 10 ms for up to 10
      // seconds. The steady clock keeps the deadline right when the system time changes.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      std::string text;
      while (std::chrono::steady_clock::now() < deadline)
      {
         text = test::readTextFile(logFile());
         if (text.find("Successfully reloaded logging configuration") != std::string::npos)
            break;
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // When the deadline passes, the loop just ends and these checks fail on the last text read,
      // so a lost signal cannot hang the test.
      EXPECT_NE(std::string::npos, text.find("INFO Reloading logging configuration..."));
      EXPECT_NE(std::string::npos, text.find("Successfully reloaded logging configuration"));
      EXPECT_EQ(log::LogLevel::DEBUG, lowestLogLevel());
   }));
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace tavrind
