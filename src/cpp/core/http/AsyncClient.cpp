/*
 * Tells whether an error merely means that the connection is gone: end of file from Boost.Asio, or
 * one of five errno values under the category name "system".
 */
#include <core/http/AsyncClient.hpp>

#include <cerrno>

#include <boost/asio/error.hpp>

namespace tavrind {
namespace core {
namespace http {

bool isConnectionClosedError(const Error& error)
{
   if (error == boost::asio::error::eof)
      return true;
   if (error.getName() != "system")
      return false;
   switch (error.getCode())
   {
      case ETIMEDOUT:
      case ECONNRESET:
      case EBADF:
      case EPIPE:
      case ENOENT:
         return true;
      default:
         return false;
   }
}

} // namespace http
} // namespace core
} // namespace tavrind
