/*
 * Runs the asynchronous HTTP client over a plain TCP socket: it connects within the given timeout,
 * then goes straight on to writing the request, with no handshake between.
 */
#include <core/http/TcpIpAsyncClient.hpp>

#include <core/http/URL.hpp>

#include "AsyncClientImpl.hpp"

namespace tavrind {
namespace core {
namespace http {

// Emits the template's code for this socket type here, from the definitions in
// AsyncClientImpl.hpp.
template class AsyncClient<boost::asio::ip::tcp::socket>;

TcpIpAsyncClient::TcpIpAsyncClient(boost::asio::io_context& ioContext, const std::string& address,
                                   const std::string& port,
                                   const boost::posix_time::time_duration& connectionTimeout)
   : AsyncClient(ioContext), socket_(ioContext), address_(address), port_(port),
     connectionTimeout_(connectionTimeout)
{}

TcpIpAsyncClient::~TcpIpAsyncClient() = default;

void TcpIpAsyncClient::connectAndWriteRequest()
{
   // The callback holds this pointer, so the client outlives the pending connect.
   std::shared_ptr<TcpIpAsyncClient> self =
      std::static_pointer_cast<TcpIpAsyncClient>(shared_from_this());
   connectTcpSocket(address_, port_, connectionTimeout_, [self] { self->writeRequest(); });
}

std::string TcpIpAsyncClient::getDefaultHostHeader()
{
   return URL::hostPart(address_, port_);
}

const char* TcpIpAsyncClient::urlScheme() const
{
   return "http";
}

} // namespace http
} // namespace core
} // namespace tavrind
