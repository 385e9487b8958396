/*
 * Runs whole HTTP exchanges between the asynchronous client and scripted local servers, and checks
 * both what the server received and what the handlers were given. In most tests a server is given
 * its reply, a client is built on the shared I/O threads, and runExchange starts it, waits for its
 * end and fills an ExchangeRecord. The record counts the calls of both handlers, which lets the
 * tests show that an exchange ends in either one response or one error. The last tests call
 * execute directly, because they need handlers that throw or an exchange that does not finish.
 */
#include <core/http/TcpIpAsyncClient.hpp>
#include <core/http/TcpIpAsyncClientSsl.hpp>

#include <stdexcept>

#include <boost/asio/error.hpp>

#include <test_support/http/HttpTestServer.hpp>
#include <test_support/http/Listeners.hpp>

#include "HttpClientTestSupport.hpp"

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace http {
namespace {

using test::http::Ending;
using test::http::HttpTestServer;
using test::http::Reply;

// Nothing is sent yet: the caller fills in the request first. The numeric address leaves no host
// name to look up.
std::shared_ptr<TcpIpAsyncClient> clientFor(IoThreads& io, std::uint16_t port)
{
   return std::make_shared<TcpIpAsyncClient>(io.ioContext, "127.0.0.1", std::to_string(port));
}

// A client whose request is a GET of the target.
std::shared_ptr<TcpIpAsyncClient> getClient(IoThreads& io, std::uint16_t port,
                                            const std::string& target = "/")
{
   std::shared_ptr<TcpIpAsyncClient> client = clientFor(io, port);
   client->request().setMethod("GET");
   client->request().setUri(target);
   return client;
}

TEST(HttpAsyncClientTest, ExchangeSendsHostAndConnectionCloseAndDeliversTheResponse)
{
   HttpTestServer server;
   // An error status is still an answer. It must reach the response handler and leave the list of
   // errors empty.
   server.enqueue(Reply::withBody(404, "no such pod", {{"X-Reply", "1"}}));
   IoThreads io;
   std::shared_ptr<TcpIpAsyncClient> client = clientFor(io, server.port());
   client->request().setMethod("POST");
   client->request().setUri("/api/v1/namespaces/ns/pods?limit=5&continue=a%20b");
   client->request().addHeader("Connection", "keep-alive");
   client->request().setBody("{\"a\":1}");

   ExchangeRecord record;
   // Asserted because the record says nothing of use until the exchange has finished.
   ASSERT_TRUE(runExchange(client, record));
   EXPECT_TRUE(record.errors.empty());
   EXPECT_EQ(1, record.responseCalls);
   EXPECT_EQ(404, record.statusCode);
   EXPECT_EQ("Not Found", record.statusMessage);
   EXPECT_EQ("no such pod", record.body);
   // Asked for in lower case although the server sent "X-Reply": header names are matched without
   // regard to case.
   EXPECT_EQ("1", headerValue(record.headers, "x-reply"));

   ASSERT_EQ(1u, server.requestCount());
   test::http::RecordedRequest request = server.requests()[0];
   EXPECT_EQ("POST", request.method);
   EXPECT_EQ("/api/v1/namespaces/ns/pods?limit=5&continue=a%20b", request.target);
   EXPECT_EQ("HTTP/1.1", request.version);
   EXPECT_EQ("{\"a\":1}", request.body);
   // The test set no Host header, so the client made it from the address and port it was built
   // with.
   EXPECT_EQ("127.0.0.1:" + std::to_string(server.port()), request.header("Host"));
   // The caller's "Connection" gives way to "close", which goes last.
   ASSERT_FALSE(request.headers.empty());
   EXPECT_EQ("Connection", request.headers.back().name);
   EXPECT_EQ("close", request.headers.back().value);
   // Counts the headers, since a look at the last one alone would miss a "keep-alive" that was
   // still sent before it.
   int connectionHeaders = 0;
   for (const test::http::Header& header : request.headers)
      connectionHeaders += header.name == "Connection" ? 1 : 0;
   EXPECT_EQ(1, connectionHeaders);

   // The client closes its side after the response.
   EXPECT_TRUE(server.waitForClosedConnections(1));
}

TEST(HttpAsyncClientTest, CallersHostAndUpgradeHeadersAreKept)
{
   HttpTestServer server;
   server.setDefaultReply(Reply::withBody(200, "ok"));
   IoThreads io;

   std::shared_ptr<TcpIpAsyncClient> withHost = getClient(io, server.port());
   // The lower-case name still counts as the caller's Host, so the address of the connection does
   // not take its place.
   withHost->request().addHeader("host", "api.example:6443");
   // Differs from the forced header in letter case, so it is written as well.
   withHost->request().addHeader("connection", "keep-alive");
   ExchangeRecord first;
   ASSERT_TRUE(runExchange(withHost, first));

   std::shared_ptr<TcpIpAsyncClient> upgrade = getClient(io, server.port(), "/ws");
   // Here the forced "close" has to give way, because a request to upgrade needs its own
   // Connection header to reach the server.
   upgrade->request().addHeader("Connection", "Upgrade");
   upgrade->request().addHeader("Upgrade", "websocket");
   ExchangeRecord second;
   ASSERT_TRUE(runExchange(upgrade, second));

   ASSERT_EQ(2u, server.requestCount());
   // The second exchange started only after the first had ended, so the order of the requests is
   // known: 0 carries the caller's host, 1 the upgrade.
   std::vector<test::http::RecordedRequest> requests = server.requests();
   EXPECT_EQ("api.example:6443", requests[0].header("Host"));
   EXPECT_EQ("close", requests[0].headers.back().value);
   EXPECT_EQ("keep-alive", requests[0].header("connection"));
   // Exactly one header of this name shows that "Upgrade" was sent without a "close" beside it.
   ASSERT_EQ(1u, std::count_if(requests[1].headers.begin(), requests[1].headers.end(),
                               [](const test::http::Header& h) { return h.name == "Connection"; }));
   EXPECT_EQ("Upgrade", requests[1].header("Connection"));
}

TEST(HttpAsyncClientTest, ResponsesAreReadToTheEndOfTheStream)
{
   struct Case
   {
      std::string name;
      Reply reply;
      int status;
      std::string message;
      std::string body;
      int minor;
   };
   // Six bytes follow a length of 2. The client must stop at the length, and the body is "ab".
   const std::string oversized = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef";
   // Without a length the end of the stream ends the body. A chunked body is decoded by its
   // chunks, so the length of 8 beside the three bytes "abc" is ignored. The pieces sent 20 ms
   // apart cut through a line end, through the blank line and through the body, so each delimiter
   // has to be recognized across two reads. After the 204 the server keeps the connection open and
   // sends none of the nine announced bytes: a client that waited for them would not finish.
   const Case cases[] = {
      {"all in one write", Reply::raw("HTTP/1.1 201 Created\r\nA: 1\r\n\r\nfirst bytes"), 201,
       "Created", "first bytes", 1},
      {"no reason phrase", Reply::raw("HTTP/1.1 299\r\nX-A: 1\r\n\r\nbody"), 299, "", "body", 1},
      {"phrase as received", Reply::raw("HTTP/1.0 200 Fine\r\nA: 1\r\n\r\nx"), 200, "Fine", "x", 0},
      {"no headers", Reply::raw("HTTP/1.1 200 OK\r\n\r\nabc"), 200, "OK", "abc", 1},
      {"read by its Content-Length", Reply::raw(oversized), 200, "OK", "ab", 1},
      {"chunked with a length is chunked",
       Reply::raw(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 8\r\n\r\n3\r\nabc\r\n"
          "0\r\n\r\n"),
       200, "OK", "abc", 1},
      {"split at every delimiter",
       Reply::raw("HTTP/1.1 200 OK\r")
          .write("\nA: 1\r\n\r", std::chrono::milliseconds(20))
          .write("\nbo", std::chrono::milliseconds(20))
          .write("dy", std::chrono::milliseconds(20)),
       200, "OK", "body", 1},
      {"ended without notice",
       Reply::headOnly(200).write("streamed").end(Ending::CloseWithoutNotify), 200, "OK",
       "streamed", 1},
      {"interim answers skipped",
       Reply::raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                  "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nreal"),
       200, "OK", "real", 1},
      {"no body after 204",
       Reply::raw("HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n").end(Ending::KeepOpen),
       204, "No Content", "", 1},
   };
   IoThreads io;
   for (const Case& c : cases)
   {
      // Each case has its own server and so its own reply, while the I/O threads are shared by all
      // of them.
      HttpTestServer server;
      server.enqueue(c.reply);
      std::shared_ptr<TcpIpAsyncClient> client = getClient(io, server.port());
      ExchangeRecord record;
      ASSERT_TRUE(runExchange(client, record)) << c.name;
      // The text after the check is built only when the check fails, and then there is an error
      // for front() to return.
      EXPECT_TRUE(record.errors.empty()) << c.name << ": " << record.errors.front().asString();
      EXPECT_EQ(c.status, record.statusCode) << c.name;
      EXPECT_EQ(c.message, record.statusMessage) << c.name;
      EXPECT_EQ(c.body, record.body) << c.name;
   }
}

TEST(HttpAsyncClientTest, BrokenResponsesReportTheirError)
{
   struct Case
   {
      std::string name;
      Reply reply;
      std::string errorName;
      int code;
      std::string description;
   };
   // 71680 bytes of header without a line end. As the server then keeps the connection open, no
   // end of stream can finish the exchange, and only a limit on the size of the header block can.
   const std::string longHeaders = "HTTP/1.1 200 OK\r\n" + std::string(70 * 1024, 'h');
   const Case cases[] = {
      // The code alone ("End of file") would name neither the request nor
      // how far it came.
      {"closed before the status line", Reply::raw(""), "asio.misc", boost::asio::error::eof,
       "The server closed the connection before answering GET {url}"},
      {"closed in the header block", Reply::raw("HTTP/1.1 200 OK\r\nA: 1\r\n"), "asio.misc",
       boost::asio::error::eof, "The server closed the connection before answering GET {url}"},
      {"long version", Reply::raw("HTTP/1.10 200 OK\r\n\r\n"), "system", 71,
       "Bad http version: HTTP/1.10"},
      {"other protocol", Reply::raw("SPDY/3.1 200 OK\r\n\r\n"), "system", 71,
       "Bad http version: SPDY/3.1"},
      {"unreadable status line", Reply::raw("garbage\r\n\r\n"), "system", 71, ""},
      {"version not a digit", Reply::raw("HTTP/x.1 200 OK\r\n\r\n"), "system", 131,
       "Unexpected exception: bad lexical cast: source type value could not be interpreted as "
       "target"},
      {"status line never ends", Reply::raw(std::string(70 * 1024, 's')).end(Ending::KeepOpen),
       "system", 71, "Header block too large"},
      {"header block never ends", Reply::raw(longHeaders).end(Ending::KeepOpen), "system", 71,
       "Header block too large"},
      {"reset in the body", Reply::headOnly(200).write("partial").end(Ending::Reset), "system", 104,
       "The connection failed during GET {url}"},
      {"body cut short of its length",
       Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), "system", 71,
       "The response body ended 7 bytes short of its length for GET {url}"},
      {"switching protocols unasked",
       Reply::raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n")
          .end(Ending::KeepOpen),
       "system", 71, "Switching protocols without an upgrade asked for: GET {url}"},
      {"version quoted with control characters escaped", Reply::raw("HTTP/1\x1b 200 OK\r\n\r\n"),
       "system", 71, "Bad http version: HTTP/1\\u001b"},
      {"long version quoted in part", Reply::raw(std::string(2000, 'H') + " 200 OK\r\n\r\n"),
       "system", 71, "Bad http version: " + std::string(1024, 'H') + "... (2000 bytes)"},
   };
   IoThreads io;
   for (const Case& c : cases)
   {
      HttpTestServer server;
      server.enqueue(c.reply);
      std::shared_ptr<TcpIpAsyncClient> client = getClient(io, server.port());
      ExchangeRecord record;
      ASSERT_TRUE(runExchange(client, record)) << c.name;
      // A response whose body broke off is not delivered in part. The caller gets the one error
      // and nothing else.
      EXPECT_EQ(0, record.responseCalls) << c.name;
      ASSERT_EQ(1u, record.errors.size()) << c.name;
      EXPECT_EQ(c.errorName, record.errors[0].getName()) << c.name;
      EXPECT_EQ(c.code, record.errors[0].getCode()) << c.name;
      std::string description = c.description;
      // The port is known only once the server runs, so the table holds a placeholder of five
      // characters that is replaced here. Descriptions without it are compared as they stand.
      const std::string::size_type url = description.find("{url}");
      if (url != std::string::npos)
         description.replace(url, 5, "http://127.0.0.1:" + std::to_string(server.port()) + "/");
      EXPECT_EQ(description, record.errors[0].getProperty("description")) << c.name;
      // The client does not leave the connection open after a failure.
      EXPECT_TRUE(server.waitForClosedConnections(1)) << c.name;
   }
}

