/*
 * Covers the FilePath functions that read or change the working directory, the "~" alias, and the
 * two scope guards. The working directory and HOME belong to the whole process, so the tests that
 * change them do so inside runInChild and leave the test runner where it was. Temporary
 * directories are made in the parent before the child starts, and the child checks its position
 * with getcwd instead of asking FilePath.
 */
#include <shared_core/FilePath.hpp>

#include <gtest/gtest.h>

#include "FilePathTestHelpers.hpp"

#include <test_support/ForkedChild.hpp>
#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>

namespace tavrind {
namespace core {
namespace {

using namespace test_helpers;

TEST(FilePathWorkingDirectoryTest, HomeAliases)
{
   const FilePath home("/home/u");
   test::runInChild([&] {
      // Fixes the base for relative texts, so that "x" has to become "/x". Only "~" alone or
      // followed by a slash is an alias: "~u2/x" is taken as an ordinary relative name. An empty
      // text means the home directory.
      ASSERT_EQ(0, ::chdir("/"));
      const struct
      {
         const char* path;
         const char* resolved;
      } cases[] = {
         {"", "/home/u"},  {"~", "/home/u"}, {"~/x", "/home/u/x"},
         {"/etc", "/etc"}, {"x", "/x"},      {"~u2/x", "/~u2/x"},
      };
      for (const auto& c : cases)
         EXPECT_EQ(c.resolved, FilePath::resolveHomeAlias(c.path, home).getAbsolutePath())
            << "'" << c.path << "'";
   });

   // The alias replaces whole components, so "/home/uv" is not shortened for the home "/home/u". A
   // trailing slash on the home makes no difference, and an empty home yields no alias.
   EXPECT_EQ("~", FilePath::createHomeAlias(FilePath("/home/u"), home));
   EXPECT_EQ("~/x/y", FilePath::createHomeAlias(FilePath("/home/u/x/y"), home));
   EXPECT_EQ("~/x", FilePath::createHomeAlias(FilePath("/home/u/x"), FilePath("/home/u/")));
   EXPECT_EQ("/etc", FilePath::createHomeAlias(FilePath("/etc"), home));
   EXPECT_EQ("/home/uv", FilePath::createHomeAlias(FilePath("/home/uv"), home));
   EXPECT_EQ("/etc", FilePath::createHomeAlias(FilePath("/etc"), FilePath()));
}

TEST(FilePathWorkingDirectoryTest, MakeCurrentPathCreatesOnRequest)
{
   test::TempDir dir;
   test::runInChild([&] {
      // Neither "new" nor "new/sub" exists yet, so the call has to create both levels before
      // entering.
      EXPECT_FALSE(FilePath(dir.file("new/sub")).makeCurrentPath(true));
      EXPECT_EQ(dir.file("new/sub"), workingDirectory());

      expectPathError(FilePath(dir.file("missing")).makeCurrentPath(false), ENOENT,
                      dir.file("missing"), "");
      EXPECT_FALSE(FilePath::makeCurrentPath(dir.path()));
      EXPECT_EQ(dir.path(), workingDirectory());
   });
}

TEST(FilePathWorkingDirectoryTest, SafeCurrentPathRecoversFromARemovedDirectory)
{
   test::TempDir dir;
   ASSERT_EQ(0, ::mkdir(dir.file("revert").c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(dir.file("home").c_str(), 0755));

   test::runInChild([&] {
      test::ScopedLogCapture capture;
      // While the working directory exists, it is returned and the revert path is not used.
      EXPECT_EQ(workingDirectory(), FilePath::safeCurrentPath(FilePath("/")).getAbsolutePath());

      ASSERT_EQ(0, ::mkdir(dir.file("gone").c_str(), 0755));
      ASSERT_EQ(0, ::chdir(dir.file("gone").c_str()));
      // Removing the directory the process stands in leaves it without a valid working directory,
      // which is the state to recover from.
      ASSERT_EQ(0, ::rmdir(dir.file("gone").c_str()));
      EXPECT_EQ(dir.file("revert"),
                FilePath::safeCurrentPath(FilePath(dir.file("revert"))).getAbsolutePath());
      EXPECT_EQ(dir.file("revert"), workingDirectory());

      ::setenv("HOME", dir.file("home").c_str(), 1);
      ASSERT_EQ(0, ::mkdir(dir.file("gone").c_str(), 0755));
      ASSERT_EQ(0, ::chdir(dir.file("gone").c_str()));
      ASSERT_EQ(0, ::rmdir(dir.file("gone").c_str()));
      // The revert path is missing this time, so the next choice is HOME, set just above. The
      // process is really moved there, not merely told the path.
      EXPECT_EQ(dir.file("home"),
                FilePath::safeCurrentPath(FilePath(dir.file("missing"))).getAbsolutePath());
      EXPECT_EQ(dir.file("home"), workingDirectory());

      EXPECT_TRUE(capture.lines().empty());
   });
}

// ---------------------------------------------------------------- scope guards

TEST(FilePathWorkingDirectoryTest, RemoveOnExitScopeRemovesTreesAndIgnoresMissingPaths)
{
   test::TempDir dir;
   ASSERT_EQ(0, ::mkdir(dir.file("tree").c_str(), 0755));
   writeFile(dir.file("tree/f"), "x");

   test::ScopedLogCapture capture;
   {
      RemoveOnExitScope tree(FilePath(dir.file("tree")), ERROR_LOCATION);
      // Nothing is ever created at this path; its guard must end without a log line.
      RemoveOnExitScope never(FilePath(dir.file("never")), ERROR_LOCATION);
   }
   EXPECT_FALSE(existsOnDisk(dir.file("tree")));
   EXPECT_TRUE(capture.lines().empty());
}

TEST(FilePathWorkingDirectoryTest, RestoreCurrentPathScopeRestoresOrLogsOnce)
{
   test::TempDir dir;
   ASSERT_EQ(0, ::mkdir(dir.file("start").c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(dir.file("other").c_str(), 0755));

   test::runInChild([&] {
      ASSERT_EQ(0, ::chdir(dir.file("start").c_str()));
      {
         // The guard is told which directory to return to; the change to "other" is undone when
         // the block ends.
         RestoreCurrentPathScope scope(FilePath(dir.file("start")), ERROR_LOCATION);
         ASSERT_EQ(0, ::chdir(dir.file("other").c_str()));
      }
      EXPECT_EQ(dir.file("start"), workingDirectory());

      test::ScopedLogCapture capture;
      long line = 0;
      {
         // Kept in a variable so that the line number expected in the log is that of the location
         // given to the guard.
         ErrorLocation location = ERROR_LOCATION;
         line = location.getLine();
         RestoreCurrentPathScope scope(FilePath(dir.file("start")), location);
         ASSERT_EQ(0, ::chdir(dir.file("other").c_str()));
         // With its target gone the guard cannot go back, so the process stays in "other" and one
         // error is logged.
         ASSERT_EQ(0, ::rmdir(dir.file("start").c_str()));
      }
      EXPECT_EQ(dir.file("other"), workingDirectory());
      const std::vector<std::string> lines = capture.lines();
      ASSERT_EQ(1u, lines.size());
      EXPECT_NE(std::string::npos, lines[0].find("[path: " + dir.file("start") + "]")) << lines[0];
      const std::size_t loggedFrom = lines[0].find("LOGGED FROM: ");
      ASSERT_NE(std::string::npos, loggedFrom) << lines[0];
      // The search begins at the "LOGGED FROM" mark, so a location earlier in the text cannot
      // satisfy it.
      EXPECT_NE(
         std::string::npos,
         lines[0].find("FilePathWorkingDirectoryTests.cpp:" + std::to_string(line), loggedFrom))
         << lines[0];
   });
}

} // anonymous namespace
} // namespace core
} // namespace tavrind
