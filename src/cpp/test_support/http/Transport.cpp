/*
 * Gives plain TCP and TLS connections one asynchronous interface, so that connection code need not
 * know which it has. A connection goes through handshake, then reads and writes, then finish() or
 * an abrupt closeNow(). Buffers are not copied: the caller keeps their memory and the transport
 * alive until the completion runs.
 */
#include "Transport.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

namespace tavrind {
namespace test {
namespace http {

namespace asio = boost::asio;
using boost::system::error_code;

void Transport::closeNow(bool reset)
{
   error_code ignored;
   if (!tcp().is_open())
      return;
   // Lingering for zero seconds makes close drop unsent data and send an RST.
   if (reset)
      tcp().set_option(asio::socket_base::linger(true, 0), ignored);
   tcp().close(ignored);
}

void Transport::shutdownSend()
{
   // An error here would mean that the connection is already gone, which leaves nothing to shut
   // down.
   error_code ignored;
   tcp().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

namespace {

class PlainTransport : public Transport
{
public:
   explicit PlainTransport(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

   asio::ip::tcp::socket& tcp() override { return socket_; }

   void handshake(Done done) override
   {
      // Posted rather than called directly, so `done` runs after handshake() has returned, just as
      // it does with TLS.
      asio::post(socket_.get_executor(), [done] { done(error_code()); });
   }

   void readSome(asio::mutable_buffer buffer, Completion completion) override
   {
      socket_.async_read_some(buffer, completion);
   }

   void write(asio::const_buffer buffer, Completion completion) override
   {
      // async_write is made of several partial writes, so a second write must not start before
      // this one completes.
      asio::async_write(socket_, buffer, completion);
   }

   void finish(Done done) override
   {
      shutdownSend();
      asio::post(socket_.get_executor(), [done] { done(error_code()); });
   }

   bool finishNeedsExclusiveStream() const override { return false; }

   std::string serverName() const override { return {}; }

private:
   asio::ip::tcp::socket socket_;
};

class TlsTransport : public Transport
{
public:
   TlsTransport(asio::ip::tcp::socket socket, asio::ssl::context& context)
      : stream_(std::move(socket), context)
   {}

   asio::ip::tcp::socket& tcp() override { return stream_.next_layer(); }

   void handshake(Done done) override
   {
      stream_.async_handshake(asio::ssl::stream_base::server, done);
   }

   void readSome(asio::mutable_buffer buffer, Completion completion) override
   {
      stream_.async_read_some(buffer, completion);
   }

   void write(asio::const_buffer buffer, Completion completion) override
   {
      asio::async_write(stream_, buffer, completion);
   }

   void finish(Done done) override
   {
      // async_shutdown sends close_notify, then waits for the peer's; most
      // clients just close, which ends the wait with an error that does not
      // matter here.
      stream_.async_shutdown([this, done](const error_code&) {
         shutdownSend();
         done(error_code());
      });
   }

   // async_shutdown reads from the stream while it waits for the peer, and would clash with a read
   // of the connection.
   bool finishNeedsExclusiveStream() const override { return true; }

   std::string serverName() const override
   {
      const char* name =
         SSL_get_servername(const_cast<SSL*>(stream_.native_handle()), TLSEXT_NAMETYPE_host_name);
      // SSL_get_servername gives null when the client sent no name.
      return name ? name : "";
   }

private:
   // Mutable because native_handle() is not const, while serverName() is.
   mutable asio::ssl::stream<asio::ip::tcp::socket> stream_;
};

} // namespace

std::unique_ptr<Transport> makePlainTransport(asio::ip::tcp::socket socket)
{
   return std::make_unique<PlainTransport>(std::move(socket));
}

std::unique_ptr<Transport> makeTlsTransport(asio::ip::tcp::socket socket,
                                            asio::ssl::context& context)
{
   return std::make_unique<TlsTransport>(std::move(socket), context);
}

std::unique_ptr<asio::ssl::context> makeServerTlsContext(const TlsIdentity& identity)
{
   auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
   context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3);
   // Both loads throw when a file cannot be read or parsed, so a bad identity shows up here and
   // not in a handshake.
   context->use_certificate_chain_file(identity.certificateFile);
   context->use_private_key_file(identity.keyFile, asio::ssl::context::pem);
   return context;
}

} // namespace http
} // namespace test
} // namespace tavrind
