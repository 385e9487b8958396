/*
 * Checks signal dispositions, signal sending, child reaping and SignalBlocker by asking the kernel
 * for the resulting state. Dispositions belong to the whole process and masks to a thread, so
 * every test works inside test::runInChild and leaves the test program's own signals as they were.
 * handlerOf() and isBlocked() read the state back without going through the code under test, and
 * recordSignal() leaves its number in s_lastHandledSignal for a test to look at.
 */
#include <core/system/PosixSystem.hpp>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/Error.hpp>
#include <test_support/ForkedChild.hpp>
#include <test_support/Latch.hpp>

namespace tavrind {
namespace core {
namespace system {
namespace {

struct SignalCase
{
   SignalType type;
   int number;
};

const SignalCase kSignals[] = {{SigInt, SIGINT},   {SigHup, SIGHUP},   {SigAbrt, SIGABRT},
                               {SigSegv, SIGSEGV}, {SigIll, SIGILL},   {SigUsr1, SIGUSR1},
                               {SigUsr2, SIGUSR2}, {SigPipe, SIGPIPE}, {SigChld, SIGCHLD},
                               {SigTerm, SIGTERM}};

const SignalType kInvalidSignals[] = {static_cast<SignalType>(10), static_cast<SignalType>(99),
                                      static_cast<SignalType>(-1)};

// With a null new action sigaction only reports the current one. The result is a pointer to a
// function taking an int, which can be compared with SIG_IGN, SIG_DFL or recordSignal.
void (*handlerOf(int number))(int)
{
   struct sigaction action;
   ::sigaction(number, nullptr, &action);
   return action.sa_handler;
}

// With a null set pthread_sigmask ignores its first argument and only reads the calling thread's
// mask, so the answer holds for the thread that asks.
bool isBlocked(int number)
{
   sigset_t mask;
   ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
   return ::sigismember(&mask, number) == 1;
}

// Atomic because a signal handler writes it while ordinary code reads it.
std::atomic<int> s_lastHandledSignal(0);

void recordSignal(int number)
{
   s_lastHandledSignal = number;
}

TEST(PosixSignalsTest, EveryTypeReachesItsSignalNumber)
{
   test::runInChild([] {
      for (const SignalCase& c : kSignals)
      {
         // Ignore, default and handler are set in turn, so each step has to change what the one
         // before left. The last leaves recordSignal installed, which the send after the loop
         // relies on.
         ASSERT_FALSE(ignoreSignal(c.type)) << c.number;
         EXPECT_EQ(SIG_IGN, handlerOf(c.number)) << c.number;

         ASSERT_FALSE(useDefaultSignalHandler(c.type)) << c.number;
         EXPECT_EQ(SIG_DFL, handlerOf(c.number)) << c.number;

         ASSERT_FALSE(handleSignal(c.type, recordSignal)) << c.number;
         EXPECT_EQ(&recordSignal, handlerOf(c.number)) << c.number;
      }

      s_lastHandledSignal = 0;
      EXPECT_EQ(0, sendSignalToSelf(SigUsr2));
      // The check follows at once, so the handler has to have run by the time the send returns.
      EXPECT_EQ(SIGUSR2, s_lastHandledSignal.load());
   });
}

TEST(PosixSignalsTest, InvalidTypesFailWithEinvalAndChangeNothing)
{
   test::runInChild([] {
      // Differs from the default disposition, so an invalid type that reset or replaced the
      // handler of SIGUSR1 would show at the end.
      ASSERT_FALSE(ignoreSignal(SigUsr1));
      for (SignalType type : kInvalidSignals)
      {
         EXPECT_EQ(EINVAL, ignoreSignal(type).getCode());
         EXPECT_EQ(EINVAL, handleSignal(type, recordSignal).getCode());
         EXPECT_EQ(EINVAL, useDefaultSignalHandler(type).getCode());
         EXPECT_EQ(-1, sendSignalToSelf(type));

         SignalBlocker blocker;
         EXPECT_EQ(EINVAL, blocker.block(type).getCode());
      }
      EXPECT_EQ(SIG_IGN, handlerOf(SIGUSR1));
   });
}

TEST(PosixSignalsTest, ExitedChildrenDoNotLingerAfterIgnoreChildExits)
{
   test::runInChild([] {
      ASSERT_FALSE(ignoreChildExits());
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0)
         ::_exit(0);

      // With SA_NOCLDWAIT the wait blocks until the child is gone, then finds
      // no child to report.
      int status;
      EXPECT_EQ(-1, ::waitpid(child, &status, 0));
      EXPECT_EQ(ECHILD, errno);
   });
}

TEST(PosixSignalsTest, OneSigchldDeliveryReapsEveryExitedChild)
{
#ifdef __SANITIZE_THREAD__
   // The thread sanitizer does not run signal handlers in a child forked
   // while other threads ran (the HTTP tests' detached look-up threads); the
   // other builds check this.
   GTEST_SKIP() << "signal handlers do not run in a forked child under the thread sanitizer";
#endif
   test::runInChild([] {
      ASSERT_FALSE(reapChildren());

      // Hold SIGCHLD back until every child has exited, so that all of them
      // are reaped by the one delivery that follows.
      sigset_t chld;
      ::sigemptyset(&chld);
      ::sigaddset(&chld, SIGCHLD);
      ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &chld, nullptr));

      std::vector<pid_t> children;
      for (int i = 0; i < 4; ++i)
      {
         pid_t child = ::fork();
         ASSERT_GE(child, 0);
         if (child == 0)
            ::_exit(0);
         children.push_back(child);
      }
      for (pid_t child : children)
      {
         siginfo_t info;
         // WNOWAIT waits for the exit but leaves the child to be reaped; without it this loop
         // would do the reaping itself and the test would prove nothing.
         ASSERT_EQ(0, ::waitid(P_PID, child, &info, WEXITED | WNOWAIT));
      }

      // Pending SIGCHLDs do not queue, so the four exits arrive as one signal and the handler has
      // to go on reaping until none is left.
      ASSERT_EQ(0, ::pthread_sigmask(SIG_UNBLOCK, &chld, nullptr));

      int status;
      // With WNOHANG a living child would give 0; -1 with ECHILD means there are no children at
      // all, running or exited.
      EXPECT_EQ(-1, ::waitpid(-1, &status, WNOHANG));
      EXPECT_EQ(ECHILD, errno);
   });
}

TEST(PosixSignalsTest, ClearSignalMaskUnblocksEverything)
{
   test::runInChild([] {
      sigset_t all;
      ::sigfillset(&all);
      // SIGKILL and SIGSTOP cannot be blocked; the system leaves them out without an error.
      ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &all, nullptr));
      ASSERT_FALSE(clearSignalMask());

      sigset_t mask;
      ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      for (int number = 1; number < SIGRTMIN; ++number)
         EXPECT_FALSE(::sigismember(&mask, number)) << number;
   });
}

