/*
 * ConfigTestSupport.hpp
 *
 * Helpers of the configuration tests: small files written in one call, and
 * a case run in a forked child so that process-wide state (the logger,
 * signal masks) stays out of the test process. Used from the test's main
 * thread. The tests' environment variables come from test_support's
 * ScopedEnv.
 */
#ifndef CORE_TESTS_CONFIG_TEST_SUPPORT_HPP
#define CORE_TESTS_CONFIG_TEST_SUPPORT_HPP

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <test_support/ScopedEnv.hpp>

namespace tavrind {
namespace test {

inline void writeTextFile(const std::string& path, const std::string& text)
{
   std::ofstream stream(path, std::ios::binary | std::ios::trunc);
   stream << text;
}

inline std::string readTextFile(const std::string& path)
{
   std::ifstream stream(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// Runs the body in a forked child and expects it to end without a failed
// assertion. The child's failures are printed by the child itself.
inline void runInChild(const std::function<void()>& body)
{
   std::fflush(nullptr);
   pid_t pid = ::fork();
   ASSERT_NE(-1, pid);
   if (pid == 0)
   {
      body();
      std::fflush(nullptr);
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
   }
   int status = 0;
   ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
   ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
   EXPECT_EQ(0, WEXITSTATUS(status)) << "the child's assertions failed (see above)";
}

} // namespace test
} // namespace tavrind

#endif
