/*
 * KubernetesFixtures.hpp
 *
 * Kubernetes objects for the reader tests: the shared fixtures with every
 * field filled (found through TAVRIND_FIXTURES_DIR) and objects written
 * inline as JSON text. A text or file that does not parse fails the calling
 * test. Used from the test's thread.
 */
#ifndef KUBERNETES_TESTS_KUBERNETES_FIXTURES_HPP
#define KUBERNETES_TESTS_KUBERNETES_FIXTURES_HPP

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace test {

inline core::json::Object parseObject(const std::string& text)
{
   core::json::Object object;
   core::Error error = object.parse(text);
   EXPECT_FALSE(error) << error.asString() << "\n" << text;
   return object;
}

// One file of the shared Kubernetes fixtures, by file name.
inline core::json::Object readFixture(const std::string& name)
{
   const char* dir = std::getenv("TAVRIND_FIXTURES_DIR");
   EXPECT_TRUE(dir != nullptr) << "TAVRIND_FIXTURES_DIR is not set";
   std::ifstream stream(std::string(dir ? dir : "") + "/kubernetes/" + name);
   EXPECT_TRUE(stream.good()) << "cannot read the fixture " << name;
   return parseObject(
      std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()));
}

} // namespace test
} // namespace tavrind

#endif
