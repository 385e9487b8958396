#include <core/system/SyncChildProcess.hpp>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>

#include <shared_core/Error.hpp>

#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>

#include "ChildProcessTestSupport.hpp"

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace system {
namespace {

// Each child is bounded by timeout(1), so a run that failed to close
// standard input or to drain a pipe ends with 124 instead of hanging.
Error runBounded(const std::string& script, const std::string& input, ProcessResult* pResult,
                 const ProcessOptions& options = ProcessOptions())
{
   return runProgram("/usr/bin/timeout", {"20", "/bin/sh", "-c", script}, input, options, pResult);
}

TEST(SyncChildProcessTest, CopiesInputAndClosesStandardInput)
{
   struct Case
   {
      std::string input;
      std::string expected;
   };
   // 1 MiB is many times what a pipe holds: cat answers long before it has
   // read all of it, so the input must go in while the output is read.
   const std::string large = largeInput();
   for (const Case& c : {Case{"abc", "abc"}, Case{"", ""}, Case{large, large}})
   {
      ProcessResult result;
      ASSERT_FALSE(runBounded("cat", c.input, &result));
      EXPECT_TRUE(c.expected == result.stdOut) << result.stdOut.size() << " bytes";
      EXPECT_EQ("", result.stdErr);
      EXPECT_EQ(0, result.exitStatus);
   }
}

TEST(SyncChildProcessTest, ExitStatusOfCodeOrSignal)
{
   struct Case
   {
      std::string script;
      int expected;
   };
   for (const Case& c :
        {Case{"exit 3", 3}, Case{"kill -9 $$", SIGKILL}, Case{"kill -15 $$", SIGTERM}})
   {
      ProcessResult result;
      ASSERT_FALSE(runProgram("/bin/sh", {"-c", c.script}, "", ProcessOptions(), &result));
      EXPECT_EQ(c.expected, result.exitStatus) << c.script;
   }
}

TEST(SyncChildProcessTest, ReadsBothStreamsTogether)
{
   // The error output is larger than a pipe holds and comes before the
   // standard output closes; each string gets exactly its own stream.
   ProcessResult result;
   result.stdOut = "before:";
   ASSERT_FALSE(runBounded("head -c 300000 /dev/zero | tr '\\0' e >&2; echo done", "", &result));
   EXPECT_EQ("before:done\n", result.stdOut);
   EXPECT_EQ(std::string(300000, 'e'), result.stdErr);
   EXPECT_EQ(0, result.exitStatus);
}

TEST(SyncChildProcessTest, RedirectedErrorKeepsWritingOrder)
{
   ProcessOptions options;
   options.redirectStdErrToStdOut = true;
   ProcessResult result;
   ASSERT_FALSE(runBounded("echo a; echo b >&2; echo c", "", &result, options));
   EXPECT_EQ("a\nb\nc\n", result.stdOut);
   EXPECT_EQ("", result.stdErr);
}

TEST(SyncChildProcessTest, PseudoterminalIsRefusedBeforeStart)
{
   ProcessOptions options;
   options.pseudoterminal = Pseudoterminal();
   SyncChildProcess child("/bin/true", {}, options);
   ProcessResult result;
   Error error = child.run("", &result);
   EXPECT_EQ(ENOTSUP, error.getCode());
   EXPECT_EQ("", error.getProperty("description"));
   EXPECT_EQ(-1, child.getPid());
   EXPECT_EQ(-1, result.exitStatus);
}

TEST(SyncChildProcessTest, ProgramFormIgnoresOutputFiles)
{
   test::TempDir dir;
   ProcessOptions options;
   options.stdOutFile = FilePath(dir.file("out"));
   test::ScopedLogCapture capture(log::LogLevel::ERROR);
   ProcessResult result;
   ASSERT_FALSE(runBounded("echo captured", "", &result, options));
   EXPECT_TRUE(capture.contains("stdOutFile/stdErrFile options cannot be used with runProgram"));
   EXPECT_EQ("captured\n", result.stdOut);
   EXPECT_FALSE(FilePath(dir.file("out")).exists());
}

TEST(SyncChildProcessTest, CommandFormRedirectsToQuotedFiles)
{
   test::TempDir dir;
   ProcessOptions options;
   options.stdOutFile = FilePath(dir.file("it's out"));
   options.stdErrFile = FilePath(dir.file("err $HOME"));
   // The redirections follow the command text, so they apply to its last
   // simple command: here the inner shell.
   SyncChildProcess child("sh -c 'echo out; echo err >&2; exit 4'", options);
   ProcessResult result;
   ASSERT_FALSE(child.run("", &result));
   EXPECT_EQ("", result.stdOut);
   EXPECT_EQ("", result.stdErr);
   EXPECT_EQ(4, result.exitStatus);
   EXPECT_EQ("out\n", readFile(dir.file("it's out")));
   EXPECT_EQ("err\n", readFile(dir.file("err $HOME")));
}

TEST(SyncChildProcessTest, WithoutResultTheChildIsStillReaped)
{
   SyncChildProcess child("/usr/bin/timeout", {"20", "/bin/sh", "-c", "cat; echo lost; exit 2"},
                          ProcessOptions());
   ASSERT_FALSE(child.run("input", nullptr));
   EXPECT_EQ(-1, child.getPid());
   EXPECT_EQ(ESRCH, child.terminate().getCode());

   // Nothing recorded any more: no wait picks up another child.
   int status = 0;
   EXPECT_FALSE(child.waitForExit(&status));
   EXPECT_EQ(-1, status);
}

TEST(SyncChildProcessTest, FailedInputWriteTerminatesAndIsReturned)
{
   ::signal(SIGPIPE, SIG_IGN);
   ProcessResult result;
   result.stdOut = "untouched";
   // The child closes its input at once: the write fails outright (EPIPE) or,
   // when part of it got into the pipe first, falls short (EIO).
   Error error = runProgram("/bin/sh", {"-c", "exec 0<&-; exec sleep 20"},
                            std::string(1 << 20, 'z'), ProcessOptions(), &result);
   ::signal(SIGPIPE, SIG_DFL);
   EXPECT_TRUE(error.getCode() == EPIPE || error.getCode() == EIO) << error.getCode();
   EXPECT_EQ("untouched", result.stdOut);
   EXPECT_EQ(SIGTERM, result.exitStatus);
}

} // namespace
} // namespace system
} // namespace core
} // namespace tavrind
