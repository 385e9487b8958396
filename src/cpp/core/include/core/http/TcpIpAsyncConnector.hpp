/*
 * TcpIpAsyncConnector.hpp
 *
 * Opens the TCP connection of one HTTP exchange: looks a host and port up
 * (HostLookup.hpp: on a look-up thread that the I/O context never waits for
 * once the attempt is over), connects the caller's socket to the endpoints
 * one after another until one accepts, and optionally bounds the whole
 * attempt (look-up and every connection attempt) with a time-out. With a
 * deadline (the time-out, or the caller's own through setDeadline), each
 * address but the last gets a share of the time left: that time divided by
 * the addresses still to try, and at least kMinAddressShare (or all that is
 * left, when less); an address that does not answer within its share is
 * given up for the next, so one that drops packets does not use up the
 * whole limit. The last address has all that is left. The outcome arrives
 * later, on a thread running the I/O context, through exactly one of the
 * two handlers; every error it reports says what failed with the host and
 * port in its "description", and names every address tried, with what
 * each one did, when the name had several.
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

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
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

   // The least time an address is given before the next is tried (unless
   // less than that is left): a slow but working server still answers.
   static constexpr std::chrono::seconds kMinAddressShare{2};

   // The time by which the caller gives the connection up (its own connect
   // limit, which may go on to cover a TLS handshake): the addresses share
   // what is left of it. Call before connect; without it only a finite
   // time-out given to connect is shared out.
   void setDeadline(const std::chrono::steady_clock::time_point& deadline);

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

   // For a name with several addresses, the address being tried and the
   // earlier ones with what each did (" while connecting to 10.0.0.2 after
   // 10.0.0.1: no answer within 2000 ms"); empty otherwise.
   std::string describeAttempts() const;

private:
   using Endpoints = LookupEndpoints;

   void handleResolve(const boost::system::error_code& ec, const Endpoints& endpoints);
   // Tries endpoints_[next], and after it those that follow.
   void connectTo(std::size_t next);
   void handleConnect(const boost::system::error_code& ec, std::size_t tried);
   // The share of the time left for an attempt with that many addresses
   // still to try, itself included; zero for no limit of its own.
   std::chrono::steady_clock::duration addressShare(std::size_t remaining) const;
   void onAddressShareOut(const boost::system::error_code& ec, std::size_t tried,
                          long long shareMs);
   // Records the failure of endpoints_[tried] and tries the next.
   void tryNextAfter(std::size_t tried, const std::string& failure);
   // The host and port as errors name them, with the address tried when the
   // host is a name.
   std::string target(const boost::asio::ip::tcp::endpoint* endpoint = nullptr) const;
   // The failures so far, in the order tried.
   std::string joinFailures() const;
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
   // The endpoint tried now, and "address: what it did" for those before it.
   std::size_t attempt_;
   std::vector<std::string> failures_;
   std::chrono::steady_clock::time_point deadline_;
   bool hasDeadline_;
   std::shared_ptr<boost::asio::steady_timer> shareTimer_;
   bool lookingUp_;
   ConnectHandler connectedHandler_;
   ErrorHandler errorHandler_;
   bool connected_;
   bool failed_;
   boost::mutex mutex_;
   std::shared_ptr<boost::asio::steady_timer> connectionTimer_;
};

} // namespace http
} // namespace core
} // namespace tavrind

#endif
