/*
 * Recognizes the system errors ENOENT and ECONNREFUSED, so that no other failure counts as an
 * unavailable connection.
 */
#include <core/http/ConnectionRetryProfile.hpp>

#include <cerrno>

namespace tavrind {
namespace core {
namespace http {

bool isConnectionUnavailableError(const Error& error)
{
   // The name is tested too because an error number has a meaning only within its own category.
   return error.getName() == "system" &&
          (error.getCode() == ENOENT || error.getCode() == ECONNREFUSED);
}

} // namespace http
} // namespace core
} // namespace tavrind
