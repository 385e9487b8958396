/*
 * Checks the file helpers against real temporary directories: the test for a writable directory,
 * the copying of a directory's contents, the making of unique paths and the reading of a whole
 * file. Several tests look at the directory afterwards through entries(), because what must not be
 * left behind or created matters as much as the result of the call.
 */
#include <core/FileUtils.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>

#include "ConfigTestSupport.hpp"

namespace tavrind {
namespace core {
namespace file_utils {
namespace {

// The names are sorted because the order in which a directory lists its files is not fixed.
std::vector<std::string> entries(const std::string& directory)
{
   std::vector<FilePath> children;
   EXPECT_FALSE(FilePath(directory).getChildren(children)) << directory;
   std::vector<std::string> names;
   for (const FilePath& child : children)
      names.push_back(child.getFilename());
   std::sort(names.begin(), names.end());
   return names;
}

TEST(FileUtilsTest, WritableDirectoryKeepsNoTestFile)
{
   test::TempDir dir;
   EXPECT_TRUE(isDirectoryWriteable(FilePath(dir.path())));
   // The check must remove whatever it created in order to find out.
   EXPECT_TRUE(entries(dir.path()).empty());
   EXPECT_FALSE(isDirectoryWriteable(FilePath(dir.file("missing"))));
}

TEST(FileUtilsTest, ReadOnlyDirectoryIsNotWritable)
{
   test::TempDir dir;
   // The other user id below has to pass through this directory to reach ro, so it needs search
   // permission for everyone.
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   std::string readOnly = dir.file("ro");
   ASSERT_EQ(0, ::mkdir(readOnly.c_str(), 0555));
   EXPECT_TRUE(test::runInChild([&] {
      // Root may write anywhere: test as an ordinary id.
      if (::geteuid() == 0)
      {
         // Giving up root this way cannot be undone in the same process, which is why this part
         // goes through runInChild.
         ASSERT_EQ(0, ::setuid(65534));
      }
      EXPECT_FALSE(isDirectoryWriteable(FilePath(readOnly)));
   }));
   EXPECT_TRUE(entries(readOnly).empty());
}

TEST(FileUtilsTest, CopyDirectoryContentsKeepsExistingFilesAndCopiesTheRest)
{
   test::TempDir dir;
   std::string source = dir.file("src");
   ASSERT_EQ(0, ::mkdir(source.c_str(), 0755));
   ASSERT_EQ(0, ::mkdir((source + "/sub").c_str(), 0755));
   test::writeTextFile(source + "/a.txt", "new a");
   test::writeTextFile(source + "/sub/b.txt", "b");

   std::string target = dir.file("dst");
   ASSERT_EQ(0, ::mkdir(target.c_str(), 0755));
   test::writeTextFile(target + "/a.txt", "old a");

   test::ScopedLogCapture capture(log::LogLevel::ERROR);
   // A file that already exists is no error for the caller. It is logged once and keeps its old
   // text, and the copy goes on to sub/b.txt.
   ASSERT_FALSE(copyDirectoryContents(FilePath(source), FilePath(target)));
   EXPECT_EQ("old a", test::readTextFile(target + "/a.txt"));
   EXPECT_EQ("b", test::readTextFile(target + "/sub/b.txt"));
   ASSERT_EQ(1u, capture.lines().size());
   EXPECT_NE(std::string::npos, capture.lines()[0].find("copySourceFile"));
}

TEST(FileUtilsTest, CopyOfAnEmptyDirectoryCreatesOnlyTheTarget)
{
   test::TempDir dir;
   std::string source = dir.file("src");
   ASSERT_EQ(0, ::mkdir(source.c_str(), 0755));
   // Not even the parent "new" exists, so the copy has to create the whole path.
   std::string target = dir.file("new/dst");
   ASSERT_FALSE(copyDirectoryContents(FilePath(source), FilePath(target)));
   EXPECT_TRUE(FilePath(target).isDirectory());
   EXPECT_TRUE(entries(target).empty());

   // A true Error means failure: a missing source is reported even though the target is there.
   EXPECT_TRUE(copyDirectoryContents(FilePath(dir.file("missing")), FilePath(target)));
}

TEST(FileUtilsTest, UniqueFilePathHasPrefixShortIdAndSuffix)
{
   test::TempDir dir;
   std::string name = uniqueFilePath(FilePath(dir.path()), "pre-", ".txt").getFilename();
   // Four characters of prefix, eight of id and four of suffix make 16, so the id stands at
   // positions 4 to 11.
   ASSERT_EQ(16u, name.size()) << name;
   EXPECT_EQ("pre-", name.substr(0, 4));
   EXPECT_EQ(".txt", name.substr(12));
   EXPECT_EQ(std::string::npos, name.substr(4, 8).find_first_not_of("0123456789ABCDEF"));

   FilePath bare = uniqueFilePath(FilePath(dir.path()));
   EXPECT_EQ(8u, bare.getFilename().size());
   EXPECT_EQ(FilePath(dir.path()), bare.getParent());
   // Only a path is made up; no file is created under it.
   EXPECT_FALSE(bare.exists());
}

TEST(FileUtilsTest, ReadFileGivesEveryByteOrNothing)
{
   test::TempDir dir;
   // The two NUL bytes need the explicit length of 6, and would cut the text short if it were
   // handled as a C string.
   const std::string content("a\0b\0\nc", 6);
   test::writeTextFile(dir.file("bin"), content);
   EXPECT_EQ(content, readFile(FilePath(dir.file("bin"))));
   // There is no error to return here, so a missing file reads the same as an empty one.
   EXPECT_EQ("", readFile(FilePath(dir.file("missing"))));
}

} // anonymous namespace
} // namespace file_utils
} // namespace core
} // namespace tavrind
