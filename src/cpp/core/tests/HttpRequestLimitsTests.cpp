/*
 * Runs the plain and TLS clients against local listeners that stop answering at a chosen point,
 * and checks which time limit ends the exchange and what is reported. A client gets its request
 * and limits from getClient; runExchange or execute then starts it with the handlers of an
 * ExchangeRecord, which collects the calls. The exchange proceeds on the IoThreads, so the tests
 * wait on latches and never look at a result before its latch has opened. Checks that nothing
 * happens wait a few times the limit in question.
 */
#include <core/http/TcpIpAsyncClient.hpp>
#include <core/http/TcpIpAsyncClientSsl.hpp>

#include <test_support/http/HttpTestServer.hpp>
#include <test_support/http/Listeners.hpp>

#include "HttpClientTestSupport.hpp"

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace http {
namespace {

using test::http::HttpTestServer;
using test::http::ResponseStream;

// Answers the common interface, so one test body can drive both transports. The limits are in
// place before the caller starts the exchange with execute.
std::shared_ptr<IAsyncClient> getClient(IoThreads& io, std::uint16_t port, bool tls,
                                        const RequestLimits& limits)
{
   std::shared_ptr<IAsyncClient> client;
   if (tls)
      client = std::make_shared<TcpIpAsyncClientSsl>(io.ioContext, "127.0.0.1",
                                                     std::to_string(port), false);
   else
      client = std::make_shared<TcpIpAsyncClient>(io.ioContext, "127.0.0.1", std::to_string(port));
   client->request().setMethod("GET");
   client->request().setUri("/api/v1/pods?watch=true");
   client->setLimits(limits);
   return client;
}

// All four arguments have the same type, so swapped ones would still compile: the order is
// connect, response, response head, idle. The body size limit keeps its default.
RequestLimits limitsOf(std::chrono::milliseconds connect, std::chrono::milliseconds response,
                       std::chrono::milliseconds responseHead, std::chrono::milliseconds idle)
{
   RequestLimits limits;
   limits.connect = connect;
   limits.response = response;
   limits.responseHead = responseHead;
   limits.idle = idle;
   return limits;
}

// A server that answers every request with the bytes and then keeps the
// connection open without a word more.
void answerAndStayQuiet(HttpTestServer& server, const std::string& bytes)
{
   // The bytes are captured by value because the handler runs later, when the temporary string a
   // caller passed is gone.
   server.setHandler(
      [bytes](const test::http::RecordedRequest&, const std::shared_ptr<ResponseStream>& stream) {
         stream->write(bytes);
      });
}

// A chunked answer ends only with its zero-length chunk, which these tests never send, so the
// client has to take the stream as still running.
const std::string kChunkedStreamHead = test::http::head(200, {{"Transfer-Encoding", "chunked"}});

TEST(HttpRequestLimitsTest, DefaultsBoundConnectingAndOrdinaryAnswersButNotAQuietStream)
{
   const RequestLimits defaults;
   EXPECT_EQ(std::chrono::milliseconds(30000), defaults.connect);
   EXPECT_EQ(std::chrono::milliseconds(60000), defaults.response);
   EXPECT_EQ(std::chrono::milliseconds(60000), defaults.responseHead);
   // A stream may rightly be silent for as long as nothing happens, so by default silence alone
   // does not end it.
   EXPECT_EQ(RequestLimits::kNoLimit, defaults.idle);
   EXPECT_EQ(256u * 1024 * 1024, defaults.maxBodySize);
}

TEST(HttpRequestLimitsTest, PhaseThatRunsOutFailsOnceNamingItsLimitAndTheUrlAndCloses)
{
   test::http::StalledListener stalled;
   test::http::SilentListener silent;
   HttpTestServer dripping;
   // Announces 100 bytes but sends 7, so the client has a head and part of a body and waits for
   // the rest.
   answerAndStayQuiet(dripping, test::http::head(200, {{"Content-Length", "100"}}) + "partial");
   HttpTestServer quietStream;
   answerAndStayQuiet(quietStream, kChunkedStreamHead + test::http::chunk("first event"));

   const std::chrono::milliseconds none = RequestLimits::kNoLimit;
   // The limit under test is 100 ms and the other running ones are 20 seconds, so an early error
   // can only come from the one meant.
   const std::chrono::milliseconds shortLimit(100);
   const std::chrono::milliseconds longLimit(20000);
   struct Case
   {
      std::string name;
      std::uint16_t port;
      bool tls;
      bool streaming;
      RequestLimits limits;
      std::string limitText;
      // Null where the listener is not an HttpTestServer and cannot be asked about closed
      // connections.
      HttpTestServer* server;
   };
   // The TLS row shows that the handshake counts towards the connect limit. Both streaming rows
   // set the response limit to 1 ms: if it applied to streams, it would run out long before the
   // 100 ms limit the row expects.
   const Case cases[] = {
      {"connection never accepted", stalled.port(), false, false,
       limitsOf(shortLimit, longLimit, longLimit, none), "The connect limit of 100 ms", nullptr},
      {"TLS handshake never answered", silent.port(), true, false,
       limitsOf(shortLimit, longLimit, longLimit, none), "The connect limit of 100 ms", nullptr},
      {"request never answered", silent.port(), false, false,
       limitsOf(longLimit, shortLimit, longLimit, none), "The response limit of 100 ms", nullptr},
      {"body never finished", dripping.port(), false, false,
       limitsOf(longLimit, shortLimit, longLimit, none), "The response limit of 100 ms", &dripping},
      {"stream head never sent", silent.port(), false, true,
       limitsOf(longLimit, std::chrono::milliseconds(1), shortLimit, none),
       "The response head limit of 100 ms", nullptr},
      {"stream gone quiet", quietStream.port(), false, true,
       limitsOf(longLimit, std::chrono::milliseconds(1), longLimit, shortLimit),
       "The idle limit of 100 ms", &quietStream},
   };
   IoThreads io;
   for (const Case& c : cases)
   {
      std::shared_ptr<IAsyncClient> client = getClient(io, c.port, c.tls, c.limits);
      ExchangeRecord record;
      ASSERT_TRUE(runExchange(client, record, c.streaming)) << c.name;
      // A timeout must be the only outcome, with neither a response nor an end of body beside it.
      EXPECT_EQ(0, record.responseCalls + record.endOfBodyCalls) << c.name;
      ASSERT_EQ(1u, record.errors.size()) << c.name;
      EXPECT_EQ(ETIMEDOUT, record.errors[0].getCode()) << c.name;
      // The description carries the whole URL, with the scheme taken from the transport, and the
      // port and query included.
      EXPECT_EQ(c.limitText + " ran out for GET " + (c.tls ? "https" : "http") +
                   "://127.0.0.1:" + std::to_string(c.port) + "/api/v1/pods?watch=true",
                record.errors[0].getProperty("description"))
         << c.name;
      if (c.server)
      {
         // The client has to drop the connection itself, as the server keeps it open. Waiting for
         // one is enough because each of these servers serves a single row.
         EXPECT_TRUE(c.server->waitForClosedConnections(1)) << c.name;
      }
   }
}

TEST(HttpRequestLimitsTest, QuietStreamWithoutIdleLimitStaysOpenAndClosingItReportsNothing)
{
   HttpTestServer server;
   answerAndStayQuiet(server, kChunkedStreamHead + test::http::chunk("first event"));
   IoThreads io;
   // The whole-answer limit is for ordinary requests; a stream ignores it.
   std::shared_ptr<IAsyncClient> client =
      getClient(io, server.port(), false,
                limitsOf(std::chrono::milliseconds(20000), std::chrono::milliseconds(1),
                         std::chrono::milliseconds(20000), RequestLimits::kNoLimit));
   ExchangeRecord record;
   test::Latch delivered(1);
   record.chunkAnswer = [&](const std::string&) {
      delivered.countDown();
      return true;
   };
   client->execute(record.responseHandler(), record.errorHandler(), record.chunkHandler());
   ASSERT_TRUE(delivered.waitFor());
   // By now the 1 ms response limit has passed many times over, and the stream must still be open.
   EXPECT_FALSE(record.finished.waitFor(std::chrono::milliseconds(300)));

   client->close();
   EXPECT_TRUE(server.waitForClosedConnections(1));
   // Closing is the owner's own act, so it brings neither an error nor an end of body. The single
   // call counted below is the chunk delivered earlier.
   EXPECT_FALSE(record.finished.waitFor(std::chrono::milliseconds(100)));
   EXPECT_EQ(1, record.calls());
}

TEST(HttpRequestLimitsTest, PausedDeliveryStopsTheIdleClockUntilResumed)
{
   HttpTestServer server;
   answerAndStayQuiet(server, kChunkedStreamHead + test::http::chunk("one"));
   IoThreads io;
   std::shared_ptr<IAsyncClient> client =
      getClient(io, server.port(), false,
                limitsOf(std::chrono::milliseconds(20000), std::chrono::milliseconds(20000),
                         std::chrono::milliseconds(20000), std::chrono::milliseconds(100)));
   ExchangeRecord record;
   test::Latch paused(1);
   // Declining a chunk pauses delivery, and the latch opens once that has happened.
   record.declineFirstChunk(paused);
   client->execute(record.responseHandler(), record.errorHandler(), record.chunkHandler());
   ASSERT_TRUE(paused.waitFor());
   // Three idle limits long, and still no error: the owner holds the stream.
   EXPECT_FALSE(record.finished.waitFor(std::chrono::milliseconds(300)));

   // The declined chunk is delivered again, hence "one" twice in the record. The idle clock runs
   // again from here, and as the server sends nothing more, it ends the stream with the timeout.
   client->resumeChunkDelivery();
   ASSERT_TRUE(record.finished.waitFor());
   EXPECT_EQ((std::vector<std::string>{"one", "one"}), record.chunks);
   ASSERT_EQ(1u, record.errors.size());
   EXPECT_EQ(ETIMEDOUT, record.errors[0].getCode());
}

TEST(HttpRequestLimitsTest, ClosingWhileALimitRunsReportsNothing)
{
   test::http::SilentListener listener;
   IoThreads io;
   std::shared_ptr<IAsyncClient> client =
      getClient(io, listener.port(), false,
                limitsOf(std::chrono::milliseconds(20000), std::chrono::milliseconds(100),
                         std::chrono::milliseconds(100), std::chrono::milliseconds(100)));
   test::Latch written(1);
   // Closing only after this handler has run makes sure that the connect phase is over and the
   // wait for the answer has begun.
   client->setConnectHandler([&] { written.countDown(); });
   ExchangeRecord record;
   client->execute(record.responseHandler(), record.errorHandler());
   ASSERT_TRUE(written.waitFor());
   client->close();
   // Three times the 100 ms limits: a timer left running by close would have reported its timeout
   // within this wait.
   EXPECT_FALSE(record.finished.waitFor(std::chrono::milliseconds(300)));
   EXPECT_EQ(0, record.calls());
}

} // namespace
} // namespace http
} // namespace core
} // namespace tavrind
