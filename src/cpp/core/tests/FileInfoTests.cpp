/*
 * Checks that a FileInfo built from a path reads size and write time for a regular file but leaves
 * both at zero for a directory or a missing entry. Streaming one prints its path alone.
 */
#include <core/FileInfo.hpp>

#include <fstream>
#include <sstream>

#include <utime.h>

#include <shared_core/FilePath.hpp>

#include <test_support/TempDir.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace {

TEST(FileInfoTest, ReadsEntryFromPath)
{
   test::TempDir dir;
   const std::string file = dir.file("data.txt");
   std::ofstream(file) << "12345";
   // A fixed time makes the expected value exact. The temporary stream above is already closed, so
   // no late write can change it.
   struct utimbuf times = {1000000, 1000000};
   ASSERT_EQ(0, ::utime(file.c_str(), &times));

   FileInfo info(FilePath(file), true);
   EXPECT_EQ(file, info.absolutePath());
   EXPECT_FALSE(info.isDirectory());
   EXPECT_EQ(5u, info.size());
   EXPECT_EQ(1000000, info.lastWriteTime());
   // The flag comes from the constructor argument, not from the disk: data.txt is a regular file.
   EXPECT_TRUE(info.isSymlink());

   FileInfo directory(FilePath(dir.path()), false);
   EXPECT_TRUE(directory.isDirectory());
   EXPECT_EQ(0u, directory.size());
   EXPECT_EQ(0, directory.lastWriteTime());

   FileInfo missing(FilePath(dir.file("missing")), false);
   // A missing entry still keeps its path, and looks like an empty file that is not a directory.
   EXPECT_EQ(dir.file("missing"), missing.absolutePath());
   EXPECT_FALSE(missing.isDirectory());
   EXPECT_EQ(0u, missing.size());
   EXPECT_EQ(0, missing.lastWriteTime());
}

TEST(FileInfoTest, StreamsPathOnly)
{
   std::ostringstream os;
   os << FileInfo("/a/b", false, 42, 7, false);
   EXPECT_EQ("/a/b", os.str());

   FileInfo shortForm("/a", true, false);
   EXPECT_EQ(0u, shortForm.size());
   EXPECT_EQ(0, shortForm.lastWriteTime());
}

} // anonymous namespace
} // namespace core
} // namespace tavrind
