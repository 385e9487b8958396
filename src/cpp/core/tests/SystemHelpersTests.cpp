/*
 * Checks the process-level helpers against what the system itself reports. Random UUID texts are
 * matched against patterns and compared with a second call, and the process id is compared with
 * getpid. The PATH cases build on one another inside a child process, while the path comparison
 * uses real files and a symbolic link in a temporary directory.
 */
#include <core/system/SystemHelpers.hpp>

#include <cstdlib>

#include <unistd.h>

#include <boost/regex.hpp>

#include <shared_core/FilePath.hpp>

#include <test_support/ForkedChild.hpp>
#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace system {
namespace {

bool matchesWhole(const std::string& text, const char* pattern)
{
   return boost::regex_match(text, boost::regex(pattern));
}

TEST(SystemHelpersTest, UuidTexts)
{
   const std::string withDashes = generateUuid(true);
   // The fixed 4 and the [89ab] digit are the version and variant marks of a random UUID, so hex
   // digits alone would not pass.
   EXPECT_TRUE(matchesWhole(withDashes,
                            "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << withDashes;

   const std::string withoutDashes = generateUuid(false);
   EXPECT_TRUE(matchesWhole(withoutDashes, "[0-9a-f]{32}")) << withoutDashes;
   EXPECT_NE(withoutDashes, generateUuid(false));

   const std::string shortened = generateShortenedUuid();
   EXPECT_TRUE(matchesWhole(shortened, "[0-9A-F]{8}")) << shortened;
   EXPECT_NE(shortened, generateShortenedUuid());
}

TEST(SystemHelpersTest, ProcessIdText)
{
   EXPECT_EQ(std::to_string(::getpid()), processIdText());
}

TEST(SystemHelpersTest, AddDirectoryToPath)
{
   // Changing PATH affects the whole process, so the cases run in a child and the test runner
   // keeps its own PATH.
   EXPECT_TRUE(test::runInChild([] {
      // No empty element (the current directory) when PATH is unset or empty.
      ::unsetenv("PATH");
      addDirectoryToPath(FilePath("/opt/a"), true);
      EXPECT_STREQ("/opt/a", ::getenv("PATH"));

      ::setenv("PATH", "", 1);
      addDirectoryToPath(FilePath("/opt/a"), false);
      EXPECT_STREQ("/opt/a", ::getenv("PATH"));

      ::setenv("PATH", "/usr/bin", 1);
      // True puts the directory at the front and false at the end, hence /opt/a before and /opt/z
      // after /usr/bin.
      addDirectoryToPath(FilePath("/opt/a"), true);
      addDirectoryToPath(FilePath("/opt/z"), false);
      EXPECT_STREQ("/opt/a:/usr/bin:/opt/z", ::getenv("PATH"));
   }));
}

TEST(SystemHelpersTest, RealPathsEqual)
{
   test::TempDir dir;
   const std::string target = dir.file("target");
   const std::string link = dir.file("link");
   ASSERT_FALSE(FilePath(target).ensureFile());
   ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
   ASSERT_FALSE(FilePath(dir.file("other")).ensureFile());

   EXPECT_TRUE(realPathsEqual(FilePath(link), FilePath(target)));
   EXPECT_TRUE(realPathsEqual(FilePath(dir.path() + "/./target"), FilePath(target)));
   EXPECT_FALSE(realPathsEqual(FilePath(link), FilePath(dir.file("other"))));

   test::ScopedLogCapture capture(log::LogLevel::ERROR);
   EXPECT_FALSE(realPathsEqual(FilePath(dir.file("missing")), FilePath(target)));
   EXPECT_FALSE(realPathsEqual(FilePath(target), FilePath(dir.file("missing"))));
   // A path that does not exist makes the comparison false and logs one error, whichever side it
   // is on: two calls, two lines.
   EXPECT_EQ(2u, capture.lines().size());
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace tavrind
