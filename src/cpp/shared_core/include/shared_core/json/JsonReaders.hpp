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

// How a member of the requested type is recognised and taken.
template<typename T>
struct MemberType;

template<>
struct MemberType<Object>
{
   static const Type type = OBJECT;
   static Object take(const Value& value) { return value.getValue<Object>(); }
};

template<>
struct MemberType<Array>
{
   static const Type type = ARRAY;
   static Array take(const Value& value) { return value.getValue<Array>(); }
};

template<>
struct MemberType<std::string>
{
   static const Type type = STRING;
   static std::string take(const Value& value) { return value.getString(); }
};

template<>
struct MemberType<bool>
{
   static const Type type = BOOLEAN;
   static bool take(const Value& value) { return value.getBool(); }
};

template<>
struct MemberType<int>
{
   static const Type type = INTEGER;
   static int take(const Value& value) { return value.getInt(); }
};

template<>
struct MemberType<uint64_t>
{
   static const Type type = INTEGER;
   static uint64_t take(const Value& value) { return value.getUInt64(); }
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

// A view of the first member of that name's value, or null when there is none.
Value memberValue(const Object& object, const std::string& name);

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
   Value member = detail::memberValue(object, name);
   if (member.isNull())
      return detail::missingMemberError(name, ERROR_LOCATION);
   if (!isType<T>(member))
      return detail::memberTypeError(name, member.getType(), typeid(T).name(), ERROR_LOCATION);
   value = detail::MemberType<T>::take(member);
   return Success();
}

template<typename T>
Error readObject(const Object& object, const std::string& name, boost::optional<T>& value)
{
   Value member = detail::memberValue(object, name);
   if (member.isNull())
      return Success();
   if (!isType<T>(member))
      return detail::memberTypeError(name, member.getType(), typeid(T).name(), ERROR_LOCATION);
   value = detail::MemberType<T>::take(member);
   return Success();
}

// The default is not a deduced parameter, so readObject(object, "n", 0, u64) works.
template<typename T>
Error readObject(const Object& object, const std::string& name,
                 const typename std::common_type<T>::type& defaultValue, T& value)
{
   Value member = detail::memberValue(object, name);
   if (member.isNull())
   {
      value = defaultValue;
      return Success();
   }
   if (!isType<T>(member))
      return detail::memberTypeError(name, member.getType(), typeid(T).name(), ERROR_LOCATION);
   value = detail::MemberType<T>::take(member);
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
