/*
 * Turns a double into fixed-notation text; an exception on the way is logged and answered with an
 * empty string, the caller's only sign of failure.
 */
#include <shared_core/SafeConvert.hpp>

#include <ios>

#include <shared_core/Logger.hpp>

namespace tavrind {
namespace core {
namespace safe_convert {

namespace detail {

void logConversionException(const std::exception* exception, const ErrorLocation& location)
{
   try
   {
      if (exception != nullptr)
         log::logErrorMessage(std::string("Unexpected exception: ") + exception->what(), location);
      else
         log::logErrorMessage("Unknown exception", location);
   }
   catch (...)
   {
      // Reporting a failed conversion must not fail the conversion's caller.
   }
}

} // namespace detail

std::string numberToString(double value, bool classicLocale)
{
   try
   {
      std::ostringstream stream(std::ios_base::out);
      // Otherwise the stream uses the global locale, which may write a decimal comma or group
      // digits.
      if (classicLocale)
         stream.imbue(std::locale::classic());
      // With the default precision of six, 1.5 gives 1.500000 and 0.0000001 gives 0.000000.
      stream.setf(std::ios_base::fixed, std::ios_base::floatfield);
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

} // namespace safe_convert
} // namespace core
} // namespace tavrind
