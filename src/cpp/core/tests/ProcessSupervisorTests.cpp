/*
 * Tests ProcessSupervisor, which starts children and collects their output and exit through
 * callbacks, and the synchronous runCommand. The supervisor makes progress only when poll() is
 * called, directly or from wait(), so a test starts its children, waits, and then checks what the
 * callbacks stored. wait() takes a polling interval and a limit and answers whether all children
 * have ended. The limits of 20 seconds are there to stop a hang, not to measure speed.
 */
#include <core/system/ProcessSupervisor.hpp>

#include <chrono>
#include <csignal>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/Error.hpp>

#include "ChildProcessTestSupport.hpp"

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace system {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::not_a_date_time;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

TEST(ProcessSupervisorTest, WithoutChildrenNothingIsPolledOrAwaited)
{
   ProcessSupervisor supervisor;
   EXPECT_FALSE(supervisor.hasChildren());
   EXPECT_FALSE(supervisor.hasBusyChildren());
   EXPECT_FALSE(supervisor.poll());
   // Returns at once rather than after a polling interval of a minute: a
   // margin that no load uses up.
   const auto before = std::chrono::steady_clock::now();
   // not_a_date_time as the second argument stands for no limit, so a return of false cannot come
   // from a deadline.
   EXPECT_TRUE(supervisor.wait(seconds(60), not_a_date_time));
   EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
}

TEST(ProcessSupervisorTest, FailedStartIsReturnedAndNotKept)
{
   ProcessSupervisor supervisor;
   ProcessOptions options;
   // This combination with a pseudoterminal is refused with ENOTSUP, which gives a failure at the
   // start without depending on the program.
   options.threadSafe = true;
   options.pseudoterminal = Pseudoterminal();
   EXPECT_EQ(ENOTSUP,
             supervisor.runProgram("/bin/true", {}, options, ProcessCallbacks()).getCode());
   EXPECT_FALSE(supervisor.hasChildren());
}

TEST(ProcessSupervisorTest, CollectsResultsOfSeveralChildren)
{
   ProcessSupervisor supervisor;
   // Sized in advance, because the callbacks assign by index.
   std::vector<ProcessResult> results(3);
   std::vector<int> completed;
   // index is captured by value, since it is gone once collect returns. The vectors are captured
   // by reference and must outlive the wait below.
   auto collect = [&](int index) {
      return [&, index](const ProcessResult& result) {
         results[index] = result;
         completed.push_back(index);
      };
   };
   ASSERT_FALSE(
      supervisor.runCommand("cat; echo err >&2; exit 3", "typed in", ProcessOptions(), collect(0)));
   // Without input, standard input is neither written nor closed.
   ASSERT_FALSE(supervisor.runCommand("echo no input", ProcessOptions(), collect(1)));
   ASSERT_FALSE(supervisor.runProgram("/bin/echo", {"a", "b"}, "", ProcessOptions(), collect(2)));
   EXPECT_TRUE(supervisor.hasChildren());
   EXPECT_TRUE(supervisor.hasBusyChildren());

   EXPECT_TRUE(supervisor.wait(milliseconds(1), seconds(20)));
   EXPECT_FALSE(supervisor.hasChildren());
   // One callback for each child. The order is left unchecked because the children may end in any
   // order.
   ASSERT_EQ(3u, completed.size());
   EXPECT_EQ("typed in", results[0].stdOut);
   EXPECT_EQ("err\n", results[0].stdErr);
   EXPECT_EQ(3, results[0].exitStatus);
   EXPECT_EQ("no input\n", results[1].stdOut);
   EXPECT_EQ("a b\n", results[2].stdOut);
   EXPECT_EQ(0, results[2].exitStatus);
}

TEST(ProcessSupervisorTest, InputLargerThanAPipeIsWrittenWhileTheOutputIsRead)
{
   // cat answers long before it has read 1 MiB; a poll that wrote all of the
   // input before reading would wait for ever on both full pipes.
   ProcessSupervisor supervisor;
   const std::string input = largeInput();
   ProcessResult result;
   bool completed = false;
   // timeout ends cat after 20 seconds, so that a stalled exchange does not leave it behind.
   ASSERT_FALSE(supervisor.runProgram("/usr/bin/timeout", {"20", "cat"}, input, ProcessOptions(),
                                      [&](const ProcessResult& collected) {
                                         result = collected;
                                         completed = true;
                                      }));
   EXPECT_TRUE(supervisor.wait(milliseconds(1), seconds(20)));
   ASSERT_TRUE(completed);
   // Compared inside EXPECT_TRUE so that a failure prints a size instead of both long strings.
   EXPECT_TRUE(input == result.stdOut) << result.stdOut.size() << " bytes";
   EXPECT_EQ(0, result.exitStatus);
}

TEST(ProcessSupervisorTest, ChildLeavesWithThePollThatSeesItExit)
{
   ProcessSupervisor supervisor;
   bool nestedPollAnswer = false;
   bool listedWhenExited = false;
   ProcessCallbacks callbacks;
   callbacks.onStdout = [&](ProcessOperations&, const std::string&) {
      // Polls again from inside a callback of the poll in progress. The answer has to be true, as
      // the child is still listed.
      nestedPollAnswer = supervisor.poll();
   };
   // The child is removed only after onExit has run, so the callback still finds it in the
   // supervisor.
   callbacks.onExit = [&](int) { listedWhenExited = supervisor.hasChildren(); };
   ASSERT_FALSE(supervisor.runProgram("/bin/echo", {"x"}, ProcessOptions(), callbacks));
   EXPECT_TRUE(supervisor.wait(milliseconds(1), seconds(20)));
   EXPECT_TRUE(nestedPollAnswer);
   EXPECT_TRUE(listedWhenExited);
   EXPECT_FALSE(supervisor.hasChildren());
}

TEST(ProcessSupervisorTest, DeadlineAndTerminateAll)
{
   ProcessSupervisor supervisor;
   int exitStatus = 0;
   ASSERT_FALSE(
      supervisor.runProgram("/bin/sleep", {"20"}, "", ProcessOptions(),
                            [&](const ProcessResult& result) { exitStatus = result.exitStatus; }));
   // One poll, one sleep of the interval, then the deadline has passed.
   const auto before = std::chrono::steady_clock::now();
   // The interval of 50 ms exceeds the limit of 1 ms. The lower bound below shows that the sleep
   // is not cut short to the limit; 45 rather than 50 leaves some tolerance.
   EXPECT_FALSE(supervisor.wait(milliseconds(50), milliseconds(1)));
   EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(45));
   EXPECT_TRUE(supervisor.hasChildren());

   // Only sends the signal. The children remain listed until a later poll sees them exit, hence
   // the second wait.
   supervisor.terminateAll();
   EXPECT_TRUE(supervisor.wait(milliseconds(1), seconds(20)));
   // For a child ended by a signal, the exit status is the signal's number.
   EXPECT_EQ(SIGTERM, exitStatus);
}

TEST(RunCommandTest, RunsThroughTheShellSynchronously)
{
   ProcessResult result;
   // The result is complete when the call returns, without any polling by the caller.
   ASSERT_FALSE(
      runCommand("read line; echo \"got $line\"; exit 2", "abc\n", ProcessOptions(), &result));
   EXPECT_EQ("got abc\n", result.stdOut);
   EXPECT_EQ(2, result.exitStatus);

   ProcessResult noInput;
   // "end" is printed only after cat has finished, so cat must have met the end of its input
   // instead of waiting for more.
   ASSERT_FALSE(runCommand("cat; echo end", ProcessOptions(), &noInput));
   EXPECT_EQ("end\n", noInput.stdOut);
}

} // namespace
} // namespace system
} // namespace core
} // namespace tavrind
