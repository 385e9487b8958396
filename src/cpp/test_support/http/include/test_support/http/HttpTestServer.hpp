/*
 * HttpTestServer.hpp
 *
 * An in-process HTTP/1.1 server for tests, on 127.0.0.1 and a port chosen
 * by the system, plain or over TLS. It reads requests itself (request line,
 * headers, a Content-Length body) and records every one; it answers with
 * scripted replies (Reply.hpp) taken in order, or hands each request to a
 * handler that may keep writing to the connection for as long as it likes
 * (streams fed by the test). It shares no code with the program's own HTTP
 * layer, so that each checks the other.
 *
 * Threads: the server runs one I/O thread of its own; every public function
 * may be called from any thread. Handlers run on the I/O thread and must not
 * block. A ResponseStream may be written from any thread; its writes go out
 * in call order on its connection's strand. The server's mutex guards the
 * reply queue, the handler, the request record and the connection counts.
 * The destructor closes every connection and joins the thread.
 *
 * Link: tavrind_test_http (Boost.Asio, Boost.Asio SSL and OpenSSL).
 */
#ifndef TEST_SUPPORT_HTTP_HTTP_TEST_SERVER_HPP
#define TEST_SUPPORT_HTTP_HTTP_TEST_SERVER_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <test_support/http/Reply.hpp>

namespace tavrind {
namespace test {
namespace http {

struct RecordedRequest
{
   std::string method;
   std::string target;  // as sent: path and query
   std::string version; // "HTTP/1.1"
   Headers headers;     // in the order received
   std::string body;
   std::string serverName; // the TLS server name indication; empty over plain TCP or without one
   size_t connection = 0;  // 1 for the first connection the server accepted, and so on
   std::chrono::steady_clock::time_point received; // when the whole request had been read

   // The first value of the header, names compared without letter case; empty
   // when absent.
   std::string header(const std::string& name) const;
   bool hasHeader(const std::string& name) const;

   // The target before "?", and the query after it.
   std::string path() const;
   std::string query() const;

   // The percent-decoded value of a query parameter; empty when absent.
   std::string queryValue(const std::string& name) const;
   bool hasQuery(const std::string& name) const;
};

// The PEM files a TLS server presents.
struct TlsIdentity
{
   std::string certificateFile; // the certificate, optionally followed by its chain
   std::string keyFile;
};

// The open connection that a request came on, for writing its answer. Writes
// are queued and go out in call order; after end() nothing more is written.
class ResponseStream
{
public:
   virtual ~ResponseStream() = default;

   // Waits `delay`, then writes the bytes.
   virtual void write(const std::string& bytes, std::chrono::milliseconds delay = {}) = 0;

   // Ends the connection as said, after everything queued before.
   virtual void end(Ending how) = 0;

   // Queues the reply's steps and its ending.
   void play(const Reply& reply);

   // One chunk of the chunked coding.
   void writeChunk(const std::string& data) { write(chunk(data)); }

   // False once the connection is closed, by either side.
   virtual bool isOpen() const = 0;

   // Waits until the connection is closed; false on time-out.
   virtual bool waitUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;

   // Takes the connection's bytes from here on (a protocol upgrade): every
   // byte after the current request goes to `onBytes` instead of the request
   // reader, and `onEnd` runs once when the connection closes. Call only from
   // the handler, while it handles the request; both run on the
   // connection's strand.
   using BytesHandler = std::function<void(const char*, size_t)>;
   virtual void takeOver(BytesHandler onBytes, std::function<void()> onEnd) = 0;

   // Runs the function on the connection's strand, in order with the
   // handlers above (so that it never runs while they do).
   virtual void post(std::function<void()> function) = 0;
};

struct ServerState;

class HttpTestServer
{
public:
   using Handler =
      std::function<void(const RecordedRequest&, const std::shared_ptr<ResponseStream>&)>;

   // Plain HTTP.
   HttpTestServer();
   // HTTPS with the given certificate and key.
   explicit HttpTestServer(const TlsIdentity& identity);
   ~HttpTestServer();
   HttpTestServer(const HttpTestServer&) = delete;
   HttpTestServer& operator=(const HttpTestServer&) = delete;

   uint16_t port() const;
   bool isTls() const;

   // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", then the path.
   std::string url(const std::string& path = "") const;

   // Queues a reply for the next request that no handler takes; replies are
   // used once each, in order.
   void enqueue(const Reply& reply);

   // The reply for a request when no handler is set and the queue is empty;
   // at first a 404 with the body "no reply scripted".
   void setDefaultReply(const Reply& reply);

   // Every request goes to the handler (instead of the queue) while one is
   // set; an empty handler goes back to the queue.
   void setHandler(Handler handler);

   // The requests received so far, in order of arrival.
   std::vector<RecordedRequest> requests() const;
   size_t requestCount() const;

   // Waits until at least `count` requests have arrived; false on time-out.
   bool waitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

   // Connections accepted, and connections closed (by either side) so far.
   size_t acceptedConnections() const;
   size_t closedConnections() const;
   bool waitForClosedConnections(size_t count,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

   // Resets every open connection.
   void dropConnections();

private:
   std::shared_ptr<ServerState> impl_;
};

} // namespace http
} // namespace test
} // namespace tavrind

#endif
