/*
 * TcpIpAsyncConnector.hpp
 *
 * Opens the TCP connection of one HTTP exchange: looks a host and port up
 * (HostLookup.hpp: on a look-up thread that the I/O context never waits for
 * once the attempt is over), connects the caller's socket to the endpoints
 * one after another until one accepts, and optionally bounds the whole
 * attempt (look-up and every connection attempt) with a time-out. The
 * outcome arrives later, on a thread running the I/O context, through
 * exactly one of the two handlers; every error it reports says what failed
 * with the host and port in its "description".
 *
 * Held by a shared pointer: every pending look-up, connect or timer wait
 * holds one, so the connector lives until its last completion. The socket
 * belongs to the caller and must outlive those operations; on success it is
 * left open and connected. Completions run on the strand given at
 * construction (the owner's, so that the socket is never used from two
 * threads at once); the mutex serialises them as well and guards both flags
 * and the handlers. The handlers run with the mutex held and must not call
 * back into the connector, except for cancel. connect, cancel and
 * isLookingUp run on the strand, which alone touches the look-up and the
 * timer pointers.
 */
#ifndef CORE_HTTP_TCP_IP_ASYNC_CONNECTOR_HPP
#define CORE_HTTP_TCP_IP_ASYNC_CONNECTOR_HPP

#include <memory>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/mutex.hpp>

#include <shared_core/Error.hpp>

#include <core/http/ClientHandlers.hpp>
#include <core/http/HostLookup.hpp>

namespace tavrind {
namespace core {
namespace http {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// The TCP socket itself, or the one under a TLS stream.
using TcpSocket = boost::asio::ip::tcp::socket::lowest_layer_type;

class TcpIpAsyncConnector : public std::enable_shared_from_this<TcpIpAsyncConnector>
{
public:
   // Completions run on a strand of their own.
   TcpIpAsyncConnector(boost::asio::io_context& ioContext, TcpSocket* pSocket);
   TcpIpAsyncConnector(boost::asio::io_context& ioContext, TcpSocket* pSocket,
                       const Strand& strand);

   // Called once. A special time-out value (infinity, not-a-date-time) means
   // no limit; a zero or negative one expires at once. Reports: the
   // resolver's error, system error 5 for a look-up without endpoints, the
   // last attempt's error when every endpoint fails, 110 on time-out, 131
   // when a step or a handler threw.
   void connect(
      const std::string& address, const std::string& port, const ConnectHandler& connectedHandler,
      const ErrorHandler& errorHandler,
      const boost::posix_time::time_duration& connectionTimeout = boost::posix_time::pos_infin);

   // Gives the attempt up without a report: the look-up is let go and the
   // time-out stopped (the owner closes the socket, which ends a connect).
   void cancel();

   // True while the host-name look-up has not answered.
   bool isLookingUp() const;

private:
   using Endpoints = LookupEndpoints;

   void handleResolve(const boost::system::error_code& ec, const Endpoints& endpoints);
   // Tries endpoints_[next], and after it those that follow.
   void connectTo(std::size_t next);
   void handleConnect(const boost::system::error_code& ec, std::size_t tried);
   // The host and port as errors name them, with the address tried when the
   // host is a name.
   std::string target(const boost::asio::ip::tcp::endpoint* endpoint = nullptr) const;
   // A failure with its description.
   void reportFailure(int code, const std::string& description, const ErrorLocation& location);
   void reportFailure(const boost::system::error_code& ec, const std::string& description,
                      const ErrorLocation& location);
   void onConnectionTimeout(const boost::system::error_code& ec);

   // Runs the step under the mutex unless a failure was reported already; a
   // step that throws reports system error 131.
   template<typename Step>
   void runStep(const ErrorLocation& location, Step&& step);

   void handleUnexpectedError(const std::string& description, const ErrorLocation& location);
   void reportError(const Error& error);

   boost::asio::io_context& ioContext_;
   TcpSocket* pSocket_;
   Strand strand_;
   std::string address_;
   std::string port_;
   boost::posix_time::time_duration connectionTimeout_;
   std::shared_ptr<HostLookup> lookup_;
   Endpoints endpoints_;
   bool lookingUp_;
   ConnectHandler connectedHandler_;
   ErrorHandler errorHandler_;
   bool connected_;
   bool failed_;
   boost::mutex mutex_;
   std::shared_ptr<boost::asio::deadline_timer> connectionTimer_;
};

} // namespace http
} // namespace core
} // namespace tavrind

#endif
