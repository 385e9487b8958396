/*
 * Checks that the client reads an HTTP answer the same way wherever the server's writes happen to
 * cut it. Each test hands a PieceByPieceServer the pieces of one answer, then runs a fresh client
 * against it through exchange(), which copies what the callbacks recorded into a SplitOutcome for
 * the checks. The pieces must be set before the exchange that is to receive them. Within a test,
 * one server and one set of I/O threads serve every exchange, and the first failure ends the test.
 */
#include <core/http/TcpIpAsyncClient.hpp>

#include <numeric>

#include <test_support/http/PieceByPieceServer.hpp>

#include "HttpClientTestSupport.hpp"

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace http {
namespace {

using test::http::PieceByPieceServer;

// Answers that pass through every reader of the client: interim answers, the
// status line, the header block, chunk size lines with and without an
// extension, chunk data, the last chunk and its trailer.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-B: 2\r\n\r\n";
// The two chunks carry "hello" and " world", 5 + 6 = 11 bytes. That is the text kLengthAnswer
// sends under Content-Length: 11, so one expected body serves both answers.
const std::string kChunkedAnswer =
   kChunkedHead + "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n";
const std::string kLengthAnswer =
   "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
   "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-A: 1\r\n\r\nhello world";

// A copy of what one exchange recorded, so that the checks need no lock.
struct SplitOutcome
{
   bool finished = false;
   // The errors in the order reported, each followed by a semicolon; empty means there was none.
   std::string errors;
   int errorCode = 0; // the first error's
   int status = 0;
   // Names in the order received, values left out. The tests expect the final answer's header
   // block alone: neither Link of the 103 answer nor the chunked Trailer may appear.
   std::vector<std::string> headerNames;
   std::string body;
};

SplitOutcome exchange(IoThreads& io, const PieceByPieceServer& server, bool streaming)
{
   std::shared_ptr<TcpIpAsyncClient> client =
      std::make_shared<TcpIpAsyncClient>(io.ioContext, "127.0.0.1", std::to_string(server.port()));
   client->request().setMethod("GET");
   client->request().setUri("/api/v1/pods");
   ExchangeRecord record;
   SplitOutcome outcome;
   outcome.finished = runExchange(client, record, streaming);
   // The client's callbacks fill the record from the I/O threads, so it is copied under its mutex.
   std::lock_guard<std::mutex> lock(record.mutex);
   for (const Error& error : record.errors)
      outcome.errors += error.asString() + "; ";
   if (!record.errors.empty())
      outcome.errorCode = record.errors[0].getCode();
   outcome.status = record.statusCode;
   for (const Header& header : record.headers)
      outcome.headerNames.push_back(header.name);
   // A streamed body arrives in chunks and a held one in record.body. The part not in use is
   // expected to be empty, so the sum gives one comparable text in either mode.
   outcome.body =
      std::accumulate(record.chunks.begin(), record.chunks.end(), std::string()) + record.body;
   return outcome;
}

void expectWhole(const SplitOutcome& outcome, const std::vector<std::string>& headerNames,
                 const std::string& where)
{
   EXPECT_TRUE(outcome.finished) << where;
   EXPECT_EQ("", outcome.errors) << where;
   EXPECT_EQ(200, outcome.status) << where;
   EXPECT_EQ(headerNames, outcome.headerNames) << where;
   EXPECT_EQ("hello world", outcome.body) << where;
}

TEST(HttpResponseSplitTest, AnswerSplitAtEveryOffsetIsReadWhole)
{
   struct Case
   {
      std::string answer;
      std::vector<std::string> headerNames;
   };
   const Case cases[] = {
      {kChunkedAnswer, {"Transfer-Encoding", "X-B"}},
      {kLengthAnswer, {"Content-Length", "X-A"}},
   };
   PieceByPieceServer server;
   IoThreads io;
   for (const Case& c : cases)
   {
      // Offsets run from 1 to size - 1, which leaves at least one byte on each side of the cut.
      // The 99 bytes of kChunkedAnswer give 98 cuts, each read once held and once streamed.
      for (size_t offset = 1; offset < c.answer.size(); ++offset)
      {
         server.setPieces(PieceByPieceServer::cut(c.answer, {offset}));
         for (bool streaming : {false, true})
         {
            expectWhole(exchange(io, server, streaming), c.headerNames,
                        "split at " + std::to_string(offset) + (streaming ? ", streamed" : "") +
                           " of " + c.answer);
            // A failed EXPECT inside expectWhole() does not leave this function, so the test has
            // to ask for failures and stop by itself.
            if (::testing::Test::HasFailure())
               return;
         }
      }
   }
}

TEST(HttpResponseSplitTest, TransferCodingsFrameTheBodyAtEveryOffset)
{
   struct Case
   {
      std::string name;
      std::string headers;
      std::string body;
      std::string expected; // the body as read; empty when the framing breaks
      std::string error;    // the description's start; empty for a whole body
   };
   const std::string chunked = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
   const Case cases[] = {
      {"coding compared without case", "Transfer-Encoding: Chunked\r\n", chunked, "hello world",
       ""},
      {"length set aside for chunked", "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n",
       chunked, "hello world", ""},
      {"length before the coding", "Content-Length: 4\r\nTransfer-Encoding: CHUNKED\r\n", chunked,
       "hello world", ""},
      {"chunked last of a list", "Transfer-Encoding: gzip , chunked\r\n", chunked, "hello world",
       ""},
      {"chunked last of two header lines",
       "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked, "hello world", ""},
      // A coding list that does not end in chunked runs to the end of the
      // stream, whatever length is announced.
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\nContent-Length: 2\r\n", chunked,
       chunked, ""},
      {"data longer than its size", "Transfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n3\r\n world\r\n0\r\n\r\n", "",
       "Chunk data not followed by CR LF at its size of 3 bytes in the response to GET"},
      {"carriage return without line feed after data", "Transfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n6\r\n world\rx0\r\n\r\n", "",
       "Chunk data of 6 bytes followed by a carriage return without a line feed in the response"},
   };
   PieceByPieceServer server;
   IoThreads io;
   for (const Case& c : cases)
   {
      const std::string answer = "HTTP/1.1 200 OK\r\n" + c.headers + "\r\n" + c.body;
      // Every offset streamed; held once, cut where the body begins, since the
      // framing is read the same way for both.
      const std::size_t bodyStart = answer.size() - c.body.size();
      for (std::size_t offset = 1; offset < answer.size(); ++offset)
      {
         server.setPieces(PieceByPieceServer::cut(answer, {offset}));
         for (bool streaming : {false, true})
         {
            if (!streaming && offset != bodyStart)
               continue;
            const std::string where =
               c.name + ", split at " + std::to_string(offset) + (streaming ? ", streamed" : "");
            const SplitOutcome outcome = exchange(io, server, streaming);
            EXPECT_TRUE(outcome.finished) << where;
            if (c.error.empty())
            {
               EXPECT_EQ("", outcome.errors) << where;
               EXPECT_EQ(c.expected, outcome.body) << where;
            }
            else
            {
               // Nothing of the chunk whose size proved wrong is handed on;
               // a held body is not handed on at all.
               EXPECT_EQ(streaming ? "hello" : "", outcome.body) << where;
               EXPECT_EQ(71, outcome.errorCode) << where;
               // The table gives just the start of the description, and errors holds the full text
               // of each error, so this searches for a part instead of comparing the whole.
               EXPECT_NE(std::string::npos, outcome.errors.find(c.error))
                  << where << ": " << outcome.errors;
            }
            if (::testing::Test::HasFailure())
               return;
         }
      }
   }
}

TEST(HttpResponseSplitTest, HeadSplitAtEveryPairOfOffsetsIsReadWhole)
{
   PieceByPieceServer server;
   IoThreads io;
   for (size_t first = 1; first < kChunkedHead.size(); ++first)
   {
      // The second offset may equal the head's size, which puts a cut exactly between head and
      // body. The body is never cut itself: it comes whole at the end of the last piece. The
      // 55-byte head gives 54 + 53 + ... + 1 = 1485 pairs, run streamed only to keep one exchange
      // per pair.
      for (size_t second = first + 1; second <= kChunkedHead.size(); ++second)
      {
         server.setPieces(PieceByPieceServer::cut(kChunkedAnswer, {first, second}));
         expectWhole(exchange(io, server, true), {"Transfer-Encoding", "X-B"},
                     "split at " + std::to_string(first) + " and " + std::to_string(second));
         if (::testing::Test::HasFailure())
            return;
      }
   }
}

} // namespace
} // namespace http
} // namespace core
} // namespace tavrind
