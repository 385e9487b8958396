/*
 * ApiPaths.hpp
 *
 * The resource table of the fake API server (names, kinds, groups), the
 * reading of a request path into a resource route, label selectors, and the
 * discovery documents. Internal to tavrind_test_kubernetes; plain functions
 * without state.
 */
#ifndef TEST_SUPPORT_KUBERNETES_API_PATHS_HPP
#define TEST_SUPPORT_KUBERNETES_API_PATHS_HPP

#include <string>
#include <vector>

#include <shared_core/json/Json.hpp>
#include <test_support/kubernetes/FakeKubernetesApi.hpp>

namespace tavrind {
namespace test {
namespace kubernetes {

struct ResourceType
{
   Resource resource;
   const char* plural;  // "pods"
   const char* kind;    // "Pod"
   const char* group;   // "" for the core group
   const char* version; // "v1"
   bool namespaced;

   std::string apiVersion() const;    // "v1", "batch/v1"
   std::string listKind() const;      // "PodList"
   std::string qualifiedName() const; // "pods", "jobs.batch": as in error messages
};

const ResourceType& resourceType(Resource resource);
const std::vector<ResourceType>& resourceTypes();

struct Route
{
   bool found = false;
   const ResourceType* type = nullptr;
   std::string namespaceName; // empty for cluster resources
   std::string name;          // empty for the collection
   std::string subresource;   // "log", "exec", "attach", or empty
};

// Reads a path without prefix or query, for example
// "/api/v1/namespaces/ns/pods/p/log".
Route readRoute(const std::string& path);

// The discovery document for "/api", "/apis", "/api/v1", "/apis/<group>/<version>"
// or "/version"; empty when the path is none of them.
std::string discoveryDocument(const std::string& path);

// Equality-based label selectors: "a=b", "a==b", "a!=b", "a", "!a", joined by ",".
bool matchesSelector(const core::json::Object& object, const std::string& selector);

} // namespace kubernetes
} // namespace test
} // namespace tavrind

#endif
