/*
 * Transport.hpp
 *
 * The byte stream under one test server connection: plain TCP or TLS over
 * TCP. Internal to tavrind_test_http. Used only from its connection's
 * strand; owns the socket.
 */
#ifndef TEST_SUPPORT_HTTP_TRANSPORT_HPP
#define TEST_SUPPORT_HTTP_TRANSPORT_HPP

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <test_support/http/HttpTestServer.hpp>

namespace tavrind {
namespace test {
namespace http {

class Transport
{
public:
   using Completion = std::function<void(const boost::system::error_code&, size_t)>;
   using Done = std::function<void(const boost::system::error_code&)>;

   virtual ~Transport() = default;

   virtual boost::asio::ip::tcp::socket& tcp() = 0;

   // The TLS handshake; a plain transport completes at once.
   virtual void handshake(Done done) = 0;

   virtual void readSome(boost::asio::mutable_buffer buffer, Completion completion) = 0;

   // Writes every byte of the buffer.
   virtual void write(boost::asio::const_buffer buffer, Completion completion) = 0;

   // The orderly end of the server's side: close_notify over TLS; then the
   // TCP write side is shut down. No read may be pending on a TLS transport.
   virtual void finish(Done done) = 0;

   // Whether finish() needs reading stopped first.
   virtual bool finishNeedsExclusiveStream() const = 0;

   // The server name the client sent in its handshake.
   virtual std::string serverName() const = 0;

   // Closes the TCP socket at once (no TLS close_notify); with `reset`, an
   // RST goes to the peer instead of a FIN.
   void closeNow(bool reset);

   // Shuts down the TCP write side.
   void shutdownSend();
};

std::unique_ptr<Transport> makePlainTransport(boost::asio::ip::tcp::socket socket);
std::unique_ptr<Transport> makeTlsTransport(boost::asio::ip::tcp::socket socket,
                                            boost::asio::ssl::context& context);

// The server side of TLS with the identity's certificate and key.
std::unique_ptr<boost::asio::ssl::context> makeServerTlsContext(const TlsIdentity& identity);

} // namespace http
} // namespace test
} // namespace tavrind

#endif
