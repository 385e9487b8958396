/*
 * Checks who owns the files of a small tree after changeOwnership, reading owners back with lstat
 * instead of through FilePath. The fixture hands the tree, a link in it and the link's outside
 * target to an unprivileged user, so any entry that later belongs to root was changed by the call
 * under test. Building that state needs root, and without it the tests are skipped.
 */
#include <shared_core/FilePath.hpp>

#include <gtest/gtest.h>

#include <shared_core/system/User.hpp>

#include "FilePathTestHelpers.hpp"

#include <test_support/TempDir.hpp>
#include <test_support/UnprivilegedUser.hpp>

namespace tavrind {
namespace core {
namespace {

using namespace test_helpers;

// Uses lstat, so a link reports its own owner and not its target's. A failed lookup gives
// uid_t(-1), the value chown reads as "leave unchanged", so a missing file cannot pass for an
// owned one.
uid_t ownerOf(const std::string& path)
{
   struct stat info;
   return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

class ChangeOwnershipTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      if (::geteuid() != 0)
         GTEST_SKIP() << "Changing owners needs root";
      if (system::User::getCurrentUser(root_))
         GTEST_SKIP() << "The current user has no passwd entry";

      ASSERT_EQ(0, ::mkdir(dir_.file("top").c_str(), 0755));
      ASSERT_EQ(0, ::mkdir(dir_.file("top/sub").c_str(), 0755));
      writeFile(dir_.file("top/sub/f"), "f");
      writeFile(dir_.file("outside"), "o");
      ASSERT_EQ(0, ::symlink(dir_.file("outside").c_str(), dir_.file("top/link").c_str()));
      for (const char* name : {"top", "top/sub", "top/sub/f", "outside"})
         ASSERT_EQ(0, ::chown(dir_.file(name).c_str(), test::kUnprivilegedUserId,
                              test::kUnprivilegedGroupId));
      // chown would follow the link and change "outside" again, leaving the link itself owned by
      // root; the recursive test would then pass for the link without any work done.
      ASSERT_EQ(0, ::lchown(dir_.file("top/link").c_str(), test::kUnprivilegedUserId,
                            test::kUnprivilegedGroupId));
   }

   test::TempDir dir_;
   system::User root_;
};

TEST_F(ChangeOwnershipTest, NonRecursiveChangesOnlyThePath)
{
   EXPECT_FALSE(FilePath(dir_.file("top"))
                   .changeOwnership(root_, false, FilePath::RecursiveIterationFunction()));
   EXPECT_EQ(root_.getUserId(), ownerOf(dir_.file("top")));
   EXPECT_EQ(test::kUnprivilegedUserId, ownerOf(dir_.file("top/sub")));
}

TEST_F(ChangeOwnershipTest, ShouldChownSkipsEntriesButNotThePath)
{
   // The callback refuses all entries, yet "top" still changes: the filter is asked about what
   // lies below the path, not about the path itself.
   EXPECT_FALSE(FilePath(dir_.file("top")).changeOwnership(root_, true, [](int, const FilePath&) {
      return false;
   }));
   EXPECT_EQ(root_.getUserId(), ownerOf(dir_.file("top")));
   EXPECT_EQ(test::kUnprivilegedUserId, ownerOf(dir_.file("top/sub")));
   EXPECT_EQ(test::kUnprivilegedUserId, ownerOf(dir_.file("top/sub/f")));

   // Skipped directories are still entered.
   EXPECT_FALSE(
      FilePath(dir_.file("top")).changeOwnership(root_, true, [&](int, const FilePath& path) {
         return path.getFilename() == "f";
      }));
   EXPECT_EQ(test::kUnprivilegedUserId, ownerOf(dir_.file("top/sub")));
   EXPECT_EQ(root_.getUserId(), ownerOf(dir_.file("top/sub/f")));
}

TEST_F(ChangeOwnershipTest, RecursiveReownsLinksButNotTheirTargets)
{
   EXPECT_FALSE(FilePath(dir_.file("top"))
                   .changeOwnership(root_, true, FilePath::RecursiveIterationFunction()));
   for (const char* name : {"top", "top/sub", "top/sub/f", "top/link"})
      EXPECT_EQ(root_.getUserId(), ownerOf(dir_.file(name))) << name;
   // A recursion that followed "top/link" would have made this file root's.
   EXPECT_EQ(test::kUnprivilegedUserId, ownerOf(dir_.file("outside")));
}

TEST_F(ChangeOwnershipTest, FailureCarriesThePath)
{
   Error error = FilePath(dir_.file("missing"))
                    .changeOwnership(root_, true, FilePath::RecursiveIterationFunction());
   ASSERT_TRUE(error);
   EXPECT_EQ(ENOENT, error.getCode());
   EXPECT_EQ(dir_.file("missing"), error.getProperty("path"));
}

} // anonymous namespace
} // namespace core
} // namespace tavrind
