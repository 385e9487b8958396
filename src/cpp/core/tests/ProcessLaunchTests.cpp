/*
 * Tests runProcess, launchChildProcess, daemonize and pidof by what the started programs
 * themselves observe: environment, descriptors, user ids, process group and session. Since
 * runProcess replaces the calling program, it runs in a forked child whose output is collected
 * through a pipe. Launched programs write their findings to files in a temporary directory, which
 * are read only after the program has been reaped. Cases that switch users skip themselves without
 * root, and changes to a process's own ids or attributes are made in a forked child.
 */
#include <core/system/ProcessLaunch.hpp>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <shared_core/Error.hpp>
#include <shared_core/system/User.hpp>

#include <test_support/ForkedChild.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/TestChild.hpp>
#include <test_support/UnprivilegedUser.hpp>

#include "ChildProcessTestSupport.hpp"

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace system {
namespace {

// Runs runProcess in a forked child whose standard output is a pipe, and
// answers what the program (or, when runProcess returned, the error's code
// and "child-path") wrote there and the exit status.
struct InPlaceRun
{
   std::string output;
   // Stays -1 when no child could be started for lack of a pipe.
   int status = -1;
};

// The callback runs in the child just before runProcess, so changes to environment or privileges
// do not reach the test process.
InPlaceRun runInPlace(const std::string& path, ProcessConfig config,
                      const std::function<void()>& before = std::function<void()>())
{
   InPlaceRun run;
   int fds[2];
   if (::pipe(fds) != 0)
      return run;
   const pid_t pid = ::fork();
   if (pid == 0)
   {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      ::setenv("NOT_PASSED_ON", "x", 1);
      // Calling an empty std::function would throw.
      if (before)
         before();
      // Returns only on failure, as success replaces this program. The code after it therefore
      // turns the error into text and exit status 3.
      Error error = runProcess(path, "", config, ProcessConfigFilter());
      const std::string text =
         "error " + std::to_string(error.getCode()) + " " + error.getProperty("child-path");
      ssize_t ignored = ::write(STDOUT_FILENO, text.data(), text.size());
      (void)ignored;
      ::_exit(3);
   }
   ::close(fds[1]);
   char buffer[4096];
   ssize_t got;
   // Ends when the last write end of the pipe is closed, which is why the parent closed its own
   // copy first. Reading comes before waiting because a child blocked on a full pipe would not
   // exit.
   while ((got = ::read(fds[0], buffer, sizeof(buffer))) > 0)
      run.output.append(buffer, static_cast<std::size_t>(got));
   ::close(fds[0]);
   run.status = waitBounded(pid);
   return run;
}

// Sorted, since the order in which env prints its variables is not part of what is tested.
std::vector<std::string> lines(const std::string& text)
{
   std::vector<std::string> result;
   std::istringstream in(text);
   std::string line;
   while (std::getline(in, line))
      result.push_back(line);
   std::sort(result.begin(), result.end());
   return result;
}

TEST(RunProcessTest, ProgramSeesOnlyTheCleanEnvironment)
{
   ProcessConfig config;
   // USER overrides the value that would be set from the account, and EXTRA is added to the set.
   config.environment = {{"USER", "replaced"}, {"EXTRA", "1"}};
   User current;
   ASSERT_FALSE(User::getUserFromUserId(::geteuid(), current));
   // Gives the optional variables known states, so that the exact comparison does not depend on
   // the environment the tests run in.
   InPlaceRun run = runInPlace("/usr/bin/env", config, [] {
      ::setenv("LANG", "C.UTF-8", 1);
      ::setenv("SHELL", "/bin/sh", 1);
      ::unsetenv("MANPATH");
   });
   EXPECT_EQ(0, run.status);

   // The whole list is compared, so NOT_PASSED_ON, set by runInPlace, would show up as an extra
   // line.
   std::vector<std::string> expected = {
      "EXTRA=1",       "HOME=" + current.getHomePath().getAbsolutePath(),
      "LANG=C.UTF-8",  "LOGNAME=" + current.getUsername(),
      "SHELL=/bin/sh", "USER=replaced"};
   const char* path = ::getenv("PATH");
   if (path && *path)
      expected.push_back(std::string("PATH=") + path);
   std::sort(expected.begin(), expected.end());
   EXPECT_EQ(expected, lines(run.output));
}

TEST(RunProcessTest, ArgumentsAndFailedExec)
{
   ProcessConfig config;
   // An empty second half of a pair is left out. Were it passed on, echo would print " one two"
   // with a leading blank.
   config.args = {{"-n", ""}, {"one", "two"}};
   EXPECT_EQ("one two", runInPlace("/bin/echo", config).output);

   InPlaceRun missing = runInPlace("/nonexistent/program", ProcessConfig());
   EXPECT_EQ(3, missing.status);
   // 2 is ENOENT, and the status 3 is runInPlace's own for a runProcess that returned.
   EXPECT_EQ("error 2 /nonexistent/program", missing.output);
}

TEST(RunProcessTest, StandardStreamsOnDevNull)
{
   test::TempDir dir;
   ProcessConfig config;
   // The substitutions read the shell's own descriptors before any
   // redirection of the final echo.
   config.args = {{"-c", "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); "
                         "c=$(readlink /proc/$$/fd/2); echo \"$a $b $c\" > " +
                            dir.file("fds")}};
   // This replaces even the pipe that runInPlace put on standard output, so the shell's findings
   // go to a file and run.output stays empty.
   config.stdStreamBehavior = StdStreamToDevNull;
   InPlaceRun run = runInPlace("/bin/sh", config);
   EXPECT_EQ(0, run.status);
   EXPECT_EQ("", run.output);
   EXPECT_EQ("/dev/null /dev/null /dev/null\n", readFile(dir.file("fds")));
}

TEST(RunProcessTest, TemporarilyDroppedRootDropsForGood)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root";
   const std::string id = std::to_string(test::kUnprivilegedUserId);
   User nobody;
   ASSERT_FALSE(User::getUserFromUserId(test::kUnprivilegedUserId, nobody));
   const std::string name = nobody.getUsername();
   ProcessConfig config;
   config.args = {{"-c", "grep '^Uid:' /proc/self/status"}};
   // Exit status 4 tells a failed drop apart from the 3 of a failed runProcess.
   InPlaceRun run = runInPlace("/bin/sh", config, [name] {
      if (temporarilyDropPriv(name))
         ::_exit(4);
   });
   EXPECT_EQ(0, run.status);
   // The line holds the real, effective, saved and filesystem ids. A drop of the effective id
   // alone would leave root in the first.
   EXPECT_EQ("Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n", run.output);
}

TEST(LaunchChildProcessTest, ChildInOwnGroupWithCleanDescriptors)
{
   test::TempDir dir;
   // Opened without O_CLOEXEC, so it would survive exec unless the launch closes it.
   const int leaked = ::open("/dev/null", O_RDONLY);
   ASSERT_GE(leaked, 3);
   ProcessConfig config;
   config.args = {{"-c", "ls /proc/self/fd > fds; ps -o pgid= -p $$ | tr -d ' ' > group; "
                         "echo \"$NOT_SET$EXTRA\" > env"}};
   config.environment = {{"EXTRA", "seen"}};
   config.stdStreamBehavior = StdStreamToDevNull;
   bool filtered = false;
   // The change to the captured flag is visible here, so the filter runs in this process, and its
   // edit of the arguments reaches the program. The added cd makes the relative file names land in
   // the temporary directory.
   ProcessConfigFilter filter = [&filtered, &dir](const User&, ProcessConfig* pConfig) {
      filtered = true;
      pConfig->args[0].second = "cd " + dir.path() + " && " + pConfig->args[0].second;
   };
   ::setenv("NOT_SET", "leaked", 1);
   PidType pid = -1;
   ASSERT_FALSE(launchChildProcess("/bin/sh", "", config, filter, &pid));
   ::unsetenv("NOT_SET");
   ::close(leaked);
   EXPECT_TRUE(filtered);
   ASSERT_GT(pid, 0);
   EXPECT_EQ(0, waitBounded(pid));
   // Descriptor 3 is the directory that ls itself opens to list. With an inherited one still open,
   // there would be a fifth line.
   EXPECT_EQ("0\n1\n2\n3\n", readFile(dir.file("fds")));
   // A group id equal to the pid means that the child leads its own group.
   EXPECT_EQ(std::to_string(pid) + "\n", readFile(dir.file("group")));
   EXPECT_EQ("seen\n", readFile(dir.file("env")));

   // A program that cannot be run: the child exits with 1.
   ASSERT_FALSE(launchChildProcess("/nonexistent/program", "", ProcessConfig(), {}, &pid));
   // The launch succeeds once the child exists; a failed exec shows only in the exit status.
   EXPECT_EQ(1, waitBounded(pid));
}

TEST(LaunchChildProcessTest, RunsAsAnotherUserOrDropsTemporaryRoot)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root";
   test::TempDir dir;
   // Lets the unprivileged user create the output file.
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0777));
   User nobody;
   ASSERT_FALSE(User::getUserFromUserId(test::kUnprivilegedUserId, nobody));
   const std::string id = std::to_string(test::kUnprivilegedUserId);
   const std::string uidLine = "Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n";
   const std::string output = dir.file("uid");
   ProcessConfig config;
   config.args = {{"-c", "grep '^Uid:' /proc/self/status > " + output}};

   PidType pid = -1;
   ASSERT_FALSE(launchChildProcess("/bin/sh", nobody.getUsername(), config, {}, &pid));
   EXPECT_EQ(0, waitBounded(pid));
   EXPECT_EQ(uidLine, readFile(output));

   ::unlink(output.c_str());
   // The file was removed above so that the second check cannot pass on the first launch's output.
   const std::string name = nobody.getUsername();
   // Dropping privileges changes the whole process, so it is done in a forked child and the tests
   // that follow keep root.
   EXPECT_TRUE(test::runInChild([&] {
      ASSERT_FALSE(temporarilyDropPriv(name));
      PidType launched = -1;
      ASSERT_FALSE(launchChildProcess("/bin/sh", "", config, {}, &launched));
      EXPECT_EQ(0, waitBounded(launched));
   }));
   EXPECT_EQ(uidLine, readFile(output));
}

