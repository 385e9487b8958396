#include <core/http/TcpIpAsyncClient.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <utility>

#include <test_support/HeapPeak.hpp>
#include <test_support/RunProgram.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/http/PieceByPieceServer.hpp>

#include "HttpClientTestSupport.hpp"

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace http {
namespace {

using test::http::PieceByPieceServer;

// What each hostile answer floods the client with, and the most the client's
// process may hold meanwhile beyond what it held before (its heap under a
// sanitizer, its peak resident size with the plain allocator): far below
// what holding the flood would take, and the same in every build.
constexpr std::uint64_t kFloodBytes = 256ull * 1024 * 1024;
constexpr long kMaxGrowthKib = 64 * 1024;
constexpr std::uint64_t kSmallBodyLimit = 16 * 1024 * 1024;

const char* const kCaseVariable = "TAVRIND_HTTP_MEMORY_CASE";
const char* const kResultVariable = "TAVRIND_HTTP_MEMORY_RESULT";

struct Case
{
   std::string name;
   std::string head; // the answer before the flood
   bool streaming;
   std::uint64_t maxBodySize;
   std::string outcome; // the error description's start, or "streamed"
};

const std::vector<Case>& cases()
{
   static const std::vector<Case> all = {
      {"announced length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\n\r\n",
       false, RequestLimits::kDefaultMaxBodySize,
       "The response body of 10737418240 bytes is larger than the limit of 268435456 bytes"},
      {"body to the end over the limit", "HTTP/1.1 200 OK\r\n\r\n", false, kSmallBodyLimit,
       "The response body is larger than the limit of 16777216 bytes"},
      {"chunked body over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40000000\r\n", false, kSmallBodyLimit,
       "The response body is larger than the limit of 16777216 bytes"},
      {"size line without end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       RequestLimits::kDefaultMaxBodySize, "Chunk size line longer than 4096 bytes"},
      {"endless chunk streamed",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40000000\r\n", true,
       RequestLimits::kDefaultMaxBodySize, "streamed"},
      {"body to the end streamed", "HTTP/1.1 200 OK\r\n\r\n", true,
       RequestLimits::kDefaultMaxBodySize, "streamed"},
      {"body with a length streamed", "HTTP/1.1 200 OK\r\nContent-Length: 268435456\r\n\r\n", true,
       RequestLimits::kDefaultMaxBodySize, "streamed"},
      {"error page of a stream over its bound",
       "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n40000000\r\n", true,
       RequestLimits::kDefaultMaxBodySize,
       "The response body is larger than the limit of 1048576 bytes"},
   };
   return all;
}

// Runs the case's exchange in this process and writes what came of it to the
// file: the peak growth in KiB on the first line, the outcome on the second.
void runCase(const Case& c, const std::string& resultFile)
{
   PieceByPieceServer server;
   server.setPieces({c.head});
   server.setFlood(std::string(64 * 1024, '7'), kFloodBytes);
   IoThreads io;

   std::shared_ptr<TcpIpAsyncClient> client =
      std::make_shared<TcpIpAsyncClient>(io.ioContext, "127.0.0.1", std::to_string(server.port()));
   client->request().setMethod("GET");
   client->request().setUri("/flood");
   RequestLimits limits;
   limits.maxBodySize = c.maxBodySize;
   client->setLimits(limits);

   std::atomic<std::uint64_t> streamed(0);
   std::atomic<std::size_t> largestPiece(0);
   std::string outcome;
   test::Latch finished(1);
   const test::HeapPeak held;
   ChunkHandler countPieces = [&](const Response&, const std::string& piece) {
      if (piece.empty())
      {
         outcome = "streamed " + std::to_string(streamed.load()) + " bytes, largest piece " +
                   std::to_string(largestPiece.load());
         finished.countDown();
         return true;
      }
      streamed += piece.size();
      largestPiece = std::max(largestPiece.load(), piece.size());
      return true;
   };
   client->execute(
      [&](const Response& response) {
         outcome = "response of " + std::to_string(response.body().size()) + " bytes";
         finished.countDown();
      },
      [&](const Error& error) {
         outcome = error.getProperty("description");
         finished.countDown();
      },
      c.streaming ? countPieces : ChunkHandler());
   if (!finished.waitFor(std::chrono::seconds(120)))
      outcome = "no outcome in time";
   std::ofstream(resultFile) << held.growthKib() << "\n" << outcome << "\n";
}

TEST(DISABLED_HttpMemoryBoundChild, Run)
{
   const char* name = std::getenv(kCaseVariable);
   const char* resultFile = std::getenv(kResultVariable);
   ASSERT_NE(nullptr, name);
   ASSERT_NE(nullptr, resultFile);
   for (const Case& c : cases())
   {
      if (c.name == name)
         runCase(c, resultFile);
   }
}

// Runs one case in a fresh process of this executable, so that no other
// test's memory counts. Answers the growth and the outcome the child wrote.
std::pair<long, std::string> runInChild(const Case& c)
{
   test::TempDir directory;
   const std::string resultFile = directory.file("result");
   test::ProgramResult result = test::runProgram(
      "/proc/self/exe",
      {"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_HttpMemoryBoundChild.Run"},
      std::chrono::seconds(180),
      {std::string(kCaseVariable) + "=" + c.name, std::string(kResultVariable) + "=" + resultFile});
   EXPECT_EQ(0, result.exitCode) << c.name << ": " << result.out << result.err;

   std::ifstream written(resultFile);
   std::string growth, outcome;
   std::getline(written, growth);
   std::getline(written, outcome);
   return {growth.empty() ? -1 : std::atol(growth.c_str()), outcome};
}

TEST(HttpMemoryBoundTest, HostileAnswersAreRefusedOrStreamedWithinAFixedBound)
{
   for (const Case& c : cases())
   {
      const std::pair<long, std::string> ran = runInChild(c);
      const long growthKib = ran.first;
      const std::string& outcome = ran.second;
      EXPECT_GE(growthKib, 0) << c.name;
      EXPECT_LT(growthKib, kMaxGrowthKib) << c.name << " (" << test::HeapPeak::measure() << ")";
      if (c.outcome == "streamed")
      {
         // All of the flood but a piece cut by the end of the stream, in
         // pieces of at most 1 MiB.
         unsigned long long bytes = 0;
         unsigned long long largest = 0;
         ASSERT_EQ(2, std::sscanf(outcome.c_str(), "streamed %llu bytes, largest piece %llu",
                                  &bytes, &largest))
            << c.name << ": " << outcome;
         EXPECT_GE(bytes, kFloodBytes - kMaxDeliveredChunkSize) << c.name;
         EXPECT_LE(largest, kMaxDeliveredChunkSize) << c.name;
      }
      else
      {
         EXPECT_EQ(c.outcome, outcome.substr(0, c.outcome.size())) << c.name;
      }
   }
}

} // namespace
} // namespace http
} // namespace core
} // namespace tavrind
