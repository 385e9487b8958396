/*
 * Start-up of a plugin process. Every case runs initialize in a process of
 * its own: this test executable started again with only the disabled child
 * case selected, its environment reduced to what the case sets (HOME, USER,
 * TMPDIR, the configuration directory), its standard error in a file and a
 * pipe on its standard input and output.
 */
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/split.hpp>
#include <boost/shared_ptr.hpp>

#include <gtest/gtest.h>

#include <core/ProgramOptions.hpp>
#include <job_launcher/impls/EntryPoint.hpp>
#include <job_launcher/impls/FrameworkCommunicator.hpp>
#include <shared_core/Logger.hpp>
#include <test_support/TempDir.hpp>

#include "StubOptions.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace {

// Also gives the log files their name, tavrind-test-plugin.log, which the cases look for in the
// log directory and the scratch path.
const char* const kProgramId = "tavrind-test-plugin";
// Its presence tells the child case that it was started by StartupProcess. The value is the
// argument list, one argument per line.
const char* const kArgsVariable = "TAVRIND_STARTUP_TEST_ARGS";
const char* const kDefaultConfigVariable = "TAVRIND_STARTUP_TEST_DEFAULT_CONFIG";

// ------------------------------------------------------------------ child

// Runs initialize with the arguments of the case, prints what it prepared and
// then logs on request ("log <marker>" on standard input) until end of input.
TEST(DISABLED_StartupChild, Run)
{
   // A plain run with disabled tests switched on also gets here, but without the variable, and
   // must skip instead of initializing a plugin inside the test process.
   const char* joined = ::getenv(kArgsVariable);
   if (!joined)
      GTEST_SKIP();

   std::vector<std::string> args;
   std::string text(joined);
   // Splitting an empty text would give one empty argument, so a case without arguments must not
   // split at all.
   if (!text.empty())
      boost::algorithm::split(args, text, [](char c) { return c == '\n'; });
   std::vector<char*> argv = {const_cast<char*>("stub-plugin")};
   // argv points into the strings of args, so args must not be changed or resized from here on.
   for (std::string& arg : args)
      argv.push_back(&arg[0]);
   argv.push_back(nullptr);

   const char* defaultConfig = ::getenv(kDefaultConfigVariable);
   test::StubOptions options(defaultConfig ? defaultConfig : "");
   boost::shared_ptr<FrameworkCommunicator> communicator;
   // argv ends in a null pointer as it does for main. That entry is not an argument, hence the
   // size less one.
   core::ProgramStatus status = entry_point::initialize(
      static_cast<int>(argv.size() - 1), argv.data(), kProgramId, &options, communicator);
   // _exit does not flush the C streams, so without this the help text could be lost in the buffer
   // of the pipe.
   std::fflush(nullptr);
   // Leaving through _exit hands the exact code to the parent. Returning would let the test
   // framework decide the exit code.
   if (status.exit())
      ::_exit(status.exitCode());

   // The parent waits for this line as the sign that initialize is done. The spaces between the
   // fields matter, as some checks search for "euid=0 " with its trailing space.
   std::printf("RUNNING euid=%u egid=%u heartbeat=%u threads=%u note=%s communicator=%d\n",
               ::geteuid(), ::getegid(), options.getHeartbeatIntervalSeconds(),
               options.getThreadPoolSize(), options.note().c_str(), communicator ? 1 : 0);
   std::fflush(stdout);

   std::string line;
   while (std::getline(std::cin, line))
   {
      // For "log m3" the text after the fourth character is "m3", which logs debug-m3 and then
      // warning-m3.
      if (line.compare(0, 4, "log ") == 0)
      {
         core::log::logDebugMessage("debug-" + line.substr(4));
         core::log::logWarningMessage("warning-" + line.substr(4));
      }
      // The reply comes after both log calls, so a parent that has read it can look for the lines
      // in the log file.
      std::printf("done %s\n", line.c_str());
      std::fflush(stdout);
   }
   ::_exit(0);
}

// ----------------------------------------------------------------- parent

