/*
 * Runs real shell commands through AsyncChildProcess and checks which callbacks arrive, in what
 * order and with what data. A test builds the child, hands its callbacks to run, and then calls
 * poll again and again from its own thread until the exit has been noticed. Most tests collect
 * what they see in a Recorder, whose callbacks write straight into it, while others replace single
 * callbacks to slow down, stop or watch the child. Every wait has a deadline, so a child that
 * hangs fails the test instead of blocking it.
 */
#include <core/system/AsyncChildProcess.hpp>

#include <chrono>
#include <csignal>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <shared_core/Error.hpp>

#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>

#include "ChildProcessTestSupport.hpp"

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace system {
namespace {

// Everything the callbacks of one child saw, in order.
struct Recorder
{
   std::vector<std::string> events;
   std::string stdOut;
   std::string stdErr;
   // Starts at a value that none of the tests expects, so an exit callback that never ran cannot
   // pass for a status of 0.
   int exitStatus = -100;
   int checks = 0;
   int checksAfterExit = 0;
   bool exited = false;

   // The callbacks capture this, so the Recorder must stay where it is and outlive the polling.
   // The result is a plain value, and a test may replace single entries before passing it to run.
   ProcessCallbacks callbacks()
   {
      ProcessCallbacks callbacks;
      callbacks.onStarted = [this](ProcessOperations&) { events.push_back("started"); };
      callbacks.onStdout = [this](ProcessOperations&, const std::string& text) { stdOut += text; };
      callbacks.onStderr = [this](ProcessOperations&, const std::string& text) { stdErr += text; };
      callbacks.onExit = [this](int status) {
         events.push_back("exit");
         exitStatus = status;
         exited = true;
      };
      // Calls that come after the exit are counted apart, so a test can show that reporting stops
      // with onExit.
      callbacks.onHasSubprocs = [this](bool, bool) {
         ++checks;
         if (exited)
            ++checksAfterExit;
      };
      return callbacks;
   }
};

// Polls until the child has exited, at most for the timeout; a child still
// running then is killed and reaped.
bool pollToExit(AsyncChildProcess& child, std::chrono::seconds timeout = std::chrono::seconds(20))
{
   const auto deadline = std::chrono::steady_clock::now() + timeout;
   while (!child.exited())
   {
      if (std::chrono::steady_clock::now() > deadline)
      {
         ::kill(child.getPid(), SIGKILL);
         // Takes the killed child's status at once; otherwise it would stay a zombie for the rest
         // of the test run.
         waitBounded(child.getPid());
         return false;
      }
      child.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

TEST(AsyncChildProcessTest, DeliversOutputThenExitOnce)
{
   AsyncChildProcess child("/bin/sh", {"-c", "printf abc; printf err >&2"}, ProcessOptions());
   // Nothing has been looked up before run, so these are the assumed starting answers: an unlisted
   // subprocess, recent output and no directory.
   EXPECT_TRUE(child.hasUnlistedSubprocesses());
   EXPECT_FALSE(child.hasListedSubprocesses());
   EXPECT_TRUE(child.getCwd().isEmpty());
   EXPECT_TRUE(child.hasRecentOutput());

   Recorder recorder;
   ASSERT_FALSE(child.run(recorder.callbacks()));
   child.poll();
   ASSERT_FALSE(recorder.events.empty());
   EXPECT_EQ("started", recorder.events[0]);
   ASSERT_TRUE(pollToExit(child));
   // Comparing the whole vector shows that each event came exactly once as well as in this order.
   // Output is not in the vector, since it goes to the two strings.
   EXPECT_EQ((std::vector<std::string>{"started", "exit"}), recorder.events);
   EXPECT_EQ("abc", recorder.stdOut);
   EXPECT_EQ("err", recorder.stdErr);
   EXPECT_EQ(0, recorder.exitStatus);
   // A wait for pid -1 would mean any child of this process. The child forked next would fall to
   // such a wait, and waitBounded would then answer -1 for it instead of 9.
   EXPECT_EQ(-1, child.getPid());

   // Further polls do nothing, and in particular wait for no other child.
   const pid_t other = ::fork();
   ASSERT_GE(other, 0);
   // _exit leaves without running the exit handlers or flushing the stdio buffers that the fork
   // copied from the test process.
   if (other == 0)
      ::_exit(9);
   // Gives the forked child time to exit, so that it is ready to be reaped when poll runs.
   std::this_thread::sleep_for(std::chrono::milliseconds(20));
   child.poll();
   EXPECT_EQ(9, waitBounded(other));
   EXPECT_EQ(1,
             static_cast<int>(std::count(recorder.events.begin(), recorder.events.end(), "exit")));
   EXPECT_EQ(0, recorder.checksAfterExit);
}

TEST(AsyncChildProcessTest, OutputWrittenJustBeforeExitIsDrained)
{
   AsyncChildProcess child("/bin/sh", {"-c", "printf part1; sleep 0.05; printf part2; exit 4"},
                           ProcessOptions());
   Recorder recorder;
   ProcessCallbacks callbacks = recorder.callbacks();
   std::vector<std::string> pieces;
   // Replaces the Recorder's own handler, so that the borders between deliveries show and not just
   // the joined text.
   callbacks.onStdout = [&pieces](ProcessOperations&, const std::string& text) {
      pieces.push_back(text);
      // The child writes the rest and exits meanwhile, so the poll that
      // delivered this piece is also the one that notices the exit.
      if (pieces.size() == 1)
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
   };
   ASSERT_FALSE(child.run(callbacks));
   ASSERT_TRUE(pollToExit(child));
   // The shell pauses 50 ms between its two writes, so "part1" arrives alone. If the exit were
   // handled without one more read, "part2" would be missing.
   EXPECT_EQ((std::vector<std::string>{"part1", "part2"}), pieces);
   EXPECT_EQ(4, recorder.exitStatus);
}

TEST(AsyncChildProcessTest, FalseContinueTerminatesInThatPoll)
{
   AsyncChildProcess child("/bin/sleep", {"20"}, ProcessOptions());
   Recorder recorder;
   ProcessCallbacks callbacks = recorder.callbacks();
   int asked = 0;
   callbacks.onContinue = [&asked](ProcessOperations&) {
      ++asked;
      return false;
   };
   ASSERT_FALSE(child.run(callbacks));
   child.poll();
   // One poll asks exactly once, and the false answer has to act without a second poll asking
   // again.
   EXPECT_EQ(1, asked);
   ASSERT_TRUE(pollToExit(child));
   // A child ended by a signal reports the signal's number as its status. A sleep that ran its
   // full 20 seconds would have given 0.
   EXPECT_EQ(SIGTERM, recorder.exitStatus);
}

TEST(AsyncChildProcessTest, PseudoterminalOutputComesThroughStdout)
{
   if (!havePseudoterminals())
      GTEST_SKIP() << "no /dev/pts";
   ProcessOptions options;
   options.pseudoterminal = Pseudoterminal{80, 25};
   AsyncChildProcess child("/bin/sh", {"-c", "echo out; echo err >&2"}, options);
   Recorder recorder;
   ASSERT_FALSE(child.run(recorder.callbacks()));
   ASSERT_TRUE(pollToExit(child));
   // Searches for the words instead of comparing everything, because a terminal normally turns
   // each "\n" into "\r\n".
   EXPECT_NE(std::string::npos, recorder.stdOut.find("out"));
   EXPECT_NE(std::string::npos, recorder.stdOut.find("err"));
   // The child's output and error streams are the same terminal, so nothing is left to arrive
   // separately as error output.
   EXPECT_EQ("", recorder.stdErr);
   EXPECT_EQ(0, recorder.exitStatus);
}

TEST(AsyncChildProcessTest, ProgramFormWarnsAboutOutputFiles)
{
   test::TempDir dir;
   ProcessOptions options;
   options.stdOutFile = FilePath(dir.file("out"));
   // The capture has to exist before the child, because the warning is expected from the
   // constructor, ahead of run.
   test::ScopedLogCapture capture(log::LogLevel::WARNING);
   AsyncChildProcess child("/bin/echo", {"hi"}, options);
   EXPECT_TRUE(capture.contains("stdOutFile/stdErrFile options cannot be used with runProgram"));
   Recorder recorder;
   ASSERT_FALSE(child.run(recorder.callbacks()));
   ASSERT_TRUE(pollToExit(child));
   // The text still reaches the callback, so the file option did not divert the output.
   EXPECT_EQ("hi\n", recorder.stdOut);
}

TEST(AsyncChildProcessTest, ReportsSubprocessesAndWorkingDirectory)
{
   test::TempDir dir;
   ProcessOptions options;
   options.reportHasSubprocs = true;
   options.listedSubprocesses = {"sleep"};
   options.trackCwd = true;
   options.workingDir = FilePath(dir.path());
   // Its own group, so terminating it also ends the sleep.
   options.newProcessGroup = true;
   AsyncChildProcess child("/bin/sh", {"-c", "sleep 20 & wait"}, options);

   // Both flags start opposite to the expected result, so only a callback can make the checks
   // below pass.
   bool listed = false;
   bool unlisted = true;
   FilePath cwd;
   ProcessCallbacks callbacks;
   callbacks.onHasSubprocs = [&](bool hasUnlisted, bool hasListed) {
      unlisted = hasUnlisted;
      listed = hasListed;
   };
   callbacks.reportCwd = [&](const FilePath& path) { cwd = path; };
   ASSERT_FALSE(child.run(callbacks));

   // The directory is looked up every 2 seconds, the subprocesses sooner.
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   // Waiting for listed is enough for both flags, since one callback sets them together.
   while ((!listed || cwd.isEmpty()) && std::chrono::steady_clock::now() < deadline)
   {
      child.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   EXPECT_TRUE(listed);
   EXPECT_FALSE(unlisted);
   EXPECT_EQ(dir.path(), cwd.getAbsolutePath());
   EXPECT_FALSE(child.hasUnlistedSubprocesses());
   EXPECT_TRUE(child.hasListedSubprocesses());

   ASSERT_FALSE(child.terminate());
   ASSERT_TRUE(pollToExit(child));
}

// A polled child whose standard output the test takes away, so that the next
// read fails.
class ChildWithBrokenOutput : public AsyncChildProcess
{
public:
   using AsyncChildProcess::AsyncChildProcess;
   // The base class still holds the number of the closed descriptor, so its next read fails with
   // EBADF, provided nothing opened in between has taken the number.
   void breakOutput() { ::close(stdoutFd()); }
};

TEST(AsyncChildProcessTest, ReadErrorGoesToOnErrorOrTerminates)
{
   for (bool withOnError : {true, false})
   {
      ChildWithBrokenOutput child("/bin/sleep", {"20"}, ProcessOptions());
      Recorder recorder;
      ProcessCallbacks callbacks = recorder.callbacks();
      std::vector<int> errors;
      if (withOnError)
         callbacks.onError = [&errors](ProcessOperations&, const Error& error) {
            errors.push_back(error.getCode());
         };
      ASSERT_FALSE(child.run(callbacks));
      // A poll with working output comes first, so the failure hits a child that is already being
      // polled normally.
      child.poll();
      child.breakOutput();
      test::ScopedLogCapture capture(log::LogLevel::ERROR);
      child.poll();
      if (withOnError)
      {
         // With a handler the error is only handed over and the child keeps running, so the test
         // has to end it.
         ASSERT_FALSE(errors.empty());
         EXPECT_EQ(EBADF, errors[0]);
         EXPECT_FALSE(child.exited());
         EXPECT_FALSE(child.terminate());
      }
      else
      {
         // Without a handler the error is logged. This branch sends no signal itself, so the
         // SIGTERM status checked below comes from the poll.
         EXPECT_FALSE(capture.lines().empty());
      }
      ASSERT_TRUE(pollToExit(child));
      EXPECT_EQ(SIGTERM, recorder.exitStatus) << withOnError;
   }
}

} // namespace
} // namespace system
} // namespace core
} // namespace tavrind
