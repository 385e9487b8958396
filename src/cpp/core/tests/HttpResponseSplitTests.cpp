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
const std::string kChunkedAnswer =
   kChunkedHead + "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n";
const std::string kLengthAnswer =
   "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
   "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-A: 1\r\n\r\nhello world";

struct Outcome
{
   bool finished = false;
   std::string errors;
   int status = 0;
   std::vector<std::string> headerNames;
   std::string body;
};

Outcome exchange(IoThreads& io, const PieceByPieceServer& server, bool streaming)
{
   std::shared_ptr<TcpIpAsyncClient> client =
      std::make_shared<TcpIpAsyncClient>(io.ioContext, "127.0.0.1", std::to_string(server.port()));
   client->request().setMethod("GET");
   client->request().setUri("/api/v1/pods");
   ExchangeRecord record;
   Outcome outcome;
   outcome.finished = runExchange(client, record, streaming);
   std::lock_guard<std::mutex> lock(record.mutex);
   for (const Error& error : record.errors)
      outcome.errors += error.asString() + "; ";
   outcome.status = record.statusCode;
   for (const Header& header : record.headers)
      outcome.headerNames.push_back(header.name);
   outcome.body =
      std::accumulate(record.chunks.begin(), record.chunks.end(), std::string()) + record.body;
   return outcome;
}

void expectWhole(const Outcome& outcome, const std::vector<std::string>& headerNames,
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
      for (size_t offset = 1; offset < c.answer.size(); ++offset)
      {
         server.setPieces(PieceByPieceServer::cut(c.answer, {offset}));
         for (bool streaming : {false, true})
         {
            expectWhole(exchange(io, server, streaming), c.headerNames,
                        "split at " + std::to_string(offset) + (streaming ? ", streamed" : "") +
                           " of " + c.answer);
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