TEST(HttpAsyncClientTest, RequestsThatWouldChangeTheirOwnFramingAreRefusedUnsent)
{
   // A line break inside the target or a header value would end its line early, and the rest would
   // be read as further headers. Each case puts such a character in one of these two places and
   // gives the text of the refusal.
   struct Case
   {
      std::string name;
      std::string target;
      std::string headerValue; // of "X-Version"
      std::string description;
   };
   // Positions count from 0: "/pods?rv=1" is ten characters long, so the CR after it is at byte
   // 10. The target is quoted with its control characters escaped. For a header the text gives the
   // name and the character, but not the value. The target with a NUL needs its length of 9
   // spelled out, or the literal would end at "/pods/a".
   const Case cases[] = {
      {"CR LF in the target", "/pods?rv=1\r\nX-Injected: yes", "1",
       "Refused to send the GET request: its target holds the control character 0x0d at byte 10: "
       "\"/pods?rv=1\\r\\nX-Injected: yes\""},
      {"NUL in the target", std::string("/pods/a\0b", 9), "1",
       "Refused to send the GET request: its target holds the control character 0x00 at byte 7: "
       "\"/pods/a\\u0000b\""},
      {"DEL in the target", "/pods/a\x7f", "1",
       "Refused to send the GET request: its target holds the control character 0x7f at byte 7: "
       "\"/pods/a\\u007f\""},
      {"space in the target", "/pods?continue=tok HTTP/1.1", "1",
       "Refused to send the GET request: its target holds a space at byte 18: "
       "\"/pods?continue=tok HTTP/1.1\""},
      {"CR LF in a header value", "/pods", "1\r\nX-Smuggled: yes",
       "Refused to send the GET request: the value of its header \"X-Version\" holds the control "
       "character 0x0d (/pods)"},
      {"line feed alone in a header value", "/pods", "1\nX: y",
       "Refused to send the GET request: the value of its header \"X-Version\" holds the control "
       "character 0x0a (/pods)"},
   };
   IoThreads io;
   // One server serves all the cases, so its count of connections after the loop covers every one
   // of them. The default reply means that a request sent by mistake would show up as a response.
   HttpTestServer server;
   server.setDefaultReply(Reply::withBody(200, "sent"));
   for (const Case& c : cases)
   {
      std::shared_ptr<TcpIpAsyncClient> client = getClient(io, server.port(), c.target);
      client->request().setHeader("X-Version", c.headerValue);
      ExchangeRecord record;
      ASSERT_TRUE(runExchange(client, record)) << c.name;
      EXPECT_EQ(0, record.responseCalls) << c.name;
      ASSERT_EQ(1u, record.errors.size()) << c.name;
      EXPECT_EQ(EINVAL, record.errors[0].getCode()) << c.name;
      EXPECT_EQ(c.description, record.errors[0].getProperty("description")) << c.name;
   }
   // No connection was even opened; a tab in a value is no control text.
   EXPECT_EQ(0u, server.acceptedConnections());
   // The counterpart to the refusals: an encoded space is ordinary text and arrives unchanged.
   // This must come after the check for no connections, because it opens the first one.
   std::shared_ptr<TcpIpAsyncClient> client = getClient(io, server.port(), "/pods?a=%20b");
   client->request().setHeader("X-Version", "1\t2");
   ExchangeRecord record;
   ASSERT_TRUE(runExchange(client, record));
   EXPECT_TRUE(record.errors.empty());
   EXPECT_EQ("sent", record.body);
   // One request in all also confirms that none of the refused ones arrived.
   ASSERT_EQ(1u, server.requestCount());
   EXPECT_EQ("/pods?a=%20b", server.requests()[0].target);
}

