/*
 * SafeConvert.hpp
 *
 * Conversions between numbers and text that never throw: numberToString
 * writes a value through a string stream, stringTo reads one back. A failure
 * inside numberToString is logged and gives the empty text; stringTo answers
 * its default. Stateless: any thread may call them.
 */
#ifndef SHARED_CORE_SAFE_CONVERT_HPP
#define SHARED_CORE_SAFE_CONVERT_HPP

#include <exception>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <type_traits>

#include <shared_core/Error.hpp>

namespace tavrind {
namespace core {
namespace safe_convert {

namespace detail {

// Logs an exception caught by a conversion at the conversion's location:
// "Unexpected exception: " and its text, or "Unknown exception" when null.
void logConversionException(const std::exception* exception, const ErrorLocation& location);

} // namespace detail

// Fixed-point notation with six digits after the point: 2.5 gives 2.500000.
std::string numberToString(double value, bool classicLocale = true);

// The value with the stream's default formatting for its type: integers in
// plain decimal, bool as 1 or 0, texts unchanged (a null C string gives the
// empty text). With classicLocale the "C" locale is used whatever the global
// locale is; otherwise the global locale of the moment.
template<typename T>
std::string numberToString(const T& value, bool classicLocale = true)
{
   try
   {
      std::ostringstream stream(std::ios_base::out);
      if (classicLocale)
         stream.imbue(std::locale::classic());
      stream << value;
      return stream.str();
   }
   catch (const std::exception& e)
   {
      detail::logConversionException(&e, ERROR_LOCATION);
   }
   catch (...)
   {
      detail::logConversionException(nullptr, ERROR_LOCATION);
   }
   return std::string();
}

// The whole text read as a number of type T in the classic locale; the
// default when the text is empty, has characters left over (white space
// included), does not fit the type, or is negative for an unsigned type.
template<typename T>
T stringTo(const std::string& text, T defaultValue)
{
   static_assert(std::is_arithmetic<T>::value, "stringTo reads numbers only");
   try
   {
      if (text.empty())
         return defaultValue;
      if (std::is_unsigned<T>::value && text[0] == '-')
         return defaultValue;

      std::istringstream stream(text);
      stream.imbue(std::locale::classic());
      stream.unsetf(std::ios_base::skipws);

      T value;
      stream >> value;
      if (stream.fail() || stream.bad())
         return defaultValue;
      if (stream.peek() != std::char_traits<char>::eof())
         return defaultValue;
      return value;
   }
   catch (...)
   {
      return defaultValue;
   }
}

} // namespace safe_convert
} // namespace core
} // namespace tavrind

#endif
