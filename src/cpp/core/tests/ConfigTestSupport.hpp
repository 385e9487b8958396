/*
 * ConfigTestSupport.hpp
 *
 * Helpers of the configuration tests: environment variables set for one
 * scope, small files written in one call, and a case run in a forked child so
 * that process-wide state (the logger, signal masks) stays out of the test
 * process. Used from the test's main thread.
 */
#ifndef CORE_TESTS_CONFIG_TEST_SUPPORT_HPP
#define CORE_TESTS_CONFIG_TEST_SUPPORT_HPP

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrind {
namespace test {

// Sets (or, for a null value, unsets) variables and restores them at the end
// of the scope.
class ScopedEnv
{
public:
   ScopedEnv() = default;
   ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> variables)
   {
      for (const auto& variable : variables)
         set(variable.first, variable.second);
   }
   ~ScopedEnv()
   {
      for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      {
         if (it->second.first)
            ::setenv(it->first.c_str(), it->second.second.c_str(), 1);
         else
            ::unsetenv(it->first.c_str());
      }
   }
   ScopedEnv(const ScopedEnv&) = delete;
   ScopedEnv& operator=(const ScopedEnv&) = delete;

   void set(const std::string& name, const char* value)
   {
      const char* old = ::getenv(name.c_str());
      saved_.push_back({name, {old != nullptr, old ? old : ""}});
      if (value)
         ::setenv(name.c_str(), value, 1);
      else
         ::unsetenv(name.c_str());
   }

   // Unsets every variable that could steer the configuration code.
   void isolate(const std::string& home)
   {
      set("HOME", home.c_str());
      for (const char* name :
           {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS",
            "TAVRIND_CONFIG_HOME", "TAVRIND_CONFIG_DIR", "TAVRIND_DATA_HOME", "TAVRIND_DATA_DIR",
            "TV_LOG_CONF_FILE", "TV_CRASH_HANDLER_PATH", "ALL_PROXY"})
         set(name, nullptr);
   }

private:
   std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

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
