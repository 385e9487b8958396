/*
 * WebsocketClient.hpp
 *
 * The pod websocket client: one websocket connection to a URL, over TLS or
 * plain TCP, on which the caller sends binary frames and which it closes.
 * What happens is reported through four handlers: open (with the
 * subprotocol the server chose among those offered), each server message,
 * close of an open connection (with the server's close code and reason),
 * and an error when the connection never opened (for a server that answered
 * the upgrade with another status than 101, a protocol error whose
 * description names the status, the reason phrase and the message of the
 * Status object that came with it, quoted and bounded) or a limit ran out: with a
 * first-message limit, the server has not spoken within it after the
 * handshake (error 104); with an end limit set by endWithin, the connection
 * has not ended in time (error 110). After such a limit the connection is
 * closed and its close not reported. It runs on the I/O context it is given
 * and has no thread of its own; every handler runs on one of that context's
 * threads, one after another for a connection.
 *
 * Ownership: clients are made by makeWebsocketClient inside a shared
 * pointer, which destroys them with their concrete type. While a connection
 * is under way the library's callbacks hold the client, so it lives on after
 * the caller drops its pointer until the connection has closed or failed.
 * write, close and endWithin are meant to be called from the message
 * handler.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_WEBSOCKET_CLIENT_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_WEBSOCKET_CLIENT_HPP

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <shared_core/Error.hpp>

#include <core/http/Header.hpp>

namespace tavrind {
namespace core {
namespace http {
class TlsClientContext;
} // namespace http
} // namespace core
namespace job_launcher {
namespace impls {
namespace kubernetes {

// The subprotocol the server chose, empty when it named none.
typedef boost::function<void(const std::string& subprotocol)> WebsocketOpenHandler;
typedef boost::function<void(const std::string&)> WebsocketMessageHandler;
// The close code the server sent (1005 when its close frame had none, 1006
// when the connection ended without one) and its reason.
typedef boost::function<void(int code, const std::string& reason)> WebsocketCloseHandler;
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

   // From now on the connection must end within the limit; when it has not,
   // the error handler gets error 110 with the description, the connection
   // is closed and its close is not reported. Once per connection, once the
   // connection is known from a server message; otherwise does nothing.
   virtual void endWithin(std::chrono::milliseconds limit, const std::string& description) = 0;

protected:
   // Destroyed only through the shared pointer that made it.
   ~IWebsocketClient() = default;
};

// A client for the URL with the handshake headers (a "Host" header is added
// from the URL unless one is given). With a TLS context the connection runs
// over TLS and the server is checked as every TLS client of the program
// checks it, under the context's settings; the client keeps a share of the
// context. Without one (null) it runs over plain TCP. A first-message limit
// of zero is none. The subprotocols are offered in the order given.
boost::shared_ptr<IWebsocketClient> makeWebsocketClient(
   boost::asio::io_context& ioContext, const std::string& url, const core::http::Headers& headers,
   const std::shared_ptr<core::http::TlsClientContext>& tlsContext,
   std::chrono::milliseconds firstMessageLimit = std::chrono::milliseconds::zero(),
   const std::vector<std::string>& subprotocols = std::vector<std::string>());

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
