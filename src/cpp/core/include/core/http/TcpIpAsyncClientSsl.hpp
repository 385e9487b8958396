/*
 * TcpIpAsyncClientSsl.hpp
 *
 * The asynchronous HTTP client over TLS: connects the TCP socket under its
 * TLS stream with the connector, performs the TLS handshake (verifying the
 * server's certificate and name unless told not to, sending the server name
 * indication), then runs the exchange of AsyncClient through the stream. A
 * server that closes the connection without a TLS close notification ends
 * the body normally.
 *
 * Threads and ownership as in AsyncClient; create it with std::make_shared.
 * The TLS context and stream live as long as the client; the stream goes
 * first.
 */
#ifndef CORE_HTTP_TCP_IP_ASYNC_CLIENT_SSL_HPP
#define CORE_HTTP_TCP_IP_ASYNC_CLIENT_SSL_HPP

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <core/http/AsyncClient.hpp>

namespace tavrind {
namespace core {
namespace http {

using SslStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

extern template class AsyncClient<SslStream>;

class TcpIpAsyncClientSsl : public AsyncClient<SslStream>
{
public:
   // With verify, the server's certificate must chain to the system's trusted
   // certificates or to one of the PEM certificates in certificateAuthority,
   // and name `address`. The server name indication carries hostName, or
   // `address` when it is empty. Throws when the TLS context cannot be made
   // or the system's trusted certificates cannot be loaded.
   TcpIpAsyncClientSsl(
      boost::asio::io_context& ioContext, const std::string& address, const std::string& port,
      bool verify, const std::string& certificateAuthority = std::string(),
      const boost::posix_time::time_duration& connectionTimeout = boost::posix_time::pos_infin,
      const std::string& hostName = std::string());
   ~TcpIpAsyncClientSsl() override;

protected:
   SslStream& socket() override { return *socket_; }
   void connectAndWriteRequest() override;
   std::string getDefaultHostHeader() override;
   const char* urlScheme() const override;
   bool isShutdownError(const boost::system::error_code& ec) override;

private:
   void performHandshake();
   void handleHandshake(const boost::system::error_code& ec);

   boost::asio::ssl::context sslContext_;
   std::unique_ptr<SslStream> socket_;
   std::string address_;
   std::string port_;
   bool verify_;
   boost::posix_time::time_duration connectionTimeout_;
};

} // namespace http
} // namespace core
} // namespace tavrind

#endif
