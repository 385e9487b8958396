/*
 * WebsocketClient.hpp
 *
 * The pod websocket client: one websocket connection to a URL, over TLS or
 * plain TCP, on which the caller sends binary frames and which it closes.
 * What happens is reported through four handlers: open, each server
 * message, close of an open connection, and an error when the connection
 * never opened or, with a first-message limit, when the server has not
 * spoken within it after the handshake (error 104; the connection is then
 * closed and its close not reported). It runs on the I/O context it is given and has no thread of
 * its own; every handler runs on one of that context's threads, one after
 * another for a connection.
 *
 * Ownership: clients are made by makeWebsocketClient inside a shared
 * pointer, which destroys them with their concrete type. While a connection
 * is under way the library's callbacks hold the client, so it lives on after
 * the caller drops its pointer until the connection has closed or failed.
 * write and close are meant to be called from the message handler.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_WEBSOCKET_CLIENT_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_WEBSOCKET_CLIENT_HPP

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <shared_core/Error.hpp>

#include <core/http/Header.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

typedef boost::function<void()> WebsocketOpenHandler;
typedef boost::function<void(const std::string&)> WebsocketMessageHandler;
typedef boost::function<void()> WebsocketCloseHandler;
typedef boost::function<void(const core::Error&)> WebsocketErrorHandler;

class IWebsocketClient
{
public:
   // Asks for a normal close (1000) once the connection is known from a
   // server message; otherwise does nothing.
   virtual void close() = 0;

   // Starts connecting; every outcome arrives through the handlers. Called
   // once per client.
   virtual void execute(const WebsocketOpenHandler& onOpen,
                        const WebsocketMessageHandler& onMessage,
                        const WebsocketCloseHandler& onClose,
                        const WebsocketErrorHandler& onError) = 0;

   // Sends the payload as one binary frame once the connection is known
   // from a server message; before that, and after the connection has
   // ended, sends nothing and succeeds.
   virtual core::Error write(const std::string& payload) = 0;

protected:
   // Destroyed only through the shared pointer that made it.
   ~IWebsocketClient() = default;
};

// A client for the URL with the handshake headers (a "Host" header is added
// from the URL unless one is given). With tls the server is checked as
// every TLS client of the program checks it, under verify and the extra
// PEM authorities of certificateAuthority; without tls both are ignored. A
// first-message limit of zero is none.
boost::shared_ptr<IWebsocketClient> makeWebsocketClient(
   bool tls, boost::asio::io_context& ioContext, const std::string& url,
   const core::http::Headers& headers, bool verify, const std::string& certificateAuthority,
   std::chrono::milliseconds firstMessageLimit = std::chrono::milliseconds::zero());

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
