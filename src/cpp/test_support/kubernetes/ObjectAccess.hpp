/*
 * ObjectAccess.hpp
 *
 * Small helpers for reaching into Kubernetes objects held as JSON. Internal
 * to tavrind_test_kubernetes; no state.
 */
#ifndef TEST_SUPPORT_KUBERNETES_OBJECT_ACCESS_HPP
#define TEST_SUPPORT_KUBERNETES_OBJECT_ACCESS_HPP

#include <cstdint>
#include <ctime>
#include <string>

#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace test {
namespace kubernetes {

// A view of the member as an object; a missing or non-object member is
// replaced by an empty object first.
inline core::json::Object childObject(core::json::Object& parent, const std::string& name)
{
   auto found = parent.find(name);
   if (found == parent.end() || !found->getValue().isObject())
      parent.insert(name, core::json::Object());
   return parent[name].getObject();
}

// The same for a view held only for this call.
inline core::json::Object childObject(core::json::Object&& parent, const std::string& name)
{
   return childObject(parent, name);
}

// The member's text; empty when it is missing or not a string.
inline std::string stringMember(const core::json::Object& object, const std::string& name)
{
   auto found = object.find(name);
   if (found == object.end() || !found->getValue().isString())
      return {};
   return found->getValue().getString();
}

// A time as Kubernetes writes it, in whole seconds: "2026-12-15T10:05:12Z".
inline std::string timestampAt(std::time_t time)
{
   std::tm utc{};
   ::gmtime_r(&time, &utc);
   char text[32];
   std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
   return text;
}

// The current UTC time, or the time that many seconds later.
inline std::string nowTimestamp(int64_t laterSeconds = 0)
{
   return timestampAt(std::time(nullptr) + static_cast<std::time_t>(laterSeconds));
}

inline std::string objectName(const core::json::Object& object)
{
   auto found = object.find("metadata");
   if (found == object.end() || !found->getValue().isObject())
      return {};
   return stringMember(found->getValue().getObject(), "name");
}

} // namespace kubernetes
} // namespace test
} // namespace tavrind

#endif
