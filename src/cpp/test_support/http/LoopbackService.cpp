/*
 * Brings up the loopback acceptor and I/O thread for the test servers and builds the URLs that
 * reach them.
 */
#include "LoopbackService.hpp"

#include <cstdio>
#include <exception>

#include <boost/asio/ip/address.hpp>

namespace tavrind {
namespace test {
namespace http {

namespace asio = boost::asio;

void listenOnLoopback(asio::ip::tcp::acceptor& acceptor)
{
   asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
   acceptor.open(endpoint.protocol());
   acceptor.bind(endpoint);
   acceptor.listen();
}

std::thread runServiceThread(asio::io_context& io, const char* owner)
{
   // The context and the owner's name are not copied, so both must outlive the thread.
   return std::thread([&io, owner] {
      // After a handler throws, run() may be called again without a restart, and the handlers
      // still queued get their turn.
      for (;;)
      {
         try
         {
            io.run();
            return;
         }
         catch (const std::exception& e)
         {
            std::fprintf(stderr, "%s: handler failed: %s\n", owner, e.what());
         }
      }
   });
}

std::string loopbackUrl(bool tls, uint16_t port, const std::string& path)
{
   return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
}

} // namespace http
} // namespace test
} // namespace tavrind
