/*
 * KubernetesFixtures.hpp
 *
 * Kubernetes objects for the reader tests: the fixtures with every field
 * filled (test_support's, found through test::kubernetes::fixturesDirectory)
 * and objects written inline as JSON text. A text or file that does not
 * parse fails the calling test. Used from the test's thread.
 */
#ifndef KUBERNETES_TESTS_KUBERNETES_FIXTURES_HPP
#define KUBERNETES_TESTS_KUBERNETES_FIXTURES_HPP

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <test_support/ParsedJson.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

namespace tavrind {
namespace test {

// One file of the Kubernetes fixtures, by file name.
inline core::json::Object readFixture(const std::string& name)
{
   try
   {
      return kubernetes::fixtureObject(name);
   }
   catch (const std::runtime_error& error)
   {
      ADD_FAILURE() << error.what();
      return core::json::Object();
   }
}

// The fixtures' Job under another name, as the server would return it.
inline core::json::Object jobFixtureNamed(const std::string& name)
{
   core::json::Object job = readFixture("batch.v1.Job.json");
   job["metadata"].getObject()["name"] = name;
   return job;
}

} // namespace test
} // namespace tavrind

#endif