TEST(HttpAsyncClientTest, ConnectionFailuresReachTheErrorHandler)
{
   // One port refuses the connection, the other leaves it hanging. The first fails by itself,
   // while the second needs a time limit to end at all.
   test::http::RefusingListener refusing;
   test::http::StalledListener stalled;
   IoThreads io;

   std::shared_ptr<TcpIpAsyncClient> refused = clientFor(io, refusing.port());
   ExchangeRecord refusedRecord;
   ASSERT_TRUE(runExchange(refused, refusedRecord));
   ASSERT_EQ(1u, refusedRecord.errors.size());
   EXPECT_EQ(111, refusedRecord.errors[0].getCode());

   // The last argument limits the wait for the connection to 100 ms, and running out of it is
   // reported as ETIMEDOUT.
   std::shared_ptr<TcpIpAsyncClient> timedOut =
      std::make_shared<TcpIpAsyncClient>(io.ioContext, "127.0.0.1", std::to_string(stalled.port()),
                                         boost::posix_time::milliseconds(100));
   ExchangeRecord timedOutRecord;
   ASSERT_TRUE(runExchange(timedOut, timedOutRecord));
   ASSERT_EQ(1u, timedOutRecord.errors.size());
   EXPECT_EQ(ETIMEDOUT, timedOutRecord.errors[0].getCode());
}

