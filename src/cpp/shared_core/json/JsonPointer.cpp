/*
 * Stores values at places named by a JSON pointer, creating the missing parts of the path on the
 * way. The path is parsed first, and a malformed one returns an error before the document is
 * touched. The value is then copied, the target slot created and the copy moved into it. The
 * bounded variant first walks the path read-only to refuse indices that would pad an array with
 * nulls, then goes on to the plain one. The remaining overloads convert their argument to a Value.
 */
#include <shared_core/json/Json.hpp>

#include <cerrno>
#include <string>

#include <boost/system/error_code.hpp>

#include <rapidjson/pointer.h>

#include "JsonStorage.hpp"

namespace tavrind {
namespace core {
namespace json {

namespace {

typedef rapidjson::GenericPointer<JsonValue> Pointer;

// The category's message is the same for every code, so the offset property is what tells a caller
// where the path is malformed.
Error pointerParseError(const Pointer& pointer, const ErrorLocation& location)
{
   Error error(boost::system::error_code(pointer.GetParseErrorCode(), jsonPointerParseCategory()),
               location);
   error.addProperty("offset", std::to_string(pointer.GetParseErrorOffset()));
   return error;
}

// Where token number index begins in the path text: tokens start after each
// '/', in the plain form and in the URI-fragment form alike.
std::size_t tokenOffset(const std::string& path, std::size_t index)
{
   // For "/a/b/3" and index 2 the slashes are found at 0, 2 and 4, so the result is 5, where the 3
   // stands. An escaped slash is written ~1 and so does not count as a separator.
   std::size_t offset = 0;
   for (std::size_t found = 0; found <= index; ++found)
   {
      offset = path.find('/', offset);
      if (offset == std::string::npos)
         return path.size();
      ++offset;
   }
   return offset;
}

// Walks the path as the creation would, without changing anything, and
// refuses an array index beyond the array's size: the creation would fill
// every element up to it.
Error checkArrayIndices(const std::string& path, const Pointer& pointer, const JsonValue& root)
{
   // Null once the walk has left the values that exist.
   const JsonValue* value = &root;
   for (std::size_t i = 0; i < pointer.GetTokenCount(); ++i)
   {
      const Pointer::Token& token = pointer.GetTokens()[i];
      const bool append = token.length == 1 && token.name[0] == '-';
      // On an array, "-" stands for a new element after the last, which holds nothing yet, so the
      // walk goes on without a value.
      if (value && value->IsArray() && append)
      {
         value = nullptr;
         continue;
      }
      // In an object even a numeric token is a member name, so "/0" looks up the member "0" and no
      // bounds apply.
      if (token.index == rapidjson::kPointerInvalidIndex || (value && value->IsObject()))
      {
         if (!value || !value->IsObject())
         {
            // Creation would put a new object here in place of whatever is not one, so nothing
            // that exists lies further down.
            value = nullptr;
            continue;
         }
         auto member = value->FindMember(JsonValue(rapidjson::StringRef(token.name, token.length)));
         value = member == value->MemberEnd() ? nullptr : &member->value;
         continue;
      }

      // Where there is no array or object, creation starts an empty array, so the size counts as 0
      // and just index 0 passes. With no member "list", "/list/0/1" is refused at its last token,
      // with offset 8.
      const std::size_t size = value && value->IsArray() ? value->Size() : 0;
      // An index equal to the size is allowed, since it adds one element without a gap: an array
      // of 3 takes index 3 but refuses 4.
      if (token.index > size)
      {
         Error error(boost::system::error_code(EINVAL, boost::system::generic_category()),
                     "Array index " + std::to_string(token.index) +
                        " is beyond the end of an array of " + std::to_string(size) + " elements",
                     ERROR_LOCATION);
         error.addProperty("offset", std::to_string(tokenOffset(path, i)));
         return error;
      }
      value =
         token.index < size ? &(*value)[static_cast<rapidjson::SizeType>(token.index)] : nullptr;
   }
   return Success();
}

} // anonymous namespace

// Without bounds on indices: setting "/5" on an empty array fills positions 0 to 4 with nulls. A
// scalar in the middle of the path is replaced by an object or array.
Error Value::setValueAtPointerPath(const std::string& path, const Value& value)
{
   Pointer pointer(path);
   if (!pointer.IsValid())
      return pointerParseError(pointer, ERROR_LOCATION);

   // Copied first: value may be a view into this very document, which the
   // creation of the path may move.
   JsonValue copy(*value.impl_->value, allocator());
   JsonValue& target = pointer.Create(*impl_->value, allocator());
   target = copy;
   return Success();
}

// The check must come before the creation, which changes the document as it goes; a refused path
// therefore leaves it untouched.
Error Value::setValueAtPointerPathInBounds(const std::string& path, const Value& value)
{
   Pointer pointer(path);
   if (!pointer.IsValid())
      return pointerParseError(pointer, ERROR_LOCATION);
   Error error = checkArrayIndices(path, pointer, *impl_->value);
   if (error)
      return error;
   return setValueAtPointerPath(path, value);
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

// Keeps string literals from converting to bool and landing in that overload.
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

// The cast leads to the Value overload; otherwise the call would resolve to this function itself.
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
