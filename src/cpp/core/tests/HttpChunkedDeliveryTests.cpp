/*
 * Runs whole exchanges between a TcpIpAsyncClient and a local test server, to check how response
 * bodies reach the caller. With a chunk handler, the body of a successful response arrives piece
 * by piece and closes with one end-of-body call; without one, or for an error status, it is held
 * and passed to the response handler. An ExchangeRecord collects the calls from the I/O threads,
 * and a test reads it once a latch or runExchange says that it may. A handler that answers false
 * pauses the delivery until resumeChunkDelivery, while broken framing, an oversized error page or
 * a throwing handler ends the exchange with a single error.
 */
#include <core/http/TcpIpAsyncClient.hpp>

#include <atomic>
#include <numeric>
#include <random>

#include <test_support/http/HttpTestServer.hpp>

#include "HttpClientTestSupport.hpp"

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace http {
namespace {

using test::http::Ending;
using test::http::HttpTestServer;
using test::http::Reply;
using test::http::ResponseStream;

// The URI reappears in the error descriptions that a test below compares in full, so the two must
// change together.
std::shared_ptr<TcpIpAsyncClient> watchClient(IoThreads& io, const HttpTestServer& server)
{
   std::shared_ptr<TcpIpAsyncClient> client =
      std::make_shared<TcpIpAsyncClient>(io.ioContext, "127.0.0.1", std::to_string(server.port()));
   client->request().setMethod("GET");
   client->request().setUri("/api/v1/namespaces/ns/pods?watch=true");
   return client;
}

// Only the head, so that a test can write the framing behind it by hand, broken or cut wherever it
// likes.
std::string chunkedHead()
{
   return test::http::head(200, {{"Transfer-Encoding", "chunked"}});
}

// The server sends everything in one write, so a single read may hold both chunks, the end and the
// surplus. The end-of-body call takes the place of the response call, which is why the record's
// body stays empty.
TEST(HttpChunkedDeliveryTest, ChunksOfOneReadArriveInOrderThenTheEnd)
{
   HttpTestServer server;
   server.enqueue(Reply::raw(chunkedHead() + test::http::chunk("a") + test::http::chunk("bb") +
                             test::http::lastChunk() + "ignored after the end"));
   IoThreads io;
   ExchangeRecord record;
   ASSERT_TRUE(runExchange(watchClient(io, server), record, true));
   EXPECT_EQ((std::vector<std::string>{"a", "bb"}), record.chunks);
   EXPECT_EQ(1, record.endOfBodyCalls);
   EXPECT_EQ(0, record.responseCalls);
   EXPECT_TRUE(record.errors.empty());
   EXPECT_EQ(200, record.statusCode);
   EXPECT_EQ("chunked", headerValue(record.headers, "Transfer-Encoding"));
   EXPECT_EQ("", record.body);
}

TEST(HttpChunkedDeliveryTest, TenThousandEventsSplitAtRandomBoundariesArriveWholeAndInOrder)
{
   // Fixed seeds, here and for the cuts, give the same events and the same block lengths on each
   // run.
   std::mt19937 random(20261215);
   std::vector<std::string> events;
   std::string body;
   for (int i = 0; i < 10000; ++i)
   {
      std::string event = "{\"type\":\"MODIFIED\",\"object\":{\"n\":" + std::to_string(i) +
                          ",\"pad\":\"" + std::string(random() % 200, 'x') + "\"}}\n";
      events.push_back(event);
      body += test::http::chunk(event);
   }
   body += test::http::lastChunk();

   HttpTestServer server;
   // The handler uses body by reference, which holds because body is declared before the server
   // and so outlives it.
   server.setHandler(
      [&](const test::http::RecordedRequest&, const std::shared_ptr<ResponseStream>& stream) {
         stream->write(chunkedHead());
         std::mt19937 cuts(7);
         for (std::size_t start = 0; start < body.size();)
         {
            // Blocks of 1 to 4096 bytes, cut without regard to the framing; substr shortens the
            // last one to what is left.
            std::size_t length = 1 + cuts() % 4096;
            stream->write(body.substr(start, length));
            start += length;
         }
         stream->end(Ending::Close);
      });

   IoThreads io(3);
   ExchangeRecord record;
   ASSERT_TRUE(runExchange(watchClient(io, server), record, true));
   EXPECT_TRUE(record.errors.empty());
   EXPECT_EQ(1, record.endOfBodyCalls);
   ASSERT_EQ(events.size(), record.chunks.size());
   // Comparing inside EXPECT_TRUE keeps a failure from printing ten thousand strings.
   EXPECT_TRUE(events == record.chunks);
}

// A chunk of exactly 1 MiB stays whole; one byte more makes two pieces, 524289 and 524288 bytes,
// so two chunks give three calls.
TEST(HttpChunkedDeliveryTest, ChunksAboveOneMebibyteArriveInPieces)
{
   const std::size_t mib = kMaxDeliveredChunkSize;
   HttpTestServer server;
   server.enqueue(
      Reply::chunked(200).chunk(std::string(mib, 'a')).chunk(std::string(mib + 1, 'b')).last());
   IoThreads io;
   ExchangeRecord record;
   ASSERT_TRUE(runExchange(watchClient(io, server), record, true));
   ASSERT_EQ(3u, record.chunks.size());
   EXPECT_EQ(std::string(mib, 'a'), record.chunks[0]);
   EXPECT_EQ(std::string(524289, 'b'), record.chunks[1]);
   EXPECT_EQ(std::string(524288, 'b'), record.chunks[2]);
}

TEST(HttpChunkedDeliveryTest, DeclinedChunkPausesUntilResumedAndIsOfferedAgain)
{
   HttpTestServer server;
   std::shared_ptr<ResponseStream> serverStream;
   test::Latch requested(1);
   server.setHandler(
      [&](const test::http::RecordedRequest&, const std::shared_ptr<ResponseStream>& stream) {
         // Stored before the countdown, so the test thread, which waits for that latch, finds it
         // set.
         serverStream = stream;
         stream->write(chunkedHead() + test::http::chunk("one") + test::http::chunk("two"));
         requested.countDown();
      });

   IoThreads io;
   std::shared_ptr<TcpIpAsyncClient> client = watchClient(io, server);
   ExchangeRecord record;
   test::Latch paused(1);
   std::atomic<bool> declined(false);
   record.chunkAnswer = [&](const std::string& chunk) {
      // The exchange makes only the first offer of "two" fail; when it is offered again the answer
      // is true and the delivery goes on.
      if (chunk == "two" && !declined.exchange(true))
      {
         paused.countDown();
         return false;
      }
      return true;
   };
   // Nothing is paused yet: a resume does nothing.
   client->resumeChunkDelivery();
   client->execute(record.responseHandler(), record.errorHandler(), record.chunkHandler());
   ASSERT_TRUE(requested.waitFor());
   ASSERT_TRUE(paused.waitFor());

   // The rest of the body is sent while the delivery is paused; it is read only
   // after the resume, behind the declined chunk.
   serverStream->write(test::http::chunk("three") + test::http::lastChunk());
   serverStream->end(Ending::Close);
   // The calls for "one" and for the declined "two"; "three" must not have come through the pause.
   EXPECT_EQ(2, record.calls());

   // The resume may come from a thread that is neither an I/O thread nor the one that started the
   // exchange.
   std::thread resumer([&] { client->resumeChunkDelivery(); });
   resumer.join();
   ASSERT_TRUE(record.finished.waitFor());
   // After the end a resume must do nothing; the checks below would see a repeated chunk or a
   // second end.
   client->resumeChunkDelivery();
   // A declined offer is recorded as well, so "two" appears twice although it was accepted once.
   EXPECT_EQ((std::vector<std::string>{"one", "two", "two", "three"}), record.chunks);
   EXPECT_EQ(1, record.endOfBodyCalls);
   EXPECT_TRUE(record.errors.empty());
}

// An owner that holds a streaming client only weakly (a handle) finds it
// still there when it resumes: while paused, no read holds the client, so
// the pause itself must.
TEST(HttpChunkedDeliveryTest, APausedClientLivesUntilItsWeakOwnerResumesIt)
{
   HttpTestServer server;
   server.enqueue(Reply::raw(chunkedHead() + test::http::chunk("one") + test::http::lastChunk()));
   IoThreads io;
   std::shared_ptr<TcpIpAsyncClient> client = watchClient(io, server);
   ExchangeRecord record;
   test::Latch paused(1);
   record.declineFirstChunk(paused);
   client->execute(record.responseHandler(), record.errorHandler(), record.chunkHandler());
   ASSERT_TRUE(paused.waitFor());
   std::weak_ptr<TcpIpAsyncClient> handle = client;
   // Gives up the test's only strong reference, so from here on the client lives by what the
   // paused exchange holds.
   client.reset();

   std::shared_ptr<TcpIpAsyncClient> held = handle.lock();
   ASSERT_TRUE(held);
   held->resumeChunkDelivery();
   // Dropped right after the resume, so the running exchange has to keep the client alive up to
   // its end.
   held.reset();
   ASSERT_TRUE(record.finished.waitFor());
   EXPECT_EQ((std::vector<std::string>{"one", "one"}), record.chunks);
   EXPECT_EQ(1, record.endOfBodyCalls);
   EXPECT_TRUE(record.errors.empty());
}

// What a cut body means depends on who takes it. A streaming caller has already had the complete
// chunks, so a close is a normal end and a partial chunk is dropped: of "5\r\npar" nothing is
// delivered. A held body that is cut is an error instead. Broken framing is an error in both
// modes, after the chunks before it.
TEST(HttpChunkedDeliveryTest, BodiesEndNormallyWhenCutAndFailNamingBrokenFraming)
{
   struct Case
   {
      std::string name;
      Reply reply;
      bool withChunkHandler;
      std::vector<std::string> chunks;
      std::string body;
      std::string error; // the description's start; empty for a normal end
   };
   // The broken replies leave the connection open on the server's side, so the client has to
   // notice the fault from the bytes alone. The endless size line never gets its CR LF and must
   // fail on length, once it is past 4096 bytes.
   const Case cases[] = {
      {"joined without a chunk handler",
       Reply::chunked(200).chunk("ab").chunk("cd").last(),
       false,
       {},
       "abcd",
       ""},
      {"server closes mid-stream",
       Reply::chunked(200).chunk("a").chunk("b").write("5\r\npar").end(Ending::Close),
       true,
       {"a", "b"},
       "",
       ""},
      // Held for the response handler, the part would pass for the whole.
      {"server closes a held body before its last chunk",
       Reply::chunked(201)
          .chunk("{\"metadata\":")
          .chunk("{}}")
          .write("5\r\npar")
          .end(Ending::Close),
       false,
       {},
       "",
       "The chunked body ended before its last chunk"},
      {"server closes a held body between chunks",
       Reply::chunked(200).chunk("a").end(Ending::Close),
       false,
       {},
       "",
       "The chunked body ended before its last chunk"},
      {"line feed inside a size line",
       Reply::raw(chunkedHead() + "1\r\na\r\n1\r\nb\r\n3\nxyz\r\n").end(Ending::KeepOpen),
       true,
       {"a", "b"},
       "",
       "Chunk size line ended without a carriage return"},
      {"negative size",
       Reply::raw(chunkedHead() + "1\r\na\r\n-1\r\nrest of the stream").end(Ending::KeepOpen),
       true,
       {"a"},
       "",
       "Invalid chunk size \"-1\""},
      {"not hexadecimal",
       Reply::raw(chunkedHead() + "1\r\na\r\nzz\r\n").end(Ending::KeepOpen),
       true,
       {"a"},
       "",
       "Invalid chunk size \"zz\""},
      {"twenty digits, not streamed",
       Reply::raw(chunkedHead() + "1\r\na\r\n" + std::string(20, '1') + "\r\n")
          .end(Ending::KeepOpen),
       false,
       {},
       "",
       "Invalid chunk size \"" + std::string(20, '1') + "\""},
      {"endless size line",
       Reply::raw(chunkedHead() + "1;" + std::string(8192, 'x')).end(Ending::KeepOpen),
       true,
       {},
       "",
       "Chunk size line longer than 4096 bytes"},
   };
   IoThreads io;
   for (const Case& c : cases)
   {
      HttpTestServer server;
      server.enqueue(c.reply);
      ExchangeRecord record;
      ASSERT_TRUE(runExchange(watchClient(io, server), record, c.withChunkHandler)) << c.name;
      EXPECT_EQ(c.chunks, record.chunks) << c.name;
      if (c.error.empty())
      {
         EXPECT_TRUE(record.errors.empty()) << c.name;
         EXPECT_EQ(c.body, record.body) << c.name;
         EXPECT_EQ(c.withChunkHandler ? 1 : 0, record.endOfBodyCalls) << c.name;
         EXPECT_EQ(c.withChunkHandler ? 0 : 1, record.responseCalls) << c.name;
      }
      else
      {
         // An error replaces both the end-of-body call and the response call, even when chunks
         // were delivered before it.
         EXPECT_EQ(0, record.endOfBodyCalls + record.responseCalls) << c.name;
         ASSERT_EQ(1u, record.errors.size()) << c.name;
         EXPECT_EQ(EPROTO, record.errors[0].getCode()) << c.name;
         // The description goes on with the method and the full address of the request, including
         // the port, which is why it is put together here for each server.
         EXPECT_EQ(c.error + " in the response to GET http://127.0.0.1:" +
                      std::to_string(server.port()) + "/api/v1/namespaces/ns/pods?watch=true",
                   record.errors[0].getProperty("description"))
            << c.name;
      }
      // For the replies that keep the connection open, this shows that the client closes it after
      // the error.
      EXPECT_TRUE(server.waitForClosedConnections(1)) << c.name;
   }
}

// Streaming does not depend on chunked encoding: a body with a Content-Length is handed on as it
// is read, and the length decides where it ends.
TEST(HttpChunkedDeliveryTest, ASuccessWithALengthStreamsAsItArrives)
{
   HttpTestServer server;
   std::shared_ptr<ResponseStream> serverStream;
   server.setHandler(
      [&](const test::http::RecordedRequest&, const std::shared_ptr<ResponseStream>& stream) {
         // Set before the write, because the first bytes release the test thread, which then
         // writes through this stream.
         serverStream = stream;
         stream->write(test::http::head(200, {{"Content-Length", "11"}}) + "hello");
      });
   IoThreads io;
   std::shared_ptr<TcpIpAsyncClient> client = watchClient(io, server);
   ExchangeRecord record;
   test::Latch firstPiece(1);
   record.chunkAnswer = [&](const std::string&) {
      firstPiece.countDown();
      return true;
   };
   client->execute(record.responseHandler(), record.errorHandler(), record.chunkHandler());
   // The first bytes arrive before the rest is even sent.
   ASSERT_TRUE(firstPiece.waitFor());
   // The length of 11 leaves room for 6 more bytes after "hello", so " world" is taken and the
   // rest is ignored.
   serverStream->write(" world and bytes past the length");
   ASSERT_TRUE(record.finished.waitFor());
   // Joined before comparing, since the number of pieces depends on how the reads fall.
   EXPECT_EQ("hello world",
             std::accumulate(record.chunks.begin(), record.chunks.end(), std::string()));
   EXPECT_EQ(1, record.endOfBodyCalls);
   EXPECT_EQ(0, record.responseCalls);
   EXPECT_TRUE(record.errors.empty());
}

// A caller that streams still gets an error page as one response, held up to 1048576 bytes. The 2
// MiB page passes that bound in two ways: announced, it is refused with its size in the message;
// chunked, no total is known beforehand and the message names only the limit.
TEST(HttpChunkedDeliveryTest, ErrorPagesOfStreamsAreHeldWithinABoundNeverStreamed)
{
   const std::string status = "{\"kind\":\"Status\",\"reason\":\"InternalError\"}";
   const std::string mib2(2 * 1024 * 1024, 'e');
   struct Case
   {
      std::string name;
      Reply reply;
      bool streaming;
      std::string body;  // held for the response handler
      std::string error; // the description's start; empty for a response
   };
   const Case cases[] = {
      {"chunked 500", Reply::chunked(500).chunk(status.substr(0, 9)).chunk(status.substr(9)).last(),
       true, status, ""},
      {"404 to the end", Reply::headOnly(404).write("not here").end(Ending::Close), true,
       "not here", ""},
      {"chunked 503 over the bound", Reply::chunked(503).chunk(mib2).last(), true, "",
       "The response body is larger than the limit of 1048576 bytes for GET "},
      {"500 announced over the bound", Reply::withBody(500, mib2), true, "",
       "The response body of 2097152 bytes is larger than the limit of 1048576 bytes for GET "},
      // An ordinary request holds its error page within its own limit.
      {"chunked 503 not streamed", Reply::chunked(503).chunk(mib2).last(), false, mib2, ""},
   };
   IoThreads io;
   for (const Case& c : cases)
   {
      HttpTestServer server;
      server.enqueue(c.reply);
      ExchangeRecord record;
      ASSERT_TRUE(runExchange(watchClient(io, server), record, c.streaming)) << c.name;
      EXPECT_TRUE(record.chunks.empty()) << c.name;
      EXPECT_EQ(0, record.endOfBodyCalls) << c.name;
      if (c.error.empty())
      {
         EXPECT_TRUE(record.errors.empty()) << c.name;
         EXPECT_EQ(1, record.responseCalls) << c.name;
         EXPECT_EQ(c.body, record.body) << c.name;
         // The checks below are for refused pages only.
         continue;
      }
      EXPECT_EQ(0, record.responseCalls) << c.name;
      ASSERT_EQ(1u, record.errors.size()) << c.name;
      EXPECT_EQ(90, record.errors[0].getCode()) << c.name;
      const std::string description = record.errors[0].getProperty("description");
      EXPECT_EQ(c.error, description.substr(0, c.error.size())) << c.name;
      // The status that the page came with is named.
      EXPECT_EQ(std::string(" (answered 50"), description.substr(description.size() - 15, 13))
         << description;
   }
}

// The exception must not escape into the I/O thread; it becomes the exchange's one error, with its
// text in the description. "a" is recorded although its handler threw, and "b" is not offered any
// more. ENOTRECOVERABLE has the value 131 on Linux.
TEST(HttpChunkedDeliveryTest, ThrowingChunkHandlerEndsTheExchangeWithError131)
{
   HttpTestServer server;
   server.enqueue(Reply::chunked(200).chunk("a").chunk("b").last());
   IoThreads io;
   ExchangeRecord record;
   // The return type is spelled out because a body that only throws would be deduced as void,
   // which does not convert to the bool that is wanted here.
   record.chunkAnswer = [](const std::string&) -> bool {
      throw std::runtime_error("consumer broke");
   };
   ASSERT_TRUE(runExchange(watchClient(io, server), record, true));
   EXPECT_EQ((std::vector<std::string>{"a"}), record.chunks);
   ASSERT_EQ(1u, record.errors.size());
   EXPECT_EQ(ENOTRECOVERABLE, record.errors[0].getCode());
   EXPECT_EQ("Unexpected exception: consumer broke", record.errors[0].getProperty("description"));
   EXPECT_EQ(0, record.endOfBodyCalls);
}

// The server streams until the client goes away; close comes from a thread of
// the test while chunks are being delivered on the I/O threads.
TEST(HttpChunkedDeliveryTest, ReleasedStreamCallsNothingMore)
{
   HttpTestServer server;
   std::thread feeder;
   test::Latch feederStarted(1);
   server.setHandler(
      [&](const test::http::RecordedRequest&, const std::shared_ptr<ResponseStream>& stream) {
         stream->write(chunkedHead());
         // The thread holds its own copy of the shared pointer, so the stream stays valid after
         // the handler has returned. The loop ends when the stream closes, or after 20000 events
         // if it does not.
         feeder = std::thread([stream] {
            for (int i = 0; i < 20000 && stream->isOpen(); ++i)
               stream->write(test::http::chunk("event " + std::to_string(i) + "\n"),
                             std::chrono::milliseconds(i % 50 == 0 ? 1 : 0));
         });
         feederStarted.countDown();
      });

   IoThreads io(3);
   std::shared_ptr<TcpIpAsyncClient> client = watchClient(io, server);
   std::atomic<bool> closeReturned(false);
   std::atomic<int> callsAfterClose(0);
   // Waiting for 50 chunks puts the close in the middle of a running delivery rather than before
   // it.
   test::Latch someChunks(50);
   ExchangeRecord record;
   record.chunkAnswer = [&](const std::string&) {
      if (closeReturned)
         ++callsAfterClose;
      someChunks.countDown();
      return true;
   };
   client->execute(record.responseHandler(), record.errorHandler(), record.chunkHandler());
   ASSERT_TRUE(someChunks.waitFor());

   std::thread closer([&] {
      client->close();
      // Set only once close has returned, so a call counted in callsAfterClose did reach its
      // handler after that point.
      closeReturned = true;
   });
   closer.join();

   ASSERT_TRUE(server.waitForClosedConnections(1));
   // The feeder is assigned on a server thread; this wait makes sure that has happened before the
   // join.
   ASSERT_TRUE(feederStarted.waitFor());
   feeder.join();
   // Taken after the connection is closed and the feeder has ended, so a call under way during
   // close has had time to be counted.
   int callsAtClose = record.calls();
   // A later exchange on the same threads runs after anything the closed one
   // might still have had queued.
   ExchangeRecord later;
   // An empty handler takes the streaming one out, so that the next request gets the default
   // reply.
   server.setHandler(HttpTestServer::Handler());
   server.setDefaultReply(Reply::withBody(200, "ok"));
   ASSERT_TRUE(runExchange(watchClient(io, server), later));

   // At most the one call that was already under way when close returned.
   EXPECT_LE(callsAfterClose.load(), 1);
   // Unlike the check above, this allows no further call: the later exchange has run and the count
   // must not have moved. The closed exchange also reports neither an end, an error nor a
   // response.
   EXPECT_EQ(callsAtClose, record.calls());
   EXPECT_EQ(0, record.endOfBodyCalls);
   EXPECT_TRUE(record.errors.empty());
   EXPECT_EQ(0, record.responseCalls);
}

} // namespace
} // namespace http
} // namespace core
} // namespace tavrind