TEST(HttpAsyncClientTest, ConnectionFailuresNameTheHostThePortAndTheRequest)
{
   test::http::RefusingListener refusing;
   test::http::StalledListener stalled;
   HttpTestServer plain;
   IoThreads io;
   const std::string refusedPort = std::to_string(refusing.port());
   const std::string stalledPort = std::to_string(stalled.port());
   const std::string plainPort = std::to_string(plain.port());
   // An endless timeout switches off the connector's own limit for the TLS client, so the connect
   // limit of 300 ms set below is the one that runs out.
   const boost::posix_time::time_duration none = boost::posix_time::pos_infin;

   std::shared_ptr<IAsyncClient> tlsToPlain = std::make_shared<TcpIpAsyncClientSsl>(
      io.ioContext, "127.0.0.1", plainPort, false, std::string(), none, std::string());
   RequestLimits limits;
   limits.connect = std::chrono::milliseconds(300);
   tlsToPlain->setLimits(limits);

   struct Case
   {
      const char* name;
      // Held by the interface, so that plain and TLS clients can go through the same loop.
      std::shared_ptr<IAsyncClient> client;
      int code;
      // Texts the description holds, in this order.
      std::vector<std::string> named;
   };
   // The expected texts are given in pieces where the part between them depends on the machine.
   // For localhost this is the content of the brackets, and for a failed lookup the wording of the
   // system's message. Two different limits end in ETIMEDOUT, and only the description tells them
   // apart: "did not open within 100 ms" for the connector, "The connect limit of 300 ms" for the
   // whole opening of the connection.
   const std::vector<Case> cases = {
      {"refused port",
       std::make_shared<TcpIpAsyncClient>(io.ioContext, "127.0.0.1", refusedPort),
       ECONNREFUSED,
       {"Could not connect to 127.0.0.1 port " + refusedPort + ": Connection refused",
        ", for GET http://127.0.0.1:" + refusedPort + "/api/v1/pods"}},
      {"refused port by name",
       std::make_shared<TcpIpAsyncClient>(io.ioContext, "localhost", refusedPort),
       ECONNREFUSED,
       {"Could not connect to localhost port " + refusedPort + " (",
        "): Connection refused, for GET http://localhost:" + refusedPort + "/api/v1/pods"}},
      // An empty label: refused by the C library before any DNS query.
      {"invalid host name",
       std::make_shared<TcpIpAsyncClient>(io.ioContext, "no..such.host", "6443"),
       boost::asio::error::host_not_found,
       {"Could not look up the host name no..such.host: ",
        ", for GET http://no..such.host:6443/api/v1/pods"}},
      {"connector's own limit",
       std::make_shared<TcpIpAsyncClient>(io.ioContext, "127.0.0.1", stalledPort,
                                          boost::posix_time::milliseconds(100)),
       ETIMEDOUT,
       {"The connection to 127.0.0.1 port " + stalledPort + " did not open within 100 ms",
        ", for GET http://127.0.0.1:" + stalledPort + "/api/v1/pods"}},
      // The plain server waits for a request head that the handshake never
      // sends, until the connect limit, which covers the handshake.
      {"TLS to a plain server",
       tlsToPlain,
       ETIMEDOUT,
       {"The connect limit of 300 ms ran out for GET https://127.0.0.1:" + plainPort +
        "/api/v1/pods"}},
   };
   for (const Case& c : cases)
   {
      // Adds the name of the case to every failure reported in this round of the loop.
      SCOPED_TRACE(c.name);
      c.client->request().setMethod("GET");
      c.client->request().setUri("/api/v1/pods");
      ExchangeRecord record;
      ASSERT_TRUE(runExchange(c.client, record));
      ASSERT_EQ(1u, record.errors.size());
      EXPECT_EQ(c.code, record.errors[0].getCode()) << record.errors[0].asString();
      const std::string description = record.errors[0].getProperty("description");
      std::size_t at = 0;
      for (const std::string& text : c.named)
      {
         // Each search starts where the text before it was found, so the pieces must appear in the
         // given order.
         at = description.find(text, at);
         EXPECT_NE(std::string::npos, at) << "\"" << text << "\" in: " << description;
         // Once a piece is missing there is no position to go on from. Further searches would only
         // add failures that hide the first.
         if (at == std::string::npos)
            break;
      }
   }
}

