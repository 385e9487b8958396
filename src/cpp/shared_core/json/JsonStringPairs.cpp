/*
 * Converts lists of name and value pairs to JSON objects and arrays and back. An object holds a
 * pair as a member, an array as one "name=value" string. Array strings have the '=' inside names
 * and values escaped on the way in, and are split at the first bare '=' before unescaping on the
 * way out. Members and elements that are not strings are logged and skipped, so a list may come
 * out shorter than its source.
 */
#include <shared_core/json/Json.hpp>

#include <shared_core/Logger.hpp>

#include "JsonStorage.hpp"

namespace tavrind {
namespace core {
namespace json {

namespace {

// Every '=' written as "\=", so that the first bare '=' separates name and value.
std::string escapeEquals(const std::string& text)
{
   std::string escaped;
   escaped.reserve(text.size());
   for (char c : text)
   {
      if (c == '=')
         escaped += '\\';
      escaped += c;
   }
   return escaped;
}

// Turns "a\=b" into "a=b". A backslash before any other character, or at the end, is kept.
std::string unescapeEquals(const std::string& text)
{
   std::string unescaped;
   unescaped.reserve(text.size());
   for (size_t i = 0; i < text.size(); ++i)
   {
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '=')
         continue;
      unescaped += text[i];
   }
   return unescaped;
}

// The first '=' that follows a character other than a backslash; an '=' at
// the very start never separates.
size_t separatorPosition(const std::string& text)
{
   // Starting at 1 keeps i - 1 in range. In "a\=b=c" the '=' at 2 is passed over and the one at 4
   // is returned.
   for (size_t i = 1; i < text.size(); ++i)
   {
      if (text[i] == '=' && text[i - 1] != '\\')
         return i;
   }
   return std::string::npos;
}

} // namespace

Object::Object(const StringPairList& pairs) : Object()
{
   for (const auto& pair : pairs)
      (*this)[pair.first] = pair.second;
}

StringPairList Object::toStringPairList() const
{
   StringPairList pairs;
   for (const Member& member : *this)
   {
      Value value = member.getValue();
      if (value.isString())
      {
         pairs.emplace_back(member.getName(), value.getString());
         continue;
      }
      log::logDebugMessage("Skipping member " + member.getName() +
                              " when converting object to a list of string pairs because its "
                              "value does not have a string type.",
                           ERROR_LOCATION);
   }
   return pairs;
}

// The pair "a=b" and "c" becomes "a\=b=c".
Array::Array(const StringPairList& pairs) : Array()
{
   for (const auto& pair : pairs)
   {
      std::string text = escapeEquals(pair.first);
      std::string value = escapeEquals(pair.second);
      // A pair with an empty value is stored as the bare name, which toStringPairList() turns back
      // into a name with an empty value.
      if (!value.empty())
         text += "=" + value;
      push_back(text);
   }
}

StringPairList Array::toStringPairList() const
{
   StringPairList pairs;
   for (const Value& element : *this)
   {
      if (!element.isString())
      {
         log::logDebugMessage("Skipping value " + element.write() +
                                 " when converting array to a list of string pairs because its "
                                 "value does not have a string type.",
                              ERROR_LOCATION);
         continue;
      }

      std::string text = element.getString();
      // The split comes before unescaping, which would make an '=' within the name look like the
      // separator. For "a=" the second part is empty.
      size_t separator = separatorPosition(text);
      if (separator == std::string::npos)
         pairs.emplace_back(unescapeEquals(text), std::string());
      else
         pairs.emplace_back(unescapeEquals(text.substr(0, separator)),
                            unescapeEquals(text.substr(separator + 1)));
   }
   return pairs;
}

} // namespace json
} // namespace core
} // namespace tavrind
