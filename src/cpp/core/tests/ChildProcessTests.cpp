/*
 * Tests how ChildProcess launches, feeds, reads and ends real programs, and the helpers readPipe,
 * forkAndRun and forkAndRunPrivileged. Many cases run twice, with and without the threadSafe
 * option, because the two ways of launching must give the same result apart from the status of a
 * failed launch. A TestableChild is run, read with readUntil and then reaped, and its pid stays
 * recorded until reap. Tests that switch users skip themselves without root or drop to an
 * unprivileged user first.
 */
#include <core/system/ChildProcess.hpp>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <shared_core/Error.hpp>
#include <shared_core/system/User.hpp>

#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/UnprivilegedUser.hpp>

#include "ChildProcessTestSupport.hpp"

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace system {
namespace {

// Ignores SIGPIPE while a test writes into a child that stopped reading.
class ScopedIgnoreSigpipe
{
public:
   // The signal setting belongs to the whole process, so the previous handler is kept and put back
   // when the test ends.
   ScopedIgnoreSigpipe() { previous_ = ::signal(SIGPIPE, SIG_IGN); }
   ~ScopedIgnoreSigpipe() { ::signal(SIGPIPE, previous_); }

private:
   void (*previous_)(int);
};

ProcessOptions threadSafeOptions()
{
   ProcessOptions options;
   options.threadSafe = true;
   return options;
}

TEST(ChildProcessTest, ProgramThatCannotExecExitsWithModeStatus)
{
   struct Case
   {
      bool threadSafe;
      int expected;
   };
   // The two launch modes report a failed exec with different statuses, 1 normally and 153 with
   // threadSafe.
   for (const Case& c : {Case{false, 1}, Case{true, 153}})
   {
      ProcessOptions options;
      options.threadSafe = c.threadSafe;
      TestableChild child("/nonexistent/program", {}, options);
      // run succeeds even though the program is missing, because exec fails only in the forked
      // child. The parent learns of it from the exit status.
      ASSERT_FALSE(child.run());
      EXPECT_GT(child.getPid(), 0);
      EXPECT_EQ(c.expected, child.reap()) << c.threadSafe;
   }
}

TEST(ChildProcessTest, ThreadSafeRefusalsComeBeforeFork)
{
   ProcessOptions options = threadSafeOptions();
   options.pseudoterminal = Pseudoterminal();
   TestableChild withTerminal("/bin/true", {}, options);
   Error error = withTerminal.run();
   EXPECT_EQ(ENOTSUP, error.getCode());
   EXPECT_EQ("Usage of threadSafe and pseudoterminal options together is not supported",
             error.getProperty("description"));
   // No pid is recorded, which shows that the refusal came before any child existed.
   EXPECT_EQ(-1, withTerminal.getPid());

   // The terminal option is still set, yet the error is now about the user, so the user is looked
   // up before the terminal is refused.
   options.runAsUser = "no-such-user-here";
   TestableChild unknownUser("/bin/true", {}, options);
   error = unknownUser.run();
   EXPECT_EQ(ENOENT, error.getCode());
   EXPECT_EQ("no-such-user-here", error.getProperty("user-value"));
   EXPECT_EQ(-1, unknownUser.getPid());
}

TEST(ChildProcessTest, ThreadSafeChildKeepsOnlyStandardDescriptors)
{
   // A descriptor the parent holds without close-on-exec must not reach the
   // program: the child closes what the parent lists.
   const int leaked = ::open("/dev/null", O_RDONLY);
   ASSERT_GE(leaked, 3);
   for (bool threadSafe : {false, true})
   {
      ProcessOptions options;
      options.threadSafe = threadSafe;
      TestableChild child("/bin/ls", {"/proc/self/fd"}, options);
      ASSERT_FALSE(child.run());
      // ls itself opens one descriptor to read the directory.
      const std::string listing = child.readUntil("\n\n");
      EXPECT_EQ(0, child.reap());
      // A leaked descriptor would add a line to this list, as ls itself accounts only for the 3.
      EXPECT_EQ("0\n1\n2\n3\n", listing) << threadSafe;
   }
   ::close(leaked);
}

TEST(ChildProcessTest, WriteToStdinClosesOnEofEvenWhenShort)
{
   ScopedIgnoreSigpipe ignore;
   TestableChild child("/bin/sleep", {"20"});
   ASSERT_FALSE(child.run());
   // In blocking mode the write below would wait for a reader, and sleep never reads its input.
   const int flags = ::fcntl(child.stdinFd(), F_GETFL);
   ASSERT_EQ(0, ::fcntl(child.stdinFd(), F_SETFL, flags | O_NONBLOCK));

   // More than a pipe holds: the one write falls short.
   const std::string big(4 * 1024 * 1024, 'x');
   // A partly accepted write counts as EIO. The descriptor is closed all the same because the end
   // of input was requested, so the next write finds none and gives EBADF.
   EXPECT_EQ(EIO, child.writeToStdin(big, true).getCode());
   EXPECT_EQ(-1, child.stdinFd());
   EXPECT_EQ(EBADF, child.writeToStdin("more", false).getCode());

   EXPECT_FALSE(child.terminate());
   EXPECT_EQ(SIGTERM, child.reap());
}

TEST(ChildProcessTest, ReadPipeReportsEndAndEmptyNonBlockingReads)
{
   int fds[2];
   ASSERT_EQ(0, ::pipe2(fds, O_NONBLOCK));
   std::string text = "kept:";
   // Starts as true to show that readPipe clears it when the pipe is merely empty and its write
   // end is still open.
   bool eof = true;
   EXPECT_FALSE(readPipe(fds[0], &text, &eof));
   EXPECT_EQ("kept:", text);
   EXPECT_FALSE(eof);

   const std::string big(1500, 'y');
   ASSERT_EQ(1500, ::write(fds[1], big.data(), big.size()));
   ::close(fds[1]);
   // With the writer closed, a single call collects all 1500 bytes and also reaches the end. The
   // new data is appended after "kept:".
   EXPECT_FALSE(readPipe(fds[0], &text, &eof));
   EXPECT_EQ("kept:" + big, text);
   EXPECT_TRUE(eof);
   ::close(fds[0]);

   // The end flag may be left out. Nothing has been opened since the close, so the number is still
   // invalid.
   EXPECT_EQ(EBADF, readPipe(fds[0], &text).getCode());
}

TEST(ChildProcessTest, TerminateTargetsChildOrItsGroup)
{
   TestableChild unstarted("/bin/true", {});
   EXPECT_EQ(ESRCH, unstarted.terminate().getCode());

   // The group leader's shell and its background sleep both get SIGTERM.
   ProcessOptions options;
   options.newProcessGroup = true;
   // "echo $!" prints the pid of the background sleep, which the test needs in order to follow a
   // process that is not its own child.
   TestableChild group("/bin/sh", {"-c", "sleep 20 & echo $!; wait"}, options);
   ASSERT_FALSE(group.run());
   const std::string line = group.readUntil("\n");
   ASSERT_FALSE(line.empty());
   const pid_t sleeper = std::stoi(line);
   EXPECT_FALSE(group.terminate());
   // Uses waitBounded and not reap, because reap would forget the pid that the second terminate
   // below needs.
   EXPECT_EQ(SIGTERM, waitBounded(group.getPid()));
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   // Signal 0 only asks whether the process exists. A dead sleep still answers until whichever
   // process adopted it has reaped it, so the check is repeated.
   while (::kill(sleeper, 0) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   EXPECT_EQ(-1, ::kill(sleeper, 0));

   // The group is gone now; the pid is still recorded.
   EXPECT_FALSE(group.terminate());
   group.closeDescriptors();
   // The shell was already reaped, so the wait inside fails at once. The call is made to clear the
   // pid, so that the destructor does not signal it.
   group.reap();
}

TEST(ChildProcessTest, EnvironmentIsReplacedOnlyWhenSet)
{
   struct Case
   {
      boost::optional<Options> environment;
      bool threadSafe;
      std::string expected;
   };
   // An environment that is set but empty gives the program no variables at all, unlike an unset
   // one, which is inherited as the last check shows. "x=y" shows that a value may itself contain
   // "=".
   const Case cases[] = {
      {Options(), false, ""},
      {Options(), true, ""},
      {Options{{"A", "1"}, {"B", "x=y"}}, false, "A=1\nB=x=y\n"},
      {Options{{"A", "1"}}, true, "A=1\n"},
   };
   for (const Case& c : cases)
   {
      ProcessOptions options;
      options.environment = c.environment;
      options.threadSafe = c.threadSafe;
      TestableChild child("/usr/bin/env", {}, options);
      ASSERT_FALSE(child.run());
      // The byte 1 does not occur in the output, so this reads everything up to the end.
      std::string output = child.readUntil("\x01");
      EXPECT_EQ(0, child.reap());
      EXPECT_EQ(c.expected, output);
   }

   TestableChild inherits("/usr/bin/env", {});
   ASSERT_FALSE(inherits.run());
   EXPECT_NE(std::string::npos, inherits.readUntil("\x01").find("PATH="));
   EXPECT_EQ(0, inherits.reap());
}

TEST(ChildProcessTest, AfterForkHookAndWorkingDirectory)
{
   test::TempDir dir;
   ProcessOptions options;
   options.workingDir = FilePath(dir.path());
   // The hook runs in the child, so the variable reaches the program without changing the test's
   // own environment.
   options.onAfterFork = [] { ::setenv("SET_AFTER_FORK", "yes", 1); };
   TestableChild child("/bin/sh", {"-c", "pwd; echo $SET_AFTER_FORK"}, options);
   ASSERT_FALSE(child.run());
   EXPECT_EQ(dir.path() + "\nyes\n", child.readUntil("yes\n"));
   EXPECT_EQ(0, child.reap());
}

TEST(ChildProcessTest, ErrorPipeOrRedirection)
{
   for (bool redirect : {false, true})
   {
      ProcessOptions options;
      options.redirectStdErrToStdOut = redirect;
      TestableChild child("/bin/sh", {"-c", "echo out; echo err >&2"}, options);
      ASSERT_FALSE(child.run());
      std::string output = child.readUntil("\x01");
      // Waits for the exit first, so that all error text is in the pipe and its end can be reached
      // when it is read below.
      EXPECT_EQ(0, waitBounded(child.getPid()));
      std::string errors;
      EXPECT_FALSE(child.readStdErr(&errors));
      child.closeDescriptors();
      // When redirected, both lines travel through one pipe and keep the order in which they were
      // written.
      EXPECT_EQ(redirect ? "out\nerr\n" : "out\n", output);
      EXPECT_EQ(redirect ? "" : "err\n", errors);
      // Reaped by hand above; the recorded pid must not be killed again.
      child.reap();
   }
}

TEST(ChildProcessTest, RunsAsAnotherUserWithItsGroups)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root";
   User nobody;
   // Looks the user up by number, since the name and group that belong to it differ between
   // systems.
   ASSERT_FALSE(User::getUserFromUserId(test::kUnprivilegedUserId, nobody));
   for (bool threadSafe : {false, true})
   {
      ProcessOptions options;
      options.threadSafe = threadSafe;
      options.runAsUser = nobody.getUsername();
      TestableChild child("/bin/sh", {"-c", "id -u; id -g; id -G"}, options);
      ASSERT_FALSE(child.run());
      std::string output = child.readUntil("\x01");
      EXPECT_EQ(0, child.reap());
      const std::string id = std::to_string(test::kUnprivilegedUserId);
      const std::string gid = std::to_string(nobody.getGroupId());
      // "id -G" must print the user's own group alone; any group kept from root would appear on
      // the last line.
      EXPECT_EQ(id + "\n" + gid + "\n" + gid + "\n", output) << threadSafe;
   }
}

TEST(ChildProcessTest, FailedUserSwitchNeverRunsTheProgram)
{
   // An unprivileged process cannot become root, so the switch in the child is certain to fail.
   test::runAsUnprivilegedUser([] {
      for (bool threadSafe : {false, true})
      {
         ProcessOptions options;
         options.threadSafe = threadSafe;
         options.runAsUser = "root";
         TestableChild child("/bin/sh", {"-c", "id -u"}, options);
         ASSERT_FALSE(child.run());
         std::string output = child.readUntil("\x01");
         EXPECT_EQ(threadSafe ? 153 : 1, child.reap());
         // Empty output shows that the command was not run under the old user after the failed
         // switch.
         EXPECT_EQ("", output);
      }
   });
}

TEST(ChildProcessTest, PseudoterminalSizeAndInterrupt)
{
   if (!havePseudoterminals())
      GTEST_SKIP() << "no /dev/pts";

   ProcessOptions plain;
   TestableChild pipes("/bin/true", {}, plain);
   // Without a terminal both calls are refused, even before the child is started.
   EXPECT_EQ(ENOTSUP, pipes.ptySetSize(10, 10).getCode());
   EXPECT_EQ(ENOTSUP, pipes.ptyInterrupt().getCode());

   ProcessOptions options;
   // The size is given as columns, then rows, while "stty size" prints rows first, so 100 by 30 is
   // read back as "30 100".
   options.pseudoterminal = Pseudoterminal{100, 30};
   // The trap is set before "ready" is printed, so once that word arrives an interrupt runs the
   // trap instead of killing the shell. The short sleeps matter because the shell runs a trap only
   // between commands.
   TestableChild child(
      "/bin/sh",
      {"-c", "trap 'stty size; exit 7' INT; stty size; echo ready; while :; do sleep 0.05; done"},
      options);
   ASSERT_FALSE(child.run());
   EXPECT_EQ(child.stdinFd(), child.stdoutFd());
   ASSERT_NE(std::string::npos, child.readUntil("ready").find("30 100"));

   // The new size must be in place before the interrupt, because the trap prints the size it
   // finds, here "40 120".
   ASSERT_FALSE(child.ptySetSize(120, 40));
   ASSERT_FALSE(child.ptyInterrupt());
   // The terminal's end after the child is gone reads as the end of output.
   std::string output = child.readUntil("\x01");
   EXPECT_NE(std::string::npos, output.find("40 120"));
   EXPECT_EQ(7, child.reap());
}

TEST(ForkAndRunTest, ResultOfTheFunction)
{
   // A result of 0 means no error and any other result becomes the error code. Death by a signal
   // gives the signal's number, and an unknown user gives ENOENT even though the function would
   // have returned 0.
   EXPECT_FALSE(forkAndRun([] { return 0; }, ""));
   EXPECT_EQ(5, forkAndRun([] { return 5; }, "").getCode());
   EXPECT_EQ(SIGKILL, forkAndRun([] { return ::raise(SIGKILL); }, "").getCode());
   EXPECT_EQ(ENOENT, forkAndRun([] { return 0; }, "no-such-user-here").getCode());
}

TEST(ForkAndRunTest, RunsAsUserOrRoot)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root";
   User nobody;
   ASSERT_FALSE(User::getUserFromUserId(test::kUnprivilegedUserId, nobody));
   // The ids are compared inside the forked child, so the test process stays root and can go on to
   // the privileged call below.
   EXPECT_FALSE(forkAndRun(
      [] {
         return ::getuid() == test::kUnprivilegedUserId && ::geteuid() == test::kUnprivilegedUserId
                   ? 0
                   : 1;
      },
      nobody.getUsername()));
   EXPECT_FALSE(forkAndRunPrivileged([] { return ::geteuid() == 0 ? 0 : 1; }));
}

} // namespace
} // namespace system
} // namespace core
} // namespace tavrind
