/*
 * Looks members up through member(), where a missing name becomes a null value. The typed readers
 * test the type before taking the value, so a missing member and one of the wrong type end in the
 * same fallback, and a caller cannot tell them apart.
 */
#include "JsonText.hpp"

namespace tavrind {
namespace test {
namespace session {

core::json::Value member(const core::json::Object& object, const std::string& name)
{
   core::json::Object::Iterator found = object.find(name);
   if (found == object.end())
      return core::json::Value();
   return (*found).getValue();
}

std::string text(const core::json::Object& object, const std::string& name)
{
   core::json::Value value = member(object, name);
   return value.isString() ? value.getString() : std::string();
}

// Numbers written as strings count as the wrong type: "5" gives the fallback, not 5. Callers
// choose a fallback that cannot be mistaken for a value they test for.
int64_t integer(const core::json::Object& object, const std::string& name, int64_t otherwise)
{
   core::json::Value value = member(object, name);
   return value.isInt64() ? value.getInt64() : otherwise;
}

bool flag(const core::json::Object& object, const std::string& name)
{
   core::json::Value value = member(object, name);
   return value.isBool() && value.getBool();
}

core::json::Object object(const core::json::Object& object, const std::string& name)
{
   core::json::Value value = member(object, name);
   return value.isObject() ? value.getObject() : core::json::Object();
}

core::json::Array array(const core::json::Object& object, const std::string& name)
{
   core::json::Value value = member(object, name);
   return value.isArray() ? value.getArray() : core::json::Array();
}

// Elements that are not strings are dropped, so positions can shift: ["a", 1, "b"] gives "a" at 0
// and "b" at 1.
std::vector<std::string> strings(const core::json::Object& object, const std::string& name)
{
   core::json::Array values = array(object, name);
   std::vector<std::string> result;
   for (unsigned i = 0; i < values.getSize(); ++i)
   {
      if (values[i].isString())
         result.push_back(values[i].getString());
   }
   return result;
}

std::string listText(const std::vector<std::string>& texts)
{
   if (texts.empty())
      return "none";
   std::string result;
   for (const std::string& text : texts)
      result += (result.empty() ? "" : ", ") + text;
   return result;
}

} // namespace session
} // namespace test
} // namespace tavrind
