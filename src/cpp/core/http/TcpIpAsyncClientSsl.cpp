#include <core/http/TcpIpAsyncClientSsl.hpp>

#include <memory>

#include <core/http/URL.hpp>

#include "AsyncClientImpl.hpp"

namespace tavrind {
namespace core {
namespace http {

template class AsyncClient<SslStream>;

TcpIpAsyncClientSsl::TcpIpAsyncClientSsl(boost::asio::io_context& ioContext,
                                         const std::shared_ptr<TlsClientContext>& tlsContext,
                                         const std::string& address, const std::string& port,
                                         const boost::posix_time::time_duration& connectionTimeout,
                                         const std::string& hostName)
   : AsyncClient(ioContext), tlsContext_(tlsContext), address_(address), port_(port),
     connectionTimeout_(connectionTimeout)
{
   socket_.reset(new SslStream(ioContext, tlsContext_->context()));
   tlsContext_->setServerName(*socket_, hostName.empty() ? address_ : hostName);
}

TcpIpAsyncClientSsl::TcpIpAsyncClientSsl(boost::asio::io_context& ioContext,
                                         const std::string& address, const std::string& port,
                                         bool verify, const std::string& certificateAuthority,
                                         const boost::posix_time::time_duration& connectionTimeout,
                                         const std::string& hostName)
   : TcpIpAsyncClientSsl(ioContext,
                         std::make_shared<TlsClientContext>(verify, certificateAuthority), address,
                         port, connectionTimeout, hostName)
{}

TcpIpAsyncClientSsl::~TcpIpAsyncClientSsl() = default;

void TcpIpAsyncClientSsl::connectAndWriteRequest()
{
   std::shared_ptr<TcpIpAsyncClientSsl> self =
      std::static_pointer_cast<TcpIpAsyncClientSsl>(shared_from_this());
   connectTcpSocket(address_, port_, connectionTimeout_, [self] { self->performHandshake(); });
}

void TcpIpAsyncClientSsl::performHandshake()
{
   if (stopIfClosed())
      return;

   tlsContext_->verifyHostName(*socket_, address_);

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
