/*
 * TcpIpAsyncClient.hpp
 *
 * The asynchronous HTTP client over plain TCP: connects its socket to the
 * address and port with the connector, then runs the exchange of
 * AsyncClient. Threads and ownership as there; create it with
 * std::make_shared.
 */
#ifndef CORE_HTTP_TCP_IP_ASYNC_CLIENT_HPP
#define CORE_HTTP_TCP_IP_ASYNC_CLIENT_HPP

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include <core/http/AsyncClient.hpp>

namespace tavrind {
namespace core {
namespace http {

extern template class AsyncClient<boost::asio::ip::tcp::socket>;

class TcpIpAsyncClient : public AsyncClient<boost::asio::ip::tcp::socket>
{
public:
   // Nothing is opened or resolved here. An infinite time-out means none.
   TcpIpAsyncClient(
      boost::asio::io_context& ioContext, const std::string& address, const std::string& port,
      const boost::posix_time::time_duration& connectionTimeout = boost::posix_time::pos_infin);
   ~TcpIpAsyncClient() override;

protected:
   boost::asio::ip::tcp::socket& socket() override { return socket_; }
   void connectAndWriteRequest() override;
   std::string getDefaultHostHeader() override;
   const char* urlScheme() const override;

private:
   boost::asio::ip::tcp::socket socket_;
   std::string address_;
   std::string port_;
   boost::posix_time::time_duration connectionTimeout_;
};

} // namespace http
} // namespace core
} // namespace tavrind

#endif
