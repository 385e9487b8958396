/*
 * ParsedJson.hpp
 *
 * JSON texts that a test expects to be valid, parsed in one call: a text that
 * does not parse fails the test with the parser's error and the text, and
 * gives an empty value. Any thread that may report test failures may call
 * these.
 */
#ifndef TEST_SUPPORT_PARSED_JSON_HPP
#define TEST_SUPPORT_PARSED_JSON_HPP

#include <string>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace test {

template<typename Value>
Value parsedAs(const std::string& text)
{
   Value value;
   const core::Error error = value.parse(text);
   EXPECT_FALSE(error) << error.asString() << "\n" << text;
   return value;
}

inline core::json::Object parseObject(const std::string& text)
{
   return parsedAs<core::json::Object>(text);
}

inline core::json::Array parseArray(const std::string& text)
{
   return parsedAs<core::json::Array>(text);
}

} // namespace test
} // namespace tavrind

#endif