std::string readFile(const std::string& path)
{
   // A file that cannot be opened reads as an empty string. A search for expected text then fails,
   // but a check that some text is absent would pass, so it needs a positive check beside it.
   std::ifstream stream(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text)
{
   // The old content is replaced, and the stream closes on return, so the text is complete on disk
   // before a process is started or signalled.
   std::ofstream stream(path, std::ios::binary | std::ios::trunc);
   stream << text;
}

// Owns one child process and the parent's ends of its two pipes. The usual order is to construct,
// read until the RUNNING line, send commands and read their replies, then wait for the exit code.
class StartupProcess
{
public:
   StartupProcess(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& environment,
                  const std::string& stderrPath)
   {
      int input[2], output[2];
      if (::pipe(input) != 0 || ::pipe(output) != 0)
         return;

      std::string joined;
      // A newline separates the arguments, so an argument cannot contain one itself. Two arguments
      // "--a" and "--b" travel as "--a\n--b".
      for (size_t i = 0; i < args.size(); ++i)
         joined += (i ? "\n" : "") + args[i];

      // The variable is set even when there are no arguments, since the child skips its work when
      // it is missing.
      std::vector<std::string> envStrings = {std::string(kArgsVariable) + "=" + joined};
      for (const auto& variable : environment)
         envStrings.push_back(variable.first + "=" + variable.second);
      // These few are taken over from the parent when set, so that program lookup and sanitizer
      // settings also hold in the child. The rest of the parent's environment stays out.
      for (const char* inherited : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      {
         if (const char* value = ::getenv(inherited))
            envStrings.push_back(std::string(inherited) + "=" + value);
      }
      // The pointers refer to the strings in envStrings, so that vector has to be complete before
      // this loop.
      std::vector<char*> envp;
      for (std::string& entry : envStrings)
         envp.push_back(&entry[0]);
      envp.push_back(nullptr);

      std::string self = "/proc/self/exe";
      // The child case is disabled by its name, so both options are needed: one permits it to run
      // and the other keeps the ordinary tests out of the child.
      std::vector<std::string> childArgs = {self, "--gtest_also_run_disabled_tests",
                                            "--gtest_filter=DISABLED_StartupChild.Run"};
      std::vector<char*> argv;
      for (std::string& arg : childArgs)
         argv.push_back(&arg[0]);
      argv.push_back(nullptr);

      std::fflush(nullptr);
      // Strings and pointer arrays are built before the fork, so the child has nothing to allocate
      // between fork and execve. That matters when the parent has other threads, whose locks would
      // stay held in the child.
      pid_ = ::fork();
      if (pid_ == 0)
      {
         // Truncating gives each start an empty error file, so a case with two starts reads just
         // the output of the latest one.
         int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         ::dup2(input[0], 0);
         ::dup2(output[1], 1);
         ::dup2(err, 2);
         ::close(input[1]);
         ::close(output[0]);
         ::execve(self.c_str(), argv.data(), envp.data());
         ::_exit(127);
      }
      ::close(input[0]);
      ::close(output[1]);
      // The child's ends are closed in the parent by now. If the parent kept the write end of the
      // output pipe, readLine would not see the end of output when the child exits.
      in_ = input[1];
      out_ = output[0];
   }

   ~StartupProcess()
   {
      // A child that was not waited for is killed and then reaped. Once it has been reaped its pid
      // may belong to another process, so it must not be signalled any more.
      if (pid_ > 0 && !waited_)
      {
         ::kill(pid_, SIGKILL);
         wait();
      }
      // wait may have closed the input already and then leaves -1 here, which prevents a second
      // close of a number that could be in use again.
      if (in_ >= 0)
         ::close(in_);
      if (out_ >= 0)
         ::close(out_);
   }

   // The next line of standard output, or false at its end or after the time.
   bool readLine(std::string* line, std::chrono::milliseconds timeout = std::chrono::seconds(30))
   {
      // One deadline covers the whole line, so output arriving in small pieces does not extend the
      // time. The steady clock is not affected by changes of the system time.
      auto deadline = std::chrono::steady_clock::now() + timeout;
      for (;;)
      {
         // The buffer is searched before reading, as one read can bring several lines. With
         // "a\nb\n" in it, two calls return "a" and "b" without touching the pipe.
         size_t newline = buffer_.find('\n');
         if (newline != std::string::npos)
         {
            *line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return true;
         }
         auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
         if (left.count() <= 0)
            return false;
         pollfd fd = {out_, POLLIN, 0};
         // poll gives 0 when the time is up and a negative value on an error. Both count as no
         // line.
         if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            return false;
         char chunk[512];
         ssize_t count = ::read(out_, chunk, sizeof(chunk));
         // Zero is the end of the output. A last piece without a newline stays in the buffer and
         // is not returned.
         if (count <= 0)
            return false;
         buffer_.append(chunk, static_cast<size_t>(count));
      }
   }

   // The line that starts with the prefix, skipping the test framework's own.
   bool readLineStartingWith(const std::string& prefix, std::string* line)
   {
      // The time limit applies to each line read and not to the whole search, and the skipped
      // lines are gone for later calls.
      while (readLine(line))
      {
         if (line->compare(0, prefix.size(), prefix) == 0)
            return true;
      }
      return false;
   }

   void send(const std::string& command)
   {
      // The newline is required, since the child reads with getline and would keep waiting for the
      // rest of the line.
      std::string text = command + "\n";
      ssize_t written = ::write(in_, text.data(), text.size());
      (void)written;
   }

   // Ends the input and waits; the exit code, or -1 after a signal.
   int wait()
   {
      // The end of input ends the child's read loop, which then exits with 0. Without closing the
      // pipe first, waitpid would block for as long as the child waits for commands.
      if (in_ >= 0)
      {
         ::close(in_);
         in_ = -1;
      }
      int status = 0;
      // -2 keeps a failed waitpid apart from -1 for a child that was ended by a signal.
      if (::waitpid(pid_, &status, 0) != pid_)
         return -2;
      waited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   }

   pid_t pid() const { return pid_; }

private:
   pid_t pid_ = -1;
   int in_ = -1;
   int out_ = -1;
   bool waited_ = false;
   // Holds what was read beyond the last returned line, for the next call of readLine.
   std::string buffer_;
};

class EntryPointInitializeTest : public ::testing::Test
{
protected:
   EntryPointInitializeTest()
   {
      ::chmod(dir.path().c_str(), 0755);
      // The umask takes bits away from the mode given to mkdir, so the log directory gets its 0777
      // through a chmod of its own afterwards.
      for (const char* sub : {"home", "etc", "logs"})
         ::mkdir(dir.file(sub).c_str(), 0777);
      ::chmod(dir.file("logs").c_str(), 0777);
      environment = {{"HOME", dir.file("home")},
                     {"USER", "tester"},
                     {"TMPDIR", dir.path()},
                     {"TAVRIND_CONFIG_DIR", dir.file("etc")}};
      // The default configuration logs to a file at level info, so debug lines are absent unless a
      // case changes the text before start.
      setLogging("[*]\nlogger-type=file\nlog-dir=" + dir.file("logs") + "\nlog-level=info\n");
   }

   void setLogging(const std::string& text) { writeFile(dir.file("etc/logging.conf"), text); }

   // Names the path without creating it. Cases check whether initialize created it, or make it
   // beforehand to get the behaviour for an existing directory.
   std::string scratch() const { return dir.file("scratch"); }
   std::string stderrText() const { return readFile(dir.file("stderr.txt")); }
   std::string logText() const { return readFile(dir.file("logs/tavrind-test-plugin.log")); }

   std::unique_ptr<StartupProcess> start(std::vector<std::string> args, bool withScratch = true)
   {
      // A case that passes a scratch path of its own turns this off, so that the option is not
      // given twice.
      if (withScratch)
         args.insert(args.begin(), "--scratch-path=" + scratch());
      // An existing scratch path is handed to the server user when the tests
      // run as root: unless a case names one, that is the current account.
      bool namesServerUser = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
         // 14 is the length of "--server-user=", so the comparison covers the whole prefix
         // including the equals sign.
         return arg.compare(0, 14, "--server-user=") == 0;
      });
      struct passwd* self = ::getpwuid(::geteuid());
      if (!namesServerUser && self)
         args.insert(args.begin(), std::string("--server-user=") + self->pw_name);
      return std::unique_ptr<StartupProcess>(
         new StartupProcess(args, environment, dir.file("stderr.txt")));
   }

   // Starts, expects the process to end at once and gives its exit code.
   int exitCodeOf(const std::vector<std::string>& args, bool withScratch = true)
   {
      // wait closes the input at once. If start-up succeeds where an error was expected, the child
      // ends with 0 and the comparison fails instead of hanging.
      auto process = start(args, withScratch);
      return process->wait();
   }

   // Sends markers until the log written by the time the child answers shows
   // the reloaded configuration, that is warning-N but not debug-N.
   bool waitForWarningOnlyLogging(StartupProcess& process, const std::string& logFile)
   {
      // The signal is handled at some point after kill returns, so the new configuration has to be
      // polled for within a time limit.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i)
      {
         // A new marker per round keeps debug lines written under the old level from spoiling the
         // check. They stay in the file, but under earlier numbers.
         std::string marker = "m" + std::to_string(i);
         std::string line;
         process.send("log " + marker);
         if (!process.readLineStartingWith("done ", &line))
            return false;
         std::string text = readFile(logFile);
         // The newline ends the marker, so a search for m1 does not find m10.
         if (text.find("warning-" + marker + "\n") != std::string::npos &&
             text.find("debug-" + marker + "\n") == std::string::npos)
            return true;
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
   }

   test::TempDir dir;
   // Read at each start, so a case can add or change variables between two processes.
   std::map<std::string, std::string> environment;
};

TEST_F(EntryPointInitializeTest, ThreadPoolSizeMustBeAtLeastTwo)
{
   EXPECT_EQ(22, exitCodeOf({"--thread-pool-size=1"}));
   EXPECT_NE(std::string::npos,
             stderrText().find("thread-pool-size must be set to at least 2. It is recommended to "
                               "use the default setting."));
   // The thread count is refused before the scratch path is touched, so the directory must not
   // have appeared.
   EXPECT_FALSE(::access(scratch().c_str(), F_OK) == 0) << "the scratch path is checked later";

   // 2 is the smallest accepted value, which together with 1 above fixes the bound on both sides.
   auto process = start({"--thread-pool-size=2"});
   std::string line;
   ASSERT_TRUE(process->readLineStartingWith("RUNNING", &line)) << stderrText();
   EXPECT_NE(std::string::npos, line.find("threads=2"));
   EXPECT_NE(std::string::npos, line.find("communicator=1"));
   EXPECT_EQ(0, process->wait());
}

TEST_F(EntryPointInitializeTest, ScratchPathThatCannotBeCreatedEndsWithTwo)
{
   // A regular file in the place of the parent directory makes the creation fail for root too,
   // where missing permissions would not.
   writeFile(dir.file("plain"), "");
   std::string bad = dir.file("plain/scratch");
   EXPECT_EQ(2, exitCodeOf({"--scratch-path=" + bad}, false));
   EXPECT_NE(std::string::npos,
             stderrText().find("Invalid scratch path " + bad + " - please ensure that it exists"));
}

TEST_F(EntryPointInitializeTest, HelpAndTestConfigEndWithSuccess)
{
   auto help = start({"--help", "--stub-note=warn"});
   std::string out, line;
   // The output is read to its end before wait, so a long help text cannot fill the pipe and block
   // the child while the parent waits for it.
   while (help->readLine(&line))
      out += line + "\n";
   EXPECT_EQ(0, help->wait());
   for (const char* option : {"--thread-pool-size", "--scratch-path", "--stub-note", "--help",
                              "--test-config", "--config-file"})
      EXPECT_NE(std::string::npos, out.find(option)) << option;
   EXPECT_NE(std::string::npos, stderrText().find("the stub note asks for a warning"));
   EXPECT_FALSE(::access(scratch().c_str(), F_OK) == 0) << "help must not touch the scratch path";

   std::string config = dir.file("plugin.conf");
   // An interval of 0 counts as valid here, as the check of the configuration ends with success.
   writeFile(config, "heartbeat-interval-seconds=0\n");
   EXPECT_EQ(0, exitCodeOf({"--test-config", "--config-file=" + config}));
}

TEST_F(EntryPointInitializeTest, OptionReadingErrorsEndWithOne)
{
   std::string config = dir.file("plugin.conf");
   writeFile(config, "thread-pool-size=4\nbogus-key=1\n");
   EXPECT_EQ(1, exitCodeOf({"--config-file=" + config}));
   EXPECT_NE(std::string::npos, stderrText().find("Error reading " + config +
                                                  ": line 2: unrecognised option 'bogus-key'"));

   // A file that the command line names must exist, unlike the default file, which is passed over
   // when it is missing.
   EXPECT_EQ(1, exitCodeOf({"--config-file=" + dir.file("missing.conf")}));
   EXPECT_NE(std::string::npos,
             stderrText().find("Unable to open config file: " + dir.file("missing.conf")));

   // A config-file option without its value ends start-up in order too.
   EXPECT_EQ(1, exitCodeOf({"--config-file"}));
}

TEST_F(EntryPointInitializeTest, ConfigurationFileWinsOverTheCommandLine)
{
   std::string config = dir.file("plugin.conf");
   writeFile(config, "heartbeat-interval-seconds=7\nstub-note=fromfile\n");
   auto process =
      start({"--config-file=" + config, "--heartbeat-interval-seconds=3", "--thread-pool-size=3"});
   std::string line;
   // The heartbeat is given as 7 in the file and 3 on the command line, and 7 is kept. The thread
   // count stands on the command line alone, so its 3 stays in force.
   ASSERT_TRUE(process->readLineStartingWith("RUNNING", &line)) << stderrText();
   EXPECT_NE(std::string::npos, line.find("heartbeat=7"));
   EXPECT_NE(std::string::npos, line.find("threads=3"));
   EXPECT_NE(std::string::npos, line.find("note=fromfile"));
   EXPECT_EQ(0, process->wait());

   // Without a config-file option the default file is read when it exists.
   environment[kDefaultConfigVariable] = config;
   // The child started here is not waited for. It still runs when the case ends, and the
   // destructor of StartupProcess kills and reaps it.
   process = start({});
   ASSERT_TRUE(process->readLineStartingWith("RUNNING", &line)) << stderrText();
   EXPECT_NE(std::string::npos, line.find("heartbeat=7"));
}

TEST_F(EntryPointInitializeTest, SighupAppliesTheChangedLoggingConfiguration)
{
   setLogging("[*]\nlogger-type=file\nlog-dir=" + dir.file("logs") + "\nlog-level=debug\n");
   auto process = start({});
   std::string line;
   ASSERT_TRUE(process->readLineStartingWith("RUNNING", &line)) << stderrText();
   process->send("log first");
   ASSERT_TRUE(process->readLineStartingWith("done", &line));
   // Shows that debug lines do reach the file at first. Without this, their absence after the
   // reload would prove nothing.
   EXPECT_NE(std::string::npos, logText().find("DEBUG debug-first"));

   // The new text must be in place before the signal, since the reload reads the file when the
   // signal is handled.
   setLogging("[*]\nlogger-type=file\nlog-dir=" + dir.file("logs") + "\nlog-level=warn\n");
   ASSERT_EQ(0, ::kill(process->pid(), SIGHUP));
   EXPECT_TRUE(waitForWarningOnlyLogging(*process, dir.file("logs/tavrind-test-plugin.log")));
   // This is an info line, yet the new level is warn, so it has to be logged before the new
   // configuration takes effect.
   EXPECT_NE(std::string::npos, logText().find("INFO Reloading logging configuration..."));
   EXPECT_EQ(0, process->wait());
}

TEST_F(EntryPointInitializeTest, BrokenLoggingConfigurationIsReportedAndRecoversOnSighup)
{
   // The parameter name is misspelt on purpose. Start-up goes on to the RUNNING line, so a bad
   // logging configuration is reported without ending the process.
   setLogging("[*]\nlog-levle=debug\n");
   auto process = start({});
   std::string line;
   ASSERT_TRUE(process->readLineStartingWith("RUNNING", &line)) << stderrText();
   EXPECT_NE(std::string::npos, stderrText().find("Unknown param log-levle specified in file " +
                                                  dir.file("etc/logging.conf")));

   setLogging("[*]\nlogger-type=file\nlog-dir=" + dir.file("logs") + "\nlog-level=warn\n");
   ASSERT_EQ(0, ::kill(process->pid(), SIGHUP));
   EXPECT_TRUE(waitForWarningOnlyLogging(*process, dir.file("logs/tavrind-test-plugin.log")));
   EXPECT_EQ(0, process->wait());
}

TEST_F(EntryPointInitializeTest, DebugLoggingWritesTheProgramLogInTheScratchPath)
{
   auto process = start({"--enable-debug-logging=1"});
   std::string line;
   ASSERT_TRUE(process->readLineStartingWith("RUNNING", &line)) << stderrText();
   process->send("log one");
   ASSERT_TRUE(process->readLineStartingWith("done", &line));
   // Both logs have the same file name and differ by directory, the scratch path here and the logs
   // directory for the configured one.
   std::string debugLog = readFile(scratch() + "/tavrind-test-plugin.log");
   EXPECT_NE(std::string::npos, debugLog.find("DEBUG debug-one"));
   // The configured file destination keeps its own level and file.
   EXPECT_EQ(std::string::npos, logText().find("debug-one"));
   // Confirms that the configured file was written at all, so that the missing debug line above
   // comes from its level info.
   EXPECT_NE(std::string::npos, logText().find("warning-one"));
   EXPECT_EQ(0, process->wait());
}

TEST_F(EntryPointInitializeTest, TheScratchPathAndTheDebugLogStayPrivate)
{
   // The debug log holds job environments and standard input. Under the usual
   // umask the plugin used to widen the operator's 0700 directory to 0755 and
   // create the log 0644.
   ASSERT_EQ(0, ::mkdir(scratch().c_str(), 0700));
   // The child inherits the umask through fork and execve. start has forked by the time it
   // returns, so the parent can put its own umask back right after it.
   const mode_t before = ::umask(022);
   auto process = start({"--enable-debug-logging=1"});
   ::umask(before);
   std::string line;
   ASSERT_TRUE(process->readLineStartingWith("RUNNING", &line)) << stderrText();
   process->send("log one");
   ASSERT_TRUE(process->readLineStartingWith("done", &line));
   EXPECT_EQ(0, process->wait());

   struct stat info;
   ASSERT_EQ(0, ::stat(scratch().c_str(), &info));
   // The mask 07777 drops the file type from st_mode and keeps the permissions with the setuid,
   // setgid and sticky bits, so an extra special bit would fail the check too.
   EXPECT_EQ(0700u, info.st_mode & 07777);
   ASSERT_EQ(0, ::stat((scratch() + "/tavrind-test-plugin.log").c_str(), &info));
   EXPECT_EQ(0600u, info.st_mode & 07777);
   // The configured log file is the plugin's too.
   ASSERT_EQ(0, ::stat(dir.file("logs/tavrind-test-plugin.log").c_str(), &info));
   EXPECT_EQ(0600u, info.st_mode & 07777);
}

TEST_F(EntryPointInitializeTest, StartupStderrDestinationKeepsOnlyWarningsUntilTheRun)
{
   // Until run starts the communicator, a failure of what follows initialize
   // still reaches standard error; lines below a warning no longer do.
   auto process = start({"--stub-note=warn"});
   std::string line;
   ASSERT_TRUE(process->readLineStartingWith("RUNNING", &line)) << stderrText();
   process->send("log late");
   ASSERT_TRUE(process->readLineStartingWith("done", &line));
   EXPECT_NE(std::string::npos, stderrText().find("the stub note asks for a warning"));
   // The configured destination is a file, so this warning reaches standard error through the
   // destination kept from start-up.
   EXPECT_NE(std::string::npos, stderrText().find("WARNING warning-late"));
   EXPECT_EQ(std::string::npos, stderrText().find("debug-late"));
   EXPECT_EQ(0, process->wait());

   // A stderr destination that the configuration asks for stays.
   setLogging("[*]\nlogger-type=stderr\nlog-level=info\n");
   // This start empties the error file, so the line found below comes from the second process.
   process = start({});
   ASSERT_TRUE(process->readLineStartingWith("RUNNING", &line)) << stderrText();
   process->send("log kept");
   ASSERT_TRUE(process->readLineStartingWith("done", &line));
   EXPECT_NE(std::string::npos, stderrText().find("WARNING warning-kept"));
   EXPECT_EQ(0, process->wait());
}

// Adds the cases in which ownership and user ids change. A skip in SetUp also keeps the test body
// from running, so on an ordinary account these cases are passed over and do not fail.
class RootStartupTest : public EntryPointInitializeTest
{
protected:
   void SetUp() override
   {
      if (::geteuid() != 0)
         GTEST_SKIP() << "needs root";
      struct passwd* account = ::getpwnam("nobody");
      if (!account)
         GTEST_SKIP() << "needs the account nobody";
      // Copied out at once, because getpwnam returns static storage that a later lookup may
      // overwrite, such as the one in start.
      uid = account->pw_uid;
      gid = account->pw_gid;
      setLogging("[*]\nlogger-type=stderr\nlog-level=info\n");
   }

   uid_t uid = 0;
   gid_t gid = 0;
};

TEST_F(RootStartupTest, ExistingScratchPathGoesToTheServerUserAndPrivilegesDrop)
{
   ASSERT_EQ(0, ::mkdir(scratch().c_str(), 0700));
   auto process = start({"--server-user=nobody"});
   std::string line;
   ASSERT_TRUE(process->readLineStartingWith("RUNNING", &line)) << stderrText();
   // The trailing space ends the number, so an id that merely begins with the same digits does not
   // match.
   EXPECT_NE(std::string::npos, line.find("euid=" + std::to_string(uid) + " "));
   EXPECT_NE(std::string::npos, line.find("egid=" + std::to_string(gid) + " "));
   EXPECT_EQ(0, process->wait());

   struct stat info;
   ASSERT_EQ(0, ::stat(scratch().c_str(), &info));
   // The parent created the directory as root, so this owner can come only from the handover
   // during start-up.
   EXPECT_EQ(uid, info.st_uid);
   // An existing directory keeps its mode.
   EXPECT_EQ(0700u, info.st_mode & 07777);
}

TEST_F(RootStartupTest, NewScratchPathKeepsRootAndTheProcessItsIds)
{
   // The scratch path does not exist yet, and that alone makes the difference from the case above:
   // the process creates it and keeps running as root although a server user is named.
   auto process = start({"--server-user=nobody"});
   std::string line;
   ASSERT_TRUE(process->readLineStartingWith("RUNNING", &line)) << stderrText();
   EXPECT_NE(std::string::npos, line.find("euid=0 "));
   EXPECT_EQ(0, process->wait());

   struct stat info;
   ASSERT_EQ(0, ::stat(scratch().c_str(), &info));
   EXPECT_EQ(0u, info.st_uid);
   EXPECT_EQ(0755u, info.st_mode & 07777);
}

TEST_F(RootStartupTest, MissingServerUserEndsWithTheLookupCode)
{
   // The directory is made first because the handover to the server user concerns an existing
   // scratch path.
   ASSERT_EQ(0, ::mkdir(scratch().c_str(), 0755));
   EXPECT_EQ(2, exitCodeOf({"--server-user=no-such-account-x"}));
   EXPECT_NE(std::string::npos,
             stderrText().find("Could not retrieve server user details. Please ensure that the "
                               "server user \"no-such-account-x\" exists"));
}

} // anonymous namespace
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
