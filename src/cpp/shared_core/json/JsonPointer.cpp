#include <shared_core/json/Json.hpp>

#include <boost/system/error_code.hpp>

#include <rapidjson/pointer.h>

#include "JsonStorage.hpp"

namespace tavrind {
namespace core {
namespace json {

Error Value::setValueAtPointerPath(const std::string& path, const Value& value)
{
   rapidjson::GenericPointer<JsonValue> pointer(path);
   if (!pointer.IsValid())
   {
      Error error(
         boost::system::error_code(pointer.GetParseErrorCode(), jsonPointerParseCategory()),
         ERROR_LOCATION);
      error.addProperty("offset", std::to_string(pointer.GetParseErrorOffset()));
      return error;
   }

   // Copied first: value may be a view into this very document, which the
   // creation of the path may move.
   JsonValue copy(*value.impl_->value, allocator());
   JsonValue& target = pointer.Create(*impl_->value, allocator());
   target = copy;
   return Success();
}

Error Value::setValueAtPointerPath(const std::string& path, bool value)
{
   return setValueAtPointerPath(path, Value(value));
}

Error Value::setValueAtPointerPath(const std::string& path, double value)
{
   return setValueAtPointerPath(path, Value(value));
}

Error Value::setValueAtPointerPath(const std::string& path, float value)
{
   return setValueAtPointerPath(path, Value(value));
}

Error Value::setValueAtPointerPath(const std::string& path, int value)
{
   return setValueAtPointerPath(path, Value(value));
}

Error Value::setValueAtPointerPath(const std::string& path, int64_t value)
{
   return setValueAtPointerPath(path, Value(value));
}

Error Value::setValueAtPointerPath(const std::string& path, const char* value)
{
   return setValueAtPointerPath(path, Value(value));
}

Error Value::setValueAtPointerPath(const std::string& path, const std::string& value)
{
   return setValueAtPointerPath(path, Value(value));
}

Error Value::setValueAtPointerPath(const std::string& path, unsigned value)
{
   return setValueAtPointerPath(path, Value(value));
}

Error Value::setValueAtPointerPath(const std::string& path, uint64_t value)
{
   return setValueAtPointerPath(path, Value(value));
}

Error Value::setValueAtPointerPath(const std::string& path, const Object& value)
{
   return setValueAtPointerPath(path, static_cast<const Value&>(value));
}

Error Value::setValueAtPointerPath(const std::string& path, const Array& value)
{
   return setValueAtPointerPath(path, static_cast<const Value&>(value));
}

} // namespace json
} // namespace core
} // namespace tavrind
