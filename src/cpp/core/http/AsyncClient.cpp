#include <core/http/AsyncClient.hpp>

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
      case 110:
      case 104:
      case 9:
      case 32:
      case 2:
         return true;
      default:
         return false;
   }
}

} // namespace http
} // namespace core
} // namespace tavrind