TEST(PosixSignalsTest, TerminalSignalsAreIgnored)
{
   test::runInChild([] {
      ASSERT_FALSE(ignoreTerminalSignals());
      for (int number : {SIGHUP, SIGTSTP, SIGTTOU, SIGTTIN})
         EXPECT_EQ(SIG_IGN, handlerOf(number)) << number;
   });
}

TEST(PosixSignalsTest, BlockerBlocksForItsLifetimeInItsOwnThreadOnly)
{
   test::runInChild([] {
      // Something that was blocked before must stay blocked afterwards.
      sigset_t usr2;
      ::sigemptyset(&usr2);
      ::sigaddset(&usr2, SIGUSR2);
      ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &usr2, nullptr));

      test::Latch blockedLatch(1);
      test::Latch checkedLatch(1);
      // Starts as true so that only a look by the other thread can clear it.
      bool otherThreadSawTerm = true;
      // Started before the block because a new thread inherits its creator's mask; started later
      // it would see SIGTERM blocked for that reason alone. The two latches make it look while
      // blocker is still alive.
      std::thread other([&] {
         blockedLatch.waitFor();
         otherThreadSawTerm = isBlocked(SIGTERM);
         checkedLatch.countDown();
      });

      {
         SignalBlocker blocker;
         ASSERT_FALSE(blocker.block(SigTerm));
         EXPECT_TRUE(isBlocked(SIGTERM));
         blockedLatch.countDown();
         EXPECT_TRUE(checkedLatch.waitFor());
      }
      other.join();

      EXPECT_FALSE(otherThreadSawTerm);
      EXPECT_FALSE(isBlocked(SIGTERM));
      EXPECT_TRUE(isBlocked(SIGUSR2));
   });
}

TEST(PosixSignalsTest, BlockerUsedTwiceUnblocksBothOnDestruction)
{
   test::runInChild([] {
      {
         SignalBlocker blocker;
         ASSERT_FALSE(blocker.block(SigTerm));
         // The mask to restore is the one from before the first call. Were it saved again here, it
         // would already contain SIGTERM, and destruction would leave that signal blocked.
         ASSERT_FALSE(blocker.block(SigUsr1));
         EXPECT_TRUE(isBlocked(SIGTERM));
         EXPECT_TRUE(isBlocked(SIGUSR1));
      }
      EXPECT_FALSE(isBlocked(SIGTERM));
      EXPECT_FALSE(isBlocked(SIGUSR1));

      {
         SignalBlocker blocker;
         ASSERT_FALSE(blocker.blockAll());
         EXPECT_TRUE(isBlocked(SIGINT));
         EXPECT_TRUE(isBlocked(SIGCHLD));
      }
      EXPECT_FALSE(isBlocked(SIGINT));
      EXPECT_FALSE(isBlocked(SIGCHLD));
   });
}

TEST(PosixSignalsTest, BlockerThatBlockedNothingRestoresNothing)
{
   test::runInChild([] {
      sigset_t usr1;
      ::sigemptyset(&usr1);
      ::sigaddset(&usr1, SIGUSR1);
      {
         SignalBlocker unused;
         SignalBlocker failed;
         ASSERT_TRUE(failed.block(static_cast<SignalType>(10)));
         // Had either saved a mask, destroying it would undo this block.
         ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr));
      }
      EXPECT_TRUE(isBlocked(SIGUSR1));
   });
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace tavrind