TEST(DaemonizeTest, UnwritablePidFileFailsBeforeForking)
{
   const pid_t self = ::getpid();
   Error error = daemonize("/nonexistent/dir/daemon.pid");
   EXPECT_TRUE(error);
   // Had daemonize forked, the code after it would be running under a new pid.
   EXPECT_EQ(self, ::getpid());
}

TEST(DaemonizeTest, DaemonIsFoundAgainByItsPid)
{
   test::TempDir dir;
   const std::string pidFile = dir.file("daemon.pid");
   const std::string report = dir.file("report");
   EXPECT_TRUE(test::runInChild([&] {
      // The daemon becomes this process's child again once its parent exits,
      // so it can be reaped here.
      ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
      // A descriptor with a known number outside the standard three, for the daemon to find
      // closed.
      ASSERT_EQ(40, ::dup2(STDERR_FILENO, 40));
      const pid_t starter = ::fork();
      ASSERT_GE(starter, 0);
      if (starter == 0)
      {
         // On success this returns in the daemon only; the starter ends inside the call with
         // status 0, as checked below.
         if (daemonize(pidFile))
            ::_exit(7);
         const bool inheritedClosed = ::fcntl(40, F_GETFD) == -1;
         // readlink() adds no terminating NUL; the zeroed array and the size less one supply it.
         char target[64] = {};
         const bool stdoutToNull = ::readlink("/proc/self/fd/1", target, sizeof(target) - 1) > 0 &&
                                   std::string(target) == "/dev/null";
         // The stream is a temporary, closed at the end of the statement. That matters because
         // _exit() flushes nothing. A session id equal to the pid shows that the daemon leads its
         // own session.
         std::ofstream(report) << ::getpid() << " " << ::getsid(0) << " "
                               << (inheritedClosed ? "closed" : "open")
                               << (stdoutToNull ? " null" : " not-null");
         ::_exit(3);
      }
      EXPECT_EQ(0, waitBounded(starter));

      // The starter wrote the daemon's pid before it exited; the daemon,
      // whether it has ended yet or not, is this process's child until it
      // is reaped, so the pid names it and its end is waited for, not
      // polled for.
      const std::string daemonPid = readFile(pidFile);
      ASSERT_FALSE(daemonPid.empty());
      const pid_t daemon = std::stoi(daemonPid);
      // Signal 0 only tests that the pid exists, which also holds for a zombie not yet reaped.
      EXPECT_EQ(0, ::kill(daemon, 0));
      EXPECT_EQ(3, waitBounded(daemon));
      EXPECT_EQ(daemonPid + " " + daemonPid + " closed null", readFile(report));
   }));
}

TEST(PidofTest, FindsProcessesByName)
{
   test::TestChild named([](int) { ::execl("/bin/sleep", "tvrnd-napper", "30", nullptr); });
   ASSERT_TRUE(named.waitForExec());
   // The marker shows that pidof appends to the vector. The exact comparison also needs a name
   // that no other process uses.
   std::vector<PidType> pids = {-7};
   ASSERT_FALSE(pidof("tvrnd-napper", &pids));
   EXPECT_EQ((std::vector<PidType>{-7, named.pid()}), pids);

   pids.clear();
   ASSERT_FALSE(pidof("no-such-process-here", &pids));
   EXPECT_TRUE(pids.empty());
}

} // namespace
} // namespace system
} // namespace core
} // namespace tavrind
