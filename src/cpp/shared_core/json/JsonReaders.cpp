/*
 * Reads named members of an object into C++ variables, with strict type checks and no conversion
 * from floating-point to integer. Each readMember overload passes readSlot a test for the stored
 * type and a step that takes the value, and gets back whether the member was read, missing or of
 * the wrong type. The error builders turn such outcomes into errors that share one name, by which
 * isMissingMemberError recognises them. The vector form of readObject does its own checks and
 * returns an error directly.
 */
#include <shared_core/json/Json.hpp>

#include "JsonStorage.hpp"

namespace tavrind {
namespace core {
namespace json {

namespace {

const char* const kReadErrorName = "JsonReadError";

} // namespace

// Code 0 gives Success whatever the message, so a real failure needs a nonzero code.
Error jsonReadError(int code, const std::string& message, const ErrorLocation& location)
{
   if (code == 0)
      return Success();
   return Error(kReadErrorName, code, message, location);
}

// Both parts must match: the same number under another error name means something else.
bool isMissingMemberError(const Error& error)
{
   return error.getName() == kReadErrorName && error.getCode() == MISSING_MEMBER;
}

namespace detail {

// The text says the member does not exist, though readObject returns this error for a member
// holding null as well.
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

namespace {

// Reads the member through its slot: missing when there is none or it holds
// null, of the wrong type unless accepts takes it, else taken.
template<typename T, typename Accepts, typename Take>
MemberRead readSlot(const Object& object, const std::string& name, T& value, Type* pActual,
                    const Accepts& accepts, const Take& take)
{
   // Null counts as missing and is tested before the type is recorded, so *pActual is left unset
   // in that case. For both other results it holds the stored type, and pActual must point to a
   // variable.
   const JsonValue* slot = findMemberValue(object, name.c_str());
   if (!slot || slot->IsNull())
      return MemberRead::MISSING;
   *pActual = typeOf(*slot);
   // value is written just after this test, so a caller's default survives a missing or mistyped
   // member.
   if (!accepts(*slot))
      return MemberRead::WRONG_TYPE;
   take(*slot, value);
   return MemberRead::READ;
}

// A deep copy of the slot into the handle's own slot, as assigning a new
// root would store it; safe when the handle's slot holds the source.
void copyInto(const JsonValue& slot, const Value& value)
{
   JsonValue copy(slot, allocator());
   moveInto(Access::value(value), copy);
}

// Goes by how the number is stored, not by its value: 3.0 in JSON text is stored as a double and
// refused, although it is whole.
bool isIntegerStored(const JsonValue& slot)
{
   return slot.IsNumber() && !slot.IsDouble();
}

} // namespace

MemberRead readMember(const Object& object, const std::string& name, Object& value, Type* pActual)
{
   return readSlot(
      object, name, value, pActual, [](const JsonValue& slot) { return slot.IsObject(); },
      [](const JsonValue& slot, Object& target) { copyInto(slot, target); });
}

MemberRead readMember(const Object& object, const std::string& name, Array& value, Type* pActual)
{
   return readSlot(
      object, name, value, pActual, [](const JsonValue& slot) { return slot.IsArray(); },
      [](const JsonValue& slot, Array& target) { copyInto(slot, target); });
}

// The length is passed along, so a string with NUL bytes inside arrives whole.
MemberRead readMember(const Object& object, const std::string& name, std::string& value,
                      Type* pActual)
{
   return readSlot(
      object, name, value, pActual, [](const JsonValue& slot) { return slot.IsString(); },
      [](const JsonValue& slot, std::string& target) {
         target.assign(slot.GetString(), slot.GetStringLength());
      });
}

MemberRead readMember(const Object& object, const std::string& name, bool& value, Type* pActual)
{
   return readSlot(
      object, name, value, pActual, [](const JsonValue& slot) { return slot.IsBool(); },
      [](const JsonValue& slot, bool& target) { target = slot.GetBool(); });
}

// An integer outside the range of int is a wrong type, not a truncated value: 3000000000 is
// refused here but accepted by the uint64_t overload.
MemberRead readMember(const Object& object, const std::string& name, int& value, Type* pActual)
{
   return readSlot(
      object, name, value, pActual,
      [](const JsonValue& slot) { return isIntegerStored(slot) && slot.IsInt(); },
      [](const JsonValue& slot, int& target) { target = slot.GetInt(); });
}

// Negative numbers are refused: -1 gives WRONG_TYPE instead of wrapping round to a huge value.
MemberRead readMember(const Object& object, const std::string& name, uint64_t& value, Type* pActual)
{
   return readSlot(
      object, name, value, pActual,
      [](const JsonValue& slot) { return isIntegerStored(slot) && slot.IsUint64(); },
      [](const JsonValue& slot, uint64_t& target) { target = slot.GetUint64(); });
}

} // namespace detail

// Appends to values without emptying it, and an empty array succeeds while adding nothing.
// Elements read before a bad one remain: for ["a", 1] values gains "a" and the error names element
// 1, counting from 0.
Error readObject(const Object& object, const std::string& name, std::vector<std::string>& values)
{
   const JsonValue* slot = findMemberValue(object, name.c_str());
   if (!slot || slot->IsNull())
      return detail::missingMemberError(name, ERROR_LOCATION);
   if (!slot->IsArray())
      return jsonReadError(INVALID_TYPE, "Member " + name + " is not an array.", ERROR_LOCATION);

   int64_t index = 0;
   for (const JsonValue& element : slot->GetArray())
   {
      if (!element.IsString())
      {
         // typeid's name depends on the compiler, so the wording of this message is not the same
         // on every platform.
         return jsonReadError(INVALID_TYPE,
                              "Element " + std::to_string(index) + " of member " + name +
                                 " is of type " + typeAsString(typeOf(element)) +
                                 " which is not compatible with the requested type " +
                                 typeid(std::string).name() + ".",
                              ERROR_LOCATION);
      }
      values.emplace_back(element.GetString(), element.GetStringLength());
      ++index;
   }
   return Success();
}

} // namespace json
} // namespace core
} // namespace tavrind
