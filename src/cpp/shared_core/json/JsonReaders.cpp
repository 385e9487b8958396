#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace core {
namespace json {

namespace {

const char* const kReadErrorName = "JsonReadError";

} // namespace

Error jsonReadError(int code, const std::string& message, const ErrorLocation& location)
{
   if (code == 0)
      return Success();
   return Error(kReadErrorName, code, message, location);
}

bool isMissingMemberError(const Error& error)
{
   return error.getName() == kReadErrorName && error.getCode() == MISSING_MEMBER;
}

namespace detail {

Error missingMemberError(const std::string& name, const ErrorLocation& location)
{
   return jsonReadError(
      MISSING_MEMBER, "Member " + name + " does not exist in the specified JSON object.", location);
}

Error memberTypeError(const std::string& name, Type actual, const char* typeName,
                      const ErrorLocation& location)
{
   return jsonReadError(INVALID_TYPE,
                        "Member " + name + " has type " + typeAsString(actual) +
                           " which is not compatible with requested type " + typeName + ".",
                        location);
}

Value memberValue(const Object& object, const std::string& name)
{
   Object::Iterator it = object.find(name);
   if (it == object.end())
      return Value();
   return (*it).getValue();
}

} // namespace detail

Error readObject(const Object& object, const std::string& name, std::vector<std::string>& values)
{
   Value member = detail::memberValue(object, name);
   if (member.isNull())
      return detail::missingMemberError(name, ERROR_LOCATION);
   if (member.getType() != ARRAY)
      return jsonReadError(INVALID_TYPE, "Member " + name + " is not an array.", ERROR_LOCATION);

   const Array elements = member.getArray();
   int64_t index = 0;
   for (const Value& element : elements)
   {
      if (!isType<std::string>(element))
      {
         return jsonReadError(INVALID_TYPE,
                              "Element " + std::to_string(index) + " of member " + name +
                                 " is of type " + typeAsString(element.getType()) +
                                 " which is not compatible with the requested type " +
                                 typeid(std::string).name() + ".",
                              ERROR_LOCATION);
      }
      values.push_back(element.getString());
      ++index;
   }
   return Success();
}

} // namespace json
} // namespace core
} // namespace tavrind
