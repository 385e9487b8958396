/*
 * Answers who owns a path itself, without following a symbolic link; a failed lookup fails the
 * test.
 */
#include <test_support/FileOwner.hpp>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace tavrind {
namespace test {

uid_t ownerOf(const std::string& path)
{
   struct stat status = {};
   EXPECT_EQ(0, ::lstat(path.c_str(), &status)) << path;
   return status.st_uid;
}

} // namespace test
} // namespace tavrind
