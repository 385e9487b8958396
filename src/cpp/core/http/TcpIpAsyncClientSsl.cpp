/*
 * Runs the asynchronous HTTP client over TLS. The constructor prepares the context, the stream and
 * the server name; connectAndWriteRequest then opens the TCP connection, performHandshake
 * negotiates TLS on it, and handleHandshake either writes the request or reports the failure. A
 * rejected certificate gets a description of its own, while other handshake errors take the
 * general error path.
 */
#include <core/http/TcpIpAsyncClientSsl.hpp>

#include <core/http/TlsClientContext.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/error.hpp>

#include <core/http/URL.hpp>

#include "AsyncClientImpl.hpp"

namespace tavrind {
namespace core {
namespace http {

template class AsyncClient<SslStream>;

namespace {

// Takes the oldest entry off OpenSSL's per-thread error queue, so it must be called right after
// the failing call, and once per error.
boost::system::error_code lastSslError()
{
   return boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                    boost::asio::error::get_ssl_category());
}

} // anonymous namespace

TcpIpAsyncClientSsl::TcpIpAsyncClientSsl(boost::asio::io_context& ioContext,
                                         const std::string& address, const std::string& port,
                                         bool verify, const std::string& certificateAuthority,
                                         const boost::posix_time::time_duration& connectionTimeout,
                                         const std::string& hostName)
   : AsyncClient(ioContext), sslContext_(boost::asio::ssl::context::tls_client), address_(address),
     port_(port), verify_(verify), connectionTimeout_(connectionTimeout)
{
   // The context must be configured before the stream is built, because an SSL object takes over
   // its context's settings when it is created.
   configureTlsClientContext(sslContext_, verify_, certificateAuthority);

   socket_.reset(new SslStream(ioContext, sslContext_));

   // This is the name sent to the server in the handshake. It may differ from address_, which is
   // what performHandshake has the certificate checked against.
   const std::string& serverName = hostName.empty() ? address_ : hostName;
   if (!::SSL_set_tlsext_host_name(socket_->native_handle(), serverName.c_str()))
      log::logError(Error(lastSslError(), ERROR_LOCATION));
}

TcpIpAsyncClientSsl::~TcpIpAsyncClientSsl() = default;

void TcpIpAsyncClientSsl::connectAndWriteRequest()
{
   std::shared_ptr<TcpIpAsyncClientSsl> self =
      std::static_pointer_cast<TcpIpAsyncClientSsl>(shared_from_this());
   connectTcpSocket(address_, port_, connectionTimeout_, [self] { self->performHandshake(); });
}

void TcpIpAsyncClientSsl::performHandshake()
{
   // The client may have been closed while the TCP connection was being opened.
   if (stopIfClosed())
      return;

   // The expected host must be set before the handshake, since the certificate is verified during
   // it.
   if (verify_)
      checkPeerHost(socket_->native_handle(), address_);

   std::shared_ptr<TcpIpAsyncClientSsl> self =
      std::static_pointer_cast<TcpIpAsyncClientSsl>(shared_from_this());
   socket_->async_handshake(
      boost::asio::ssl::stream_base::client,
      boost::asio::bind_executor(strand_, [self](const boost::system::error_code& ec) {
         self->runStep(ERROR_LOCATION, [&] { self->handleHandshake(ec); });
      }));
}

void TcpIpAsyncClientSsl::handleHandshake(const boost::system::error_code& ec)
{
   // Handshake failures, a rejected certificate included, are not retried.
   if (!ec)
   {
      writeRequest();
      return;
   }
   // An empty refusal means that verification recorded no error, so the handshake failed for some
   // other reason.
   const std::string refusal = certificateRefusal(socket_->native_handle());
   if (refusal.empty())
   {
      handleErrorCode(ec, ERROR_LOCATION);
      return;
   }
   Error error(ec, ERROR_LOCATION);
   error.addProperty("description", "The server's certificate was not accepted (" + refusal +
                                       ") for " + describeRequest());
   handleError(error);
}

std::string TcpIpAsyncClientSsl::getDefaultHostHeader()
{
   return URL::hostPart(address_, port_);
}

const char* TcpIpAsyncClientSsl::urlScheme() const
{
   return "https";
}

bool TcpIpAsyncClientSsl::isShutdownError(const boost::system::error_code& ec)
{
   return util::isSslShutdownError(ec);
}

} // namespace http
} // namespace core
} // namespace tavrind
