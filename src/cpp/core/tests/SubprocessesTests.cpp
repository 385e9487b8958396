/*
 * Checks the lookup of a process's working directory and children, each through two functions, one
 * of which runs lsof or pgrep. The first test compares both ways on a real child and grandchild,
 * and the second asks about a pid that does not exist. The last one puts scripts in place of the
 * tools, to fix how their output and exit codes are read.
 */
#include <core/system/Subprocesses.hpp>

#include <fstream>
#include <thread>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <core/system/Environment.hpp>

#include <test_support/ForkedChild.hpp>
#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/TestChild.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace system {
namespace {

// A child in the directory that starts a grandchild named "my prog" and
// reports the grandchild's pid once it has its name.
void inDirectoryWithNamedChild(const std::string& directory, int fd)
{
   if (::chdir(directory.c_str()) != 0)
      test::report(fd, -1);
   // The grandchild writes to this pipe after setting its name. Without the wait its pid could be
   // reported while it still has the name it inherited.
   int ready[2];
   if (::pipe(ready) != 0)
      test::report(fd, -1);
   const pid_t grandchild = ::fork();
   // The death signal ends the grandchild together with its parent, so it does not outlive the
   // test.
   if (grandchild == 0)
   {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::prctl(PR_SET_NAME, "my prog");
      char byte = 1;
      ssize_t ignored = ::write(ready[1], &byte, 1);
      (void)ignored;
      for (;;)
         ::pause();
   }
   char byte;
   ssize_t ignored = ::read(ready[0], &byte, 1);
   (void)ignored;
   test::report(fd, grandchild);
}

// Puts a fake tool, a shell script with the given body, first on PATH.
void fakeTool(const test::TempDir& dir, const std::string& name, const std::string& body)
{
   const std::string path = dir.file(name);
   std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
   ::chmod(path.c_str(), 0755);
   // Changes PATH for the whole process, so the test that uses this runs inside runInChild.
   setenv("PATH", dir.path() + ":" + getenv("PATH"));
}

TEST(SubprocessesTest, WorkingDirectoryAndChildrenOfNamedChild)
{
   test::TempDir dir;
   const std::string directory = dir.path();
   test::TestChild child([directory](int fd) { inDirectoryWithNamedChild(directory, fd); });
   const int grandchild = child.read();
   ASSERT_GT(grandchild, 0);

   EXPECT_EQ(directory, currentWorkingDir(child.pid()).getAbsolutePath());
   EXPECT_EQ(directory, currentWorkingDirViaLsof(child.pid()).getAbsolutePath());

   for (const auto& found : {getSubprocesses(child.pid()), getSubprocessesViaPgrep(child.pid())})
   {
      ASSERT_EQ(1u, found.size());
      EXPECT_EQ(grandchild, found[0].pid);
      EXPECT_EQ("my prog", found[0].exe);
   }
}

TEST(SubprocessesTest, ProcessThatDoesNotRunGivesEmptyAnswers)
{
   // The largest 32-bit int, far above the highest pid Linux gives out.
   const PidType missing = 2147483647;
   EXPECT_TRUE(currentWorkingDir(missing).isEmpty());
   EXPECT_TRUE(currentWorkingDirViaLsof(missing).isEmpty());
   EXPECT_TRUE(getSubprocesses(missing).empty());
   EXPECT_TRUE(getSubprocessesViaPgrep(missing).empty());
}

TEST(SubprocessesTest, ToolOutputIsParsed)
{
   EXPECT_TRUE(test::runInChild([] {
      test::TempDir dir;
      struct Case
      {
         std::string output;
         std::string expected;
      };
      // The path is the line that starts with "n", with or without a final line feed. In the last
      // row a path is printed, but the exit code of 1 makes the answer empty.
      const Case cases[] = {
         {"printf 'p1234\\nfcwd\\nn/home/u\\n'", "/home/u"},
         {"printf 'p1234\\nfcwd\\nn/home/last'", "/home/last"},
         {"printf 'p1234\\nfcwd\\n'", ""},
         {"printf 'p1234\\nn/home/u\\n'; exit 1", ""},
      };
      for (const Case& c : cases)
      {
         // The script compares its arguments with the expected ones and exits with 9 on a
         // difference, so a changed command line fails too.
         fakeTool(dir, "lsof", "[ \"$*\" = '-a -p 1234 -d cwd -Fn' ] || exit 9\n" + c.output);
         EXPECT_EQ(c.expected, currentWorkingDirViaLsof(1234).getAbsolutePath()) << c.output;
      }

      // Only "onlyname" is logged as unrecognized; the empty line and the one of spaces are
      // skipped silently. The name is everything after the spaces behind the pid, so "two words"
      // stays whole.
      fakeTool(dir, "pgrep",
               "[ \"$*\" = '-P 1234 -l' ] || exit 9\n"
               "printf '12 sh\\nonlyname\\n\\n   \\n34   two words\\n56 last'");
      test::ScopedLogCapture capture(log::LogLevel::ERROR);
      std::vector<SubprocInfo> found = getSubprocessesViaPgrep(1234);
      ASSERT_EQ(3u, found.size());
      EXPECT_EQ(12, found[0].pid);
      EXPECT_EQ("sh", found[0].exe);
      EXPECT_EQ(34, found[1].pid);
      EXPECT_EQ("two words", found[1].exe);
      EXPECT_EQ(56, found[2].pid);
      EXPECT_EQ("last", found[2].exe);
      ASSERT_EQ(1u, capture.lines().size());
      EXPECT_TRUE(capture.contains("Unrecognized output from pgrep -l: 'onlyname'"));

      // A usable line does not count when the tool exits with 1.
      fakeTool(dir, "pgrep", "echo '12 sh'; exit 1");
      EXPECT_TRUE(getSubprocessesViaPgrep(1234).empty());
   }));
}

} // namespace
} // namespace system
} // namespace core
} // namespace tavrind