TEST(HttpAsyncClientTest, ThrowingResponseHandlerIsSwallowedAndCloseIsIdempotent)
{
   HttpTestServer server;
   server.setDefaultReply(Reply::withBody(200, "ok"));
   IoThreads io;
   std::shared_ptr<TcpIpAsyncClient> client = getClient(io, server.port());

   test::Latch responded(1);
   int errorCalls = 0;
   // Without runExchange, so that the handler can throw. Both handlers use local variables by
   // reference, so the test must not end before they can no longer be called.
   client->execute(
      [&](const Response&) {
         // Counted before the throw, or the wait below would run into its time limit.
         responded.countDown();
         throw std::runtime_error("handler failed");
      },
      [&](const Error&) { ++errorCalls; });
   ASSERT_TRUE(responded.waitFor());
   // The client must close its connection even though the handler did not return normally.
   EXPECT_TRUE(server.waitForClosedConnections(1));

   // The connection is already closed at this point, so both calls find nothing left to do and
   // must do no harm.
   client->close();
   client->close();
   // A second exchange on the same I/O threads completes after everything the
   // first could still have posted.
   ExchangeRecord later;
   ASSERT_TRUE(runExchange(clientFor(io, server.port()), later));
   // The exception came from the caller's own handler, so it must not come back to him through the
   // error handler.
   EXPECT_EQ(0, errorCalls);
}

