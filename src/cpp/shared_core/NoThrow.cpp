#include <shared_core/NoThrow.hpp>

#include <string>

#include <shared_core/Logger.hpp>

namespace tavrind {
namespace core {

void logEscapedException(const char* what, const std::exception* exception) noexcept
{
   try
   {
      log::logErrorMessage(std::string("Unexpected exception while ") + what + ": " +
                              (exception != nullptr ? exception->what() : "unknown exception"),
                           ERROR_LOCATION);
   }
   catch (...)
   {
      // The step's caller must go on: the line is lost.
   }
}

} // namespace core
} // namespace tavrind
