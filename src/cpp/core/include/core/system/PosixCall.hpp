/*
 * PosixCall.hpp
 *
 * Retrying system calls that a signal interrupted (EINTR), with the result
 * as it is, as an Error at the caller's location, or logged. Header-only
 * templates with no state; the plain forms call nothing but the callable,
 * so a forked child may use them before exec.
 */
#ifndef CORE_SYSTEM_POSIX_CALL_HPP
#define CORE_SYSTEM_POSIX_CALL_HPP

#include <cerrno>
#include <cstdint>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

namespace tavrind {
namespace core {
namespace system {

// Calls the function again while it answers -1 with errno EINTR; answers its
// last result (for read and write).
template<typename Function>
auto posixCall(const Function& call) -> decltype(call())
{
   decltype(call()) result;
   do
   {
      result = call();
   } while (result == -1 && errno == EINTR);
   return result;
}

// The same, storing the result through pResult when given; a final -1 is the
// system error of errno at location.
template<typename Function, typename Result = decltype(std::declval<Function>()())>
Error posixCall(const Function& call, const ErrorLocation& location, Result* pResult = nullptr)
{
   Result result = posixCall(call);
   if (pResult)
      *pResult = result;
   if (result == -1)
      return systemError(errno, location);
   return Success();
}

// The same, logging a failure instead of returning it: for clean-up such as
// closing a descriptor, whose failure the caller cannot act on.
template<typename Function>
void safePosixCall(const Function& call, const ErrorLocation& location)
{
   Error error = posixCall(call, location);
   if (error)
      log::logError(error);
}

} // namespace system
} // namespace core
} // namespace tavrind

#endif
