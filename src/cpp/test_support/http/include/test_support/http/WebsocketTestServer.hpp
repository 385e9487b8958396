/*
 * WebsocketTestServer.hpp
 *
 * The websocket side of a test API server, on 127.0.0.1 and a port chosen
 * by the system, plain or over TLS: it accepts websocket upgrades (the pod
 * exec and attach channels), plays a scripted session on each (binary
 * messages such as channel bytes or a status message, a close without any
 * message, or a refused upgrade), and records the upgrade request, every
 * message the client sends and the close code it sends. Requests that are no
 * websocket upgrade are relayed, byte for byte, to a plain HTTP server on
 * another loopback port when one is set (the REST side of the same fake API
 * server), and answered 404 otherwise; so one URL serves both sides.
 *
 * The websocket protocol itself is websocketpp's server role over bytes
 * that this server reads and writes, so it shares no code with the
 * program's client.
 *
 * Threads: one I/O thread of its own; every public function may be called
 * from any thread. The mutex guards the script, the relay port and the
 * session records. The destructor closes every connection and joins the
 * thread.
 *
 * Link: tavrind_test_http.
 */
#ifndef TEST_SUPPORT_HTTP_WEBSOCKET_TEST_SERVER_HPP
#define TEST_SUPPORT_HTTP_WEBSOCKET_TEST_SERVER_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <test_support/http/HttpTestServer.hpp>

namespace tavrind {
namespace test {
namespace http {

// What the server does on each websocket upgrade from now on.
struct WebsocketScript
{
   // Non-zero: the upgrade is answered with this HTTP status instead of 101.
   int refuseStatus = 0;
   // Binary messages sent, in order, as soon as the connection is open.
   std::vector<std::string> greeting;
   // Messages sent after each message from the client.
   std::vector<std::string> replies;
   // The server closes (1000) right after the greeting.
   bool closeAfterGreeting = false;
};

struct WebsocketSession
{
   RecordedRequest request;         // the upgrade request
   bool refused = false;            // answered with WebsocketScript::refuseStatus
   std::vector<std::string> frames; // the client's messages, in order
   bool binaryOnly = true;          // false once a client message was text
   int closeCode = -1;              // the close code the client sent; -1 for none
   bool ended = false;              // the TCP connection is closed
};

struct WebsocketServerState;

class WebsocketTestServer
{
public:
   WebsocketTestServer();
   explicit WebsocketTestServer(const TlsIdentity& identity);
   ~WebsocketTestServer();
   WebsocketTestServer(const WebsocketTestServer&) = delete;
   WebsocketTestServer& operator=(const WebsocketTestServer&) = delete;

   uint16_t port() const;
   bool isTls() const;

   // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", then the path.
   std::string url(const std::string& path = "") const;

   // Requests that are no websocket upgrade go to this plain server on
   // 127.0.0.1; 0 (the default) answers them 404.
   void relayTo(uint16_t port);

   void setScript(const WebsocketScript& script);

   std::vector<WebsocketSession> sessions() const;

   // Waits until the predicate holds for the sessions; false on time-out.
   bool waitFor(const std::function<bool(const std::vector<WebsocketSession>&)>& predicate,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

   // Waits until `count` sessions have ended.
   bool waitForEnded(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
   std::shared_ptr<WebsocketServerState> impl_;
};

} // namespace http
} // namespace test
} // namespace tavrind

#endif
