// The library's assertion macro calls these handlers instead of aborting: a
// failed check becomes one WARNING line and execution goes on.

#include <string>

#include <boost/assert.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

namespace {

// A failing lock primitive of the logger asserts, and the handler logs through
// the same lock: an assertion raised while this thread is already reporting
// one is dropped, which ends the recursion.
thread_local bool t_reportingAssertion = false;

void reportAssertion(const std::string& message, const char* function, const char* file, long line)
{
   if (t_reportingAssertion)
      return;
   t_reportingAssertion = true;
   try
   {
      tavrind::core::log::logWarningMessage(message,
                                            tavrind::core::ErrorLocation(function, file, line));
   }
   catch (...)
   {
      t_reportingAssertion = false;
      throw;
   }
   t_reportingAssertion = false;
}

} // anonymous namespace

namespace boost {

void assertion_failed(const char* expr, const char* function, const char* file, long line)
{
   reportAssertion("ASSERTION FAILED: " + std::string(expr), function, file, line);
}

void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file,
                          long line)
{
   reportAssertion("ASSERTION FAILED: " + std::string(expr) + " - " + std::string(msg), function,
                   file, line);
}

} // namespace boost
