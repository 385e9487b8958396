/*
 * JsonText.hpp
 *
 * Lenient readers of the plugin's messages for the session's printout: a
 * member that is missing or of another type reads as empty, so that a
 * message the session does not expect is still shown rather than refused.
 * Stateless; any thread.
 */
#ifndef TEST_SUPPORT_SESSION_JSON_TEXT_HPP
#define TEST_SUPPORT_SESSION_JSON_TEXT_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace test {
namespace session {

// The member's value, or a null value when the object has none.
core::json::Value member(const core::json::Object& object, const std::string& name);

std::string text(const core::json::Object& object, const std::string& name);
int64_t integer(const core::json::Object& object, const std::string& name, int64_t otherwise = -1);
bool flag(const core::json::Object& object, const std::string& name);
core::json::Object object(const core::json::Object& object, const std::string& name);
core::json::Array array(const core::json::Object& object, const std::string& name);

// The string elements of the member's array.
std::vector<std::string> strings(const core::json::Object& object, const std::string& name);

// The texts joined with ", ", or "none" for an empty list.
std::string listText(const std::vector<std::string>& texts);

} // namespace session
} // namespace test
} // namespace tavrind

#endif
