/*
 * JsonReaders.hpp
 *
 * Typed member readers: readObject takes a member of a JSON object into a
 * variable and reports a missing member (absent, or null) or a member of the
 * wrong type always the same way, as a "JsonReadError" error with code 1 or
 * 2. Readers never change the object they read. Included by Json.hpp.
 *
 * Supported types: Object, Array, std::string, bool, int, uint64_t, and
 * std::vector<std::string> (plain form only). Forms:
 *   readObject(object, name, value)                  plain
 *   readObject(object, name, boost::optional<T>&)    missing leaves it as it was
 *   readObject(object, name, defaultValue, value)    missing gives the default
 *   readObject(object, name1, value1, "name2", value2, ...)
 *                                                    each pair as the plain form
 * An integer that the requested integer type cannot hold has the wrong type,
 * so it is never cut to its low bits. The optional form needs
 * <boost/optional.hpp> at the call.
 */
#ifndef SHARED_CORE_JSON_JSON_READERS_HPP
#define SHARED_CORE_JSON_JSON_READERS_HPP

#include <shared_core/json/Json.hpp>

#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/optional/optional_fwd.hpp>

namespace tavrind {
namespace core {
namespace json {

enum JsonReadError
{
   MISSING_MEMBER = 1,
   INVALID_TYPE = 2
};

// Success for code 0, else the "JsonReadError" error with that code, message
// and location.
Error jsonReadError(int code, const std::string& message, const ErrorLocation& location);

namespace detail {

// The JSON type that a requested type accepts.
template<typename T>
struct MemberType;

template<>
struct MemberType<Object>
{
   static const Type type = OBJECT;
};

template<>
struct MemberType<Array>
{
   static const Type type = ARRAY;
};

template<>
struct MemberType<std::string>
{
   static const Type type = STRING;
};

template<>
struct MemberType<bool>
{
   static const Type type = BOOLEAN;
};

template<>
struct MemberType<int>
{
   static const Type type = INTEGER;
};

template<>
struct MemberType<uint64_t>
{
   static const Type type = INTEGER;
};

// Whether a value of the accepted JSON type fits T; integers are checked
// against the range of their type.
template<typename T>
bool fits(const Value&)
{
   return true;
}

template<>
inline bool fits<int>(const Value& value)
{
   return value.isInt();
}

template<>
inline bool fits<uint64_t>(const Value& value)
{
   return value.isUInt64();
}

// "Member <name> does not exist in the specified JSON object."
Error missingMemberError(const std::string& name, const ErrorLocation& location);

// "Member <name> has type <Type> which is not compatible with requested type <typeName>."
Error memberTypeError(const std::string& name, Type actual, const char* typeName,
                      const ErrorLocation& location);

// What reading one member found.
enum class MemberRead
{
   MISSING,    // no member of that name, or one holding null
   WRONG_TYPE, // another JSON type than the one the variable's type accepts
   READ        // the member's value is in the variable
};

// Look the first member of that name up once, in the object's own storage,
// and take its value into the variable when isType accepts it; the variable
// is written only then. *pActual gets the member's type. No handle is made
// on the way; an Object or Array is taken as a deep copy.
MemberRead readMember(const Object& object, const std::string& name, Object& value, Type* pActual);
MemberRead readMember(const Object& object, const std::string& name, Array& value, Type* pActual);
MemberRead readMember(const Object& object, const std::string& name, std::string& value,
                      Type* pActual);
MemberRead readMember(const Object& object, const std::string& name, bool& value, Type* pActual);
MemberRead readMember(const Object& object, const std::string& name, int& value, Type* pActual);
MemberRead readMember(const Object& object, const std::string& name, uint64_t& value,
                      Type* pActual);

} // namespace detail

// False for null; otherwise whether the value has the JSON type that T
// accepts and, for an integer, fits T.
template<typename T>
bool isType(const Value& value)
{
   return !value.isNull() && value.getType() == detail::MemberType<T>::type &&
          detail::fits<T>(value);
}

template<typename T>
Error readObject(const Object& object, const std::string& name, T& value)
{
   Type actual = UNKNOWN;
   switch (detail::readMember(object, name, value, &actual))
   {
      case detail::MemberRead::MISSING:
         return detail::missingMemberError(name, ERROR_LOCATION);
      case detail::MemberRead::WRONG_TYPE:
         return detail::memberTypeError(name, actual, typeid(T).name(), ERROR_LOCATION);
      case detail::MemberRead::READ:
         break;
   }
   return Success();
}

template<typename T>
Error readObject(const Object& object, const std::string& name, boost::optional<T>& value)
{
   Type actual = UNKNOWN;
   T read;
   switch (detail::readMember(object, name, read, &actual))
   {
      case detail::MemberRead::MISSING:
         break;
      case detail::MemberRead::WRONG_TYPE:
         return detail::memberTypeError(name, actual, typeid(T).name(), ERROR_LOCATION);
      case detail::MemberRead::READ:
         value = std::move(read);
         break;
   }
   return Success();
}

// The default is not a deduced parameter, so readObject(object, "n", 0, u64) works.
template<typename T>
Error readObject(const Object& object, const std::string& name,
                 const typename std::common_type<T>::type& defaultValue, T& value)
{
   Type actual = UNKNOWN;
   switch (detail::readMember(object, name, value, &actual))
   {
      case detail::MemberRead::MISSING:
         value = defaultValue;
         break;
      case detail::MemberRead::WRONG_TYPE:
         return detail::memberTypeError(name, actual, typeid(T).name(), ERROR_LOCATION);
      case detail::MemberRead::READ:
         break;
   }
   return Success();
}

// Appends every element's text; the vector is not cleared first, and the
// strings before a wrong element stay appended.
Error readObject(const Object& object, const std::string& name, std::vector<std::string>& values);

// Later names are usually text constants; anything that makes a std::string will do.
template<typename T, typename Name, typename U, typename... Rest>
Error readObject(const Object& object, const std::string& name, T& value, const Name& nextName,
                 U& nextValue, Rest&&... rest)
{
   Error error = readObject(object, name, value);
   if (error)
      return error;
   return readObject(object, std::string(nextName), nextValue, std::forward<Rest>(rest)...);
}

} // namespace json
} // namespace core
} // namespace tavrind

#endif
