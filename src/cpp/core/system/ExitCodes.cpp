/*
 * Logs a failure and turns it into exit status 1; an Error that holds no error logs nothing but
 * still gives 1, and success is 0.
 */
#include <core/system/ExitCodes.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

namespace tavrind {
namespace core {
namespace system {

int logAndFail(const Error& error, const ErrorLocation& location)
{
   if (error.isError())
      log::logError(error, location);
   return 1;
}

int logMessageAndFail(const std::string& message, const ErrorLocation& location)
{
   log::logErrorMessage(message, location);
   return 1;
}

int successExitCode()
{
   return 0;
}

} // namespace system
} // namespace core
} // namespace tavrind
