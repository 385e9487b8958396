/*
 * Tests the asynchronous child process against real shell commands, with callbacks arriving on two
 * context threads. Each test starts a child with recording callbacks, then waits on a latch that
 * the exit callback releases, or polls the recorded output when it must act while the child is
 * alive. A mutex guards what the callbacks store. The waits are bounded, so a child that hangs
 * fails the test instead of blocking it for good.
 */
#include <core/system/AsioAsyncChildProcess.hpp>

#include <csignal>
#include <mutex>
#include <thread>

#include <sys/wait.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <shared_core/Error.hpp>

#include <test_support/Latch.hpp>

#include "ChildProcessTestSupport.hpp"

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace system {
namespace {

using boost::posix_time::milliseconds;

// An io context run by two threads for the test's lifetime.
class AsioAsyncChildProcessTest : public ::testing::Test
{
protected:
   // The work guard keeps run() from returning while no handler is pending. The threads start in
   // the body, after the members their handlers use have been constructed.
   AsioAsyncChildProcessTest() : work_(boost::asio::make_work_guard(context_))
   {
      for (int i = 0; i < 2; ++i)
         threads_.emplace_back([this] { context_.run(); });
   }

   ~AsioAsyncChildProcessTest() override
   {
      // The threads must be joined here, before the members their handlers use are destroyed.
      work_.reset();
      context_.stop();
      for (std::thread& thread : threads_)
         thread.join();
   }

   // The context's threads run while children are forked: a child may only
   // make async-signal-safe calls before exec.
   static ProcessOptions options()
   {
      ProcessOptions options;
      options.threadSafe = true;
      return options;
   }

   // Callbacks that record output, errors and the exit; exited counts down
   // once onExit ran.
   ProcessCallbacks record()
   {
      ProcessCallbacks callbacks;
      callbacks.onStdout = [this](ProcessOperations&, const std::string& text) {
         std::lock_guard<std::mutex> lock(mutex_);
         stdOut_ += text;
      };
      callbacks.onStderr = [this](ProcessOperations&, const std::string& text) {
         std::lock_guard<std::mutex> lock(mutex_);
         stdErr_ += text;
      };
      callbacks.onError = [this](ProcessOperations&, const Error& error) {
         std::lock_guard<std::mutex> lock(mutex_);
         errors_.push_back(error);
      };
      callbacks.onExit = [this](int status) {
         {
            // The inner block releases the mutex before the latch is counted down, so a woken test
            // can take it at once and finds the status already stored.
            std::lock_guard<std::mutex> lock(mutex_);
            exitStatus_ = status;
         }
         exited_.countDown();
      };
      return callbacks;
   }

   // Returns a copy made under the lock, since a callback may append while the test is looking at
   // it.
   std::string stdOut()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return stdOut_;
   }

   boost::asio::io_context context_;
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
   std::vector<std::thread> threads_;
   std::mutex mutex_;
   std::string stdOut_;
   std::string stdErr_;
   std::vector<Error> errors_;
   // Differs from the statuses the tests expect (0, SIGTERM and -1), so a callback that never ran
   // cannot pass for one of them.
   int exitStatus_ = -100;
   test::Latch exited_{1};
};

TEST_F(AsioAsyncChildProcessTest, DeliversOutputAndPostsExit)
{
   auto child =
      boost::make_shared<AsioAsyncChildProcess>(context_, "printf abc; printf err >&2", options());
   EXPECT_TRUE(child->getCwd().isEmpty());
   EXPECT_FALSE(child->hasRecentOutput());
   // An Error converts to true when it holds a failure, so ASSERT_FALSE means the start succeeded.
   ASSERT_FALSE(child->run(record()));
   ASSERT_TRUE(exited_.waitFor(std::chrono::seconds(20)));
   EXPECT_TRUE(child->exited());
   std::lock_guard<std::mutex> lock(mutex_);
   EXPECT_EQ("abc", stdOut_);
   EXPECT_EQ("err", stdErr_);
   EXPECT_EQ(0, exitStatus_);
   EXPECT_TRUE(errors_.empty());
}

TEST_F(AsioAsyncChildProcessTest, QueuedWritesArriveInOrderThenInputCloses)
{
   auto child = boost::make_shared<AsioAsyncChildProcess>(context_, "/bin/cat",
                                                          std::vector<std::string>{}, options());
   ASSERT_FALSE(child->run(record()));
   child->asyncWriteToStdin("abc", false);
   child->asyncWriteToStdin("def", false);
   // cat ends only when its input does, so the exit awaited below also proves that this empty
   // write closed the pipe after the earlier text.
   child->asyncWriteToStdin("", true);
   ASSERT_TRUE(exited_.waitFor(std::chrono::seconds(20)));
   EXPECT_EQ("abcdef", stdOut());
   EXPECT_EQ(0, exitStatus_);

   // Dropped without error once the child has gone.
   child->asyncWriteToStdin("late", true);
   EXPECT_FALSE(child->terminate());
}

// The shell closes both output streams and then turns into sleep, so the streams end while the
// process lives on. After 200 ms this is reported as eof and the child is terminated.
TEST_F(AsioAsyncChildProcessTest, StreamsClosedButRunningIsReportedAndTerminated)
{
   auto child = boost::make_shared<AsioAsyncChildProcess>(context_, "exec >&- 2>&-; exec sleep 20",
                                                          options());
   child->setExitTimeouts(milliseconds(200), milliseconds(5000));
   ASSERT_FALSE(child->run(record()));
   ASSERT_TRUE(exited_.waitFor(std::chrono::seconds(20)));
   std::lock_guard<std::mutex> lock(mutex_);
   // A child ended by a signal reports the signal number. Had sleep run its full time, the status
   // would have been 0.
   EXPECT_EQ(SIGTERM, exitStatus_);
   ASSERT_FALSE(errors_.empty());
   EXPECT_EQ(boost::asio::error::eof, errors_[0].getCode());
}

TEST_F(AsioAsyncChildProcessTest, ChildIgnoringTerminateIsGivenUpKilledAndReaped)
{
   // An ignored signal stays ignored across exec, so sleep disregards SIGTERM as well. "ready" is
   // printed after the trap is set, and waiting for it keeps terminate from arriving too early.
   auto child = boost::make_shared<AsioAsyncChildProcess>(
      context_, "trap '' TERM; echo ready; exec sleep 20", options());
   // Here the second timeout is the short one: 200 ms after terminate the child is given up on.
   child->setExitTimeouts(milliseconds(5000), milliseconds(200));
   ASSERT_FALSE(child->run(record()));
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   while (stdOut().find("ready") == std::string::npos &&
          std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
   // Taken while the child is still running, for the check after its exit.
   const pid_t pid = child->getPid();

   ASSERT_FALSE(child->terminate());
   ASSERT_TRUE(exited_.waitFor(std::chrono::seconds(20)));
   EXPECT_TRUE(child->exited());
   // The child was given up on, so -1 is reported in place of a real status.
   EXPECT_EQ(-1, exitStatus_);
   // Reaped: no such process, not even a zombie.
   EXPECT_EQ(-1, ::kill(pid, 0));
   EXPECT_EQ(ESRCH, errno);
}

TEST_F(AsioAsyncChildProcessTest, DestroyedOwnerIsNotReachedByHandlers)
{
   // Declared outside the block because the child object is gone when the pid is needed.
   pid_t pid = -1;
   {
      // The shell blocks in read until its input ends, so it is certain to be alive when the
      // object is destroyed.
      auto child = boost::make_shared<AsioAsyncChildProcess>(
         context_, "echo ready; read line; echo after", options());
      ASSERT_FALSE(child->run(record()));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (stdOut().find("ready") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline)
         std::this_thread::sleep_for(std::chrono::milliseconds(2));
      pid = child->getPid();
   }
   // The object's descriptors went with it: the child's input ends, and its
   // last write meets a closed pipe. Nothing of the object is left to see the
   // exit, so the child is still this test's to reap.
   const int status = waitBounded(pid);
   EXPECT_NE(-1, status);
   EXPECT_NE(-2, status);
   EXPECT_EQ(std::string::npos, stdOut().find("after"));
   // The short wait gives a stray exit callback time to show up; the latch must stay closed.
   EXPECT_FALSE(exited_.waitFor(std::chrono::milliseconds(100)));
}

} // namespace
} // namespace system
} // namespace core
} // namespace tavrind
