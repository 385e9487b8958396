/*
 * ConfigTestSupport.hpp
 *
 * Helpers of the configuration tests: small files written in one call.
 * Used from the test's main thread. Cases that change process-wide state
 * (the logger, signal masks) run in a forked child through test_support's
 * runInChild; the tests' environment variables come from its ScopedEnv.
 */
#ifndef CORE_TESTS_CONFIG_TEST_SUPPORT_HPP
#define CORE_TESTS_CONFIG_TEST_SUPPORT_HPP

#include <fstream>
#include <iterator>
#include <string>

#include <test_support/ForkedChild.hpp>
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

} // namespace test
} // namespace tavrind

#endif
