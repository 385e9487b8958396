/*
 * Runs a scripted HTTP server against curl and raw sockets, and checks both what the client got
 * and what the server recorded. A test mostly queues replies first, in the order its requests will
 * use them up, then runs the client to its end, then reads the recording. curl is judged by exit
 * code and output, while exchangeInPieces decides where the request bytes are split. The last test
 * turns to listeners that refuse, ignore or never complete a connection, told apart by curl's exit
 * code and the bytes received.
 */
#include <chrono>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <test_support/Latch.hpp>
#include <test_support/RunProgram.hpp>
#include <test_support/http/HttpTestServer.hpp>
#include <test_support/http/Listeners.hpp>

namespace tavrind {
namespace test {
namespace http {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// curl is the independent client these peers are checked against.
ProgramResult curl(std::vector<std::string> arguments)
{
   // The fixed options go in front of the caller's. curl's own limit of 20 s is shorter than the
   // 30 s given to runProgram, so a hanging transfer ends as curl's timeout, with its exit code
   // and message.
   arguments.insert(arguments.begin(), {"--silent", "--show-error", "--max-time", "20"});
   return runProgram("curl", arguments, 30s);
}

// A macro because GTEST_SKIP returns from the function it is expanded in; inside a helper function
// it would leave the helper and the test would go on.
#define REQUIRE_CURL()                                                                             \
   if (!haveProgram("curl"))                                                                       \
   GTEST_SKIP() << "curl is not installed (scripts/install-deps)"

// Writes the bytes to the server in the given pieces, then reads until the
// server closes.
std::string exchangeInPieces(uint16_t port, const std::vector<std::string>& pieces)
{
   asio::io_context io;
   asio::ip::tcp::socket socket(io);
   socket.connect({asio::ip::make_address("127.0.0.1"), port});
   // Each write returns once its whole piece is handed to the socket, so the pieces go out in
   // order and none is cut short.
   for (const std::string& piece : pieces)
      asio::write(socket, asio::buffer(piece));
   std::string answer;
   boost::system::error_code ec;
   // Without a completion condition the read ends only on an error, and the server's close counts
   // as one. Passing ec keeps that from throwing. A reply that leaves the connection open would
   // block here, so the last one must close it.
   asio::read(socket, asio::dynamic_buffer(answer), ec);
   return answer;
}

TEST(HttpTestServerTest, ScriptedRepliesGoOutInOrderAndEveryRequestIsRecorded)
{
   REQUIRE_CURL();
   HttpTestServer server;
   server.enqueue(Reply::withBody(201, "made", {{"X-Scripted", "yes"}}));
   server.enqueue(Reply::json(500, "{\"kind\":\"Status\"}"));

   // --data turns the request into a POST. --include puts the response head into the output, so
   // the status line stands at offset 0 and the four bytes of "made" at the end.
   ProgramResult first =
      curl({"--include", "--data", "a=1", "--header", "Authorization: Bearer t0k",
            server.url("/api/v1/pods?limit=2&continue=a%3Db+c")});
   ASSERT_EQ(0, first.exitCode) << first.err;
   EXPECT_EQ(0u, first.out.find("HTTP/1.1 201 Created\r\n")) << first.out;
   EXPECT_NE(std::string::npos, first.out.find("X-Scripted: yes\r\n"));
   EXPECT_NE(std::string::npos, first.out.find("Content-Length: 4\r\n"));
   EXPECT_EQ("made", first.out.substr(first.out.size() - 4));

   // The body goes to /dev/null, which leaves just the status code and content type in the output.
   ProgramResult second = curl({"--write-out", "%{http_code} %{content_type}", "--output",
                                "/dev/null", server.url("/second")});
   EXPECT_EQ("500 application/json", second.out);

   // Nothing left in the queue: the default answer.
   ProgramResult third = curl({"--write-out", "%{http_code}", server.url("/third")});
   // The body is not discarded this time, so the default answer's text runs straight into the code
   // written after it.
   EXPECT_EQ("no reply scripted404", third.out);

   // Fatal on a wrong count, since the checks below index into the recording.
   ASSERT_EQ(3u, server.requestCount());
   RecordedRequest request = server.requests()[0];
   EXPECT_EQ("POST", request.method);
   EXPECT_EQ("/api/v1/pods?limit=2&continue=a%3Db+c", request.target);
   EXPECT_EQ("HTTP/1.1", request.version);
   EXPECT_EQ("/api/v1/pods", request.path());
   EXPECT_EQ("2", request.queryValue("limit"));
   // Query values are decoded, %3D to "=" and "+" to a space, while the target above keeps the
   // bytes as sent.
   EXPECT_EQ("a=b c", request.queryValue("continue"));
   EXPECT_FALSE(request.hasQuery("watch"));
   // curl sent "Authorization", so this lookup also shows that header names match without regard
   // to case.
   EXPECT_EQ("Bearer t0k", request.header("authorization"));
   EXPECT_EQ("a=1", request.body);
   EXPECT_EQ("GET", server.requests()[1].method);
   // Connections are numbered from 1. Each curl process opens its own, so the third request is on
   // the third connection.
   EXPECT_EQ(3u, server.requests()[2].connection);
}

TEST(HttpTestServerTest, ChunkedBodyKeepsTheScriptedFramingAndDelays)
{
   REQUIRE_CURL();
   HttpTestServer server;
   // The second chunk's framing is split over two writes on purpose.
   Reply reply = Reply::chunked(200, {{"Content-Type", "text/plain"}})
                    .chunk("first\n")
                    .write("7\r\nsec", 150ms)
                    .write("ond\n\r\n", 150ms)
                    .chunk(std::string(70000, 'x'))
                    .last();
   // Queued twice, since the test fetches the same reply once decoded and once raw.
   server.enqueue(reply);
   server.enqueue(reply);

   auto started = std::chrono::steady_clock::now();
   ProgramResult decoded = curl({server.url("/log")});
   // Two writes wait 150 ms each, so the transfer takes at least 300 ms. There is no upper bound,
   // which would depend on how busy the machine is.
   EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
   ASSERT_EQ(0, decoded.exitCode) << decoded.err;
   EXPECT_EQ("first\nsecond\n" + std::string(70000, 'x'), decoded.out);

   ProgramResult raw = curl({"--raw", server.url("/log")});
   // --raw leaves the chunk framing in curl's output. The expected text is the scripted reply
   // after its first blank line, the +4 stepping over the "\r\n\r\n" itself.
   std::string expectedBody = reply.bytes().substr(reply.bytes().find("\r\n\r\n") + 4);
   EXPECT_EQ(expectedBody, raw.out);
}

TEST(HttpTestServerTest, EndingsAreWhatTheClientSees)
{
   REQUIRE_CURL();
   struct Case
   {
      const char* name;
      Reply reply;
      int curlExit; // 18: transfer ended short; 56: failure receiving
      std::string body;
   };
   // Without a length or chunking, the close is the proper end of the body, hence exit 0. With ten
   // bytes announced and four sent, or with the last chunk missing, the same close is an error,
   // though curl still prints what had arrived.
   std::vector<Case> cases = {
      {"body to the end of stream", Reply::headOnly(200).write("all of it"), 0, "all of it"},
      {"close mid-body", Reply::headOnly(200, {{"Content-Length", "10"}}).write("0123"), 18,
       "0123"},
      {"chunked cut before the last chunk", Reply::chunked(200).chunk("ab"), 18, "ab"},
      {"reset mid-body",
       Reply::headOnly(200, {{"Content-Length", "10"}}).write("0123", 100ms).end(Ending::Reset), 56,
       ""},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      // A new server for each case, so that the count of one closed connection below belongs to
      // this case alone.
      HttpTestServer server;
      server.enqueue(c.reply);
      ProgramResult result = curl({server.url("/")});
      EXPECT_EQ(c.curlExit, result.exitCode) << result.err;
      // An empty body means the output is not compared: a reset can make the client lose bytes
      // that had already been sent, so how much curl prints is not fixed.
      if (!c.body.empty())
      {
         EXPECT_EQ(c.body, result.out);
      }
      EXPECT_TRUE(server.waitForClosedConnections(1));
   }
}

TEST(HttpTestServerTest, KeptConnectionAnswersTheNextRequestOnIt)
{
   REQUIRE_CURL();
   HttpTestServer server;
   server.enqueue(Reply::withBody(200, "one").end(Ending::KeepOpen));
   server.enqueue(Reply::withBody(200, "two"));

   // Both URLs go to one curl process, because separate processes could not share a connection.
   // The first reply must keep it open for the second request to arrive on it.
   ProgramResult result = curl({server.url("/1"), server.url("/2")});
   ASSERT_EQ(0, result.exitCode) << result.err;
   EXPECT_EQ("onetwo", result.out);
   EXPECT_EQ(1u, server.acceptedConnections());
   ASSERT_EQ(2u, server.requestCount());
   EXPECT_EQ(1u, server.requests()[1].connection);
}

TEST(HttpTestServerTest, HandlerStreamIsFedByTheTestAndSeesTheClientLeave)
{
   REQUIRE_CURL();
   HttpTestServer server;
   std::shared_ptr<ResponseStream> live;
   Latch handed(1);
   server.setHandler([&](const RecordedRequest&, const std::shared_ptr<ResponseStream>& s) {
      // Just the head is written here. The handler returns with the stream still open, and the
      // test's own thread writes the rest.
      s->write(head(200, {{"Transfer-Encoding", "chunked"}}));
      // The second curl run at the end calls this handler again; the check keeps live pointing at
      // the first stream. It is set before the countdown, so whoever the latch releases finds it
      // set.
      if (!live)
         live = s;
      handed.countDown();
   });

   ProgramResult result;
   // curl returns when the stream ends, and this test is what ends it, so curl needs a thread of
   // its own. The result may be read only after the join.
   std::thread client([&] { result = curl({"--no-buffer", server.url("/watch")}); });
   ASSERT_TRUE(handed.waitFor());
   live->writeChunk("{\"type\":\"ADDED\"}\n");
   live->writeChunk("{\"type\":\"DELETED\"}\n");
   live->write(lastChunk());
   live->end(Ending::Close);
   client.join();
   EXPECT_EQ(0, result.exitCode) << result.err;
   EXPECT_EQ("{\"type\":\"ADDED\"}\n{\"type\":\"DELETED\"}\n", result.out);
   EXPECT_TRUE(live->waitUntilClosed());
   EXPECT_FALSE(live->isOpen());

   // A client that gives up on a stream that never ends is seen to leave.
   ProgramResult gaveUp = runProgram("curl", {"--silent", "--max-time", "1", server.url("/watch")});
   // 28 is curl's timeout. The handler wrote the head and nothing after it, so curl's limit of one
   // second is what ends this transfer.
   EXPECT_EQ(28, gaveUp.exitCode);
   EXPECT_TRUE(server.waitForClosedConnections(2));
}

TEST(HttpTestServerTest, RequestsAreReadAcrossAnySplitAndBackToBack)
{
   HttpTestServer server;
   server.setDefaultReply(Reply::withBody(200, "ok").end(Ending::KeepOpen));
   const std::string request = "PUT /a?b=c HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
   // The split runs from 1 to size - 1, so neither piece is empty. The request is 56 bytes long,
   // which makes 55 exchanges and 55 recorded requests.
   for (size_t split = 1; split < request.size(); ++split)
   {
      server.enqueue(Reply::withBody(200, "ok"));
      std::string answer =
         exchangeInPieces(server.port(), {request.substr(0, split), request.substr(split)});
      ASSERT_EQ(0u, answer.find("HTTP/1.1 200 OK")) << "split at " << split;
   }
   std::vector<RecordedRequest> recorded = server.requests();
   ASSERT_EQ(request.size() - 1, recorded.size());
   for (const RecordedRequest& r : recorded)
   {
      ASSERT_EQ("PUT", r.method);
      ASSERT_EQ("hello", r.body);
      ASSERT_EQ("x", r.header("Host"));
   }

   // Two requests in one write are both answered, in order.
   HttpTestServer pipelined;
   // The first reply keeps the connection open, or the second request would go unanswered. The
   // second one closes it, which lets exchangeInPieces return.
   pipelined.enqueue(Reply::withBody(200, "1").end(Ending::KeepOpen));
   pipelined.enqueue(Reply::withBody(200, "2"));
   std::string answer = exchangeInPieces(pipelined.port(), {request + request});
   EXPECT_LT(answer.find("\r\n\r\n1"), answer.find("\r\n\r\n2"));
   EXPECT_EQ(2u, pipelined.requestCount());
}

TEST(ListenersTest, RefusedSilentAndStalledConnectionsFailAsClientsExpect)
{
   REQUIRE_CURL();
   RefusingListener refusing;
   ProgramResult refused = curl({"http://127.0.0.1:" + std::to_string(refusing.port()) + "/"});
   EXPECT_EQ(7, refused.exitCode) << refused.err; // could not connect

   SilentListener silent;
   // Called directly rather than through curl(), whose limit of 20 s would make the wait
   // needlessly long.
   ProgramResult unanswered =
      runProgram("curl", {"--silent", "--max-time", "1",
                          "http://127.0.0.1:" + std::to_string(silent.port()) + "/x"});
   EXPECT_EQ(28, unanswered.exitCode); // timed out after connecting
   // A timeout alone would not tell this listener from the stalled one. The accepted connection
   // and the received request line show that curl got as far as waiting for an answer.
   EXPECT_EQ(1u, silent.acceptedConnections());
   EXPECT_TRUE(silent.waitForReceived("GET /x HTTP/1.1\r\n"));

   // --connect-timeout covers just the connection phase, so exit 28 here means that phase never
   // finished. With --max-time the same code could also mean a missing answer.
   StalledListener stalled;
   ProgramResult hanging =
      runProgram("curl", {"--silent", "--connect-timeout", "1",
                          "http://127.0.0.1:" + std::to_string(stalled.port()) + "/"});
   EXPECT_EQ(28, hanging.exitCode); // the connection was never completed
}

} // namespace
} // namespace http
} // namespace test
} // namespace tavrind
