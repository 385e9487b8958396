/*
 * FilePathTestHelpers.hpp
 *
 * Small file-system helpers for the path tests: they use the C library
 * directly, so a fault of the code under test cannot hide in them.
 */
#ifndef SHARED_CORE_TESTS_FILE_PATH_TEST_HELPERS_HPP
#define SHARED_CORE_TESTS_FILE_PATH_TEST_HELPERS_HPP

#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <shared_core/Error.hpp>

namespace tavrind {
namespace core {
namespace test_helpers {

inline void writeFile(const std::string& path, const std::string& content)
{
   std::ofstream stream(path, std::ios::binary);
   stream << content;
}

inline std::string readFile(const std::string& path)
{
   std::ifstream stream(path, std::ios::binary);
   std::ostringstream content;
   content << stream.rdbuf();
   return content.str();
}

inline mode_t modeOf(const std::string& path)
{
   struct stat info;
   return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

inline bool existsOnDisk(const std::string& path)
{
   struct stat info;
   return ::lstat(path.c_str(), &info) == 0;
}

inline std::string workingDirectory()
{
   char buffer[4096];
   return ::getcwd(buffer, sizeof(buffer)) ? buffer : "";
}

// The error is a system error of the code whose "path" and "target-path"
// properties hold these texts ("" for a missing property).
inline void expectPathError(const Error& error, int code, const std::string& path,
                            const std::string& targetPath)
{
   ASSERT_TRUE(error);
   EXPECT_EQ(code, error.getCode()) << error;
   EXPECT_EQ("system", error.getName());
   EXPECT_EQ(path, error.getProperty("path"));
   EXPECT_EQ(targetPath, error.getProperty("target-path"));
}

} // namespace test_helpers
} // namespace core
} // namespace tavrind

#endif