TEST(HttpAsyncClientTest, ConnectHandlerRunsOnceTheRequestIsWritten)
{
   // This server takes the request but does not answer, so the connect handler is the only one
   // that has a reason to run.
   test::http::SilentListener listener;
   IoThreads io;
   std::shared_ptr<TcpIpAsyncClient> client = getClient(io, listener.port(), "/connect");

   test::Latch written(1);
   // Set before execute, so the client has to remember it and call it when the request has been
   // written.
   client->setConnectHandler([&] { written.countDown(); });
   ExchangeRecord record;
   client->execute(record.responseHandler(), record.errorHandler());
   ASSERT_TRUE(written.waitFor());
   // Written by the client does not yet mean received by the other side, hence a wait and not a
   // single look.
   EXPECT_TRUE(listener.waitForReceived("GET /connect HTTP/1.1\r\n"));

   // Set after the write: called at once, on this thread.
   std::thread::id calledOn;
   client->setConnectHandler([&] { calledOn = std::this_thread::get_id(); });
   // A default thread id equals that of no running thread, so this fails both when the handler was
   // not called and when it ran on an I/O thread.
   EXPECT_EQ(std::this_thread::get_id(), calledOn);

   // A closed client reports nothing, not even the end of the stream.
   client->close();
   // Here the wait is meant to run out, so this test always takes at least these 100 ms. A call by
   // either handler within that time would fail it.
   EXPECT_FALSE(record.finished.waitFor(std::chrono::milliseconds(100)));
   EXPECT_EQ(0, record.calls());
}

} // namespace
} // namespace http
} // namespace core
} // namespace tavrind
