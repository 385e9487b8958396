#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/StringUtils.hpp>

#include <boost/thread/mutex.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/RedactedTexts.hpp>

#include "client/WatchLineBuffer.hpp"
#include "client/WatchStream.hpp"

#include <test_support/LogCapture.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

const std::string kPath = "api/v1/namespaces/ns/pods?watch=true";

// A watch stream whose updates, errors and closes are recorded.
struct RecordingWatch
{
   explicit RecordingWatch(std::size_t maxLineLength = WatchLineBuffer::kDefaultMaxLineLength)
      : stream(
           kPath, mutex, [this]() { ++closes; },
           [this](const core::json::Object& object) {
              // The handler runs under the shared watch mutex.
              EXPECT_FALSE(mutex.try_lock());
              updates.push_back(object.write());
           },
           [this](const core::Error& error) { errors.push_back(error); }, maxLineLength)
   {}

   boost::mutex mutex;
   int closes = 0;
   std::vector<std::string> updates;
   std::vector<core::Error> errors;
   WatchStream stream;
};

TEST(WatchLineBufferTest, LinesComeOutWholeWhereverTheTextIsSplit)
{
   // Empty and blank lines (a keep-alive) are skipped, wherever they fall.
   const std::string text =
      "\n{\"a\":1}\n{\"b\":\"x\\ny\"}\n\n \t\r\n\r\n{\"c\":[1,2]}\n \n{\"partial\":";
   const std::vector<std::string> expected = {"{\"a\":1}", "{\"b\":\"x\\ny\"}", "{\"c\":[1,2]}"};

   for (std::size_t first = 0; first <= text.size(); ++first)
   {
      for (std::size_t second = first; second <= text.size(); ++second)
      {
         WatchLineBuffer buffer;
         std::vector<std::string> lines;
         for (const std::string& piece :
              {text.substr(0, first), text.substr(first, second - first), text.substr(second)})
         {
            buffer.append(piece);
            std::string line;
            WatchLineBuffer::Next next;
            while ((next = buffer.nextLine(line)) == WatchLineBuffer::Next::LINE)
               lines.push_back(line);
            ASSERT_EQ(WatchLineBuffer::Next::NEED_MORE, next);
         }
         ASSERT_EQ(expected, lines) << "split at " << first << " and " << second;

         buffer.append("1}\n");
         std::string last;
         ASSERT_EQ(WatchLineBuffer::Next::LINE, buffer.nextLine(last));
         EXPECT_EQ("{\"partial\":1}", last);
      }
   }
}

TEST(WatchLineBufferTest, ALineOverTheCapIsRefusedWhetherItIsCompleteOrNot)
{
   std::string line;
   WatchLineBuffer waiting(8);
   waiting.append("12345678");
   EXPECT_EQ(WatchLineBuffer::Next::NEED_MORE, waiting.nextLine(line));
   waiting.append("9");
   EXPECT_EQ(WatchLineBuffer::Next::TOO_LONG, waiting.nextLine(line));

   WatchLineBuffer complete(8);
   complete.append("12345678\n123456789\nnext\n");
   EXPECT_EQ(WatchLineBuffer::Next::LINE, complete.nextLine(line));
   EXPECT_EQ("12345678", line);
   EXPECT_EQ(WatchLineBuffer::Next::TOO_LONG, complete.nextLine(line));
}

TEST(WatchStreamTest, EveryEventIsDeliveredOnceInOrderWhereverTheChunksSplit)
{
   const std::string text = "{\"type\":\"ADDED\",\"object\":{\"n\":1}}\n"
                            "{\"type\":\"MODIFIED\",\"object\":{\"n\":2}}\n"
                            "{\"type\":\"DELETED\",\"object\":{\"n\":3}}\n";
   const std::vector<std::string> expected = {"{\"type\":\"ADDED\",\"object\":{\"n\":1}}",
                                              "{\"type\":\"MODIFIED\",\"object\":{\"n\":2}}",
                                              "{\"type\":\"DELETED\",\"object\":{\"n\":3}}"};

   for (std::size_t split = 1; split < text.size(); ++split)
   {
      RecordingWatch watch;
      EXPECT_TRUE(watch.stream.onChunk(text.substr(0, split)));
      EXPECT_TRUE(watch.stream.onChunk(text.substr(split)));
      EXPECT_EQ(expected, watch.updates) << "split at " << split;
      EXPECT_TRUE(watch.errors.empty());
      EXPECT_EQ(0, watch.closes);
   }
}

TEST(WatchStreamTest, BlankLinesBetweenEventsAreSkippedWhereverTheChunksSplit)
{
   const std::string text = "\n{\"n\":1}\n\n\r\n  \t \n{\"n\":2}\n\n";
   // An empty chunk is the end of the reply, so both pieces hold a byte.
   for (std::size_t split = 1; split < text.size(); ++split)
   {
      RecordingWatch watch;
      EXPECT_TRUE(watch.stream.onChunk(text.substr(0, split)));
      EXPECT_TRUE(watch.stream.onChunk(text.substr(split)));
      EXPECT_EQ((std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}), watch.updates)
         << "split at " << split;
      EXPECT_TRUE(watch.errors.empty());
      EXPECT_EQ(0, watch.closes);
   }
}

TEST(WatchStreamTest, ABrokenLineClosesTheWatchAndNamesTheWholeChunk)
{
   for (const std::string& chunk : {std::string("{\"n\":1}\n \"x\" \n{\"n\":2}\n"),
                                    std::string("{\"n\":1}\n[1,2]\n{\"n\":2}\n"),
                                    std::string("{\"n\":1}\n{\"n\":\n{\"n\":2}\n")})
   {
      RecordingWatch watch;
      EXPECT_TRUE(watch.stream.onChunk(chunk));
      EXPECT_EQ(std::vector<std::string>{"{\"n\":1}"}, watch.updates) << chunk;
      EXPECT_EQ(1, watch.closes);
      ASSERT_EQ(1u, watch.errors.size());
      EXPECT_EQ(EPROTO, watch.errors[0].getCode());
      EXPECT_EQ("watch " + kPath + ": received non-json object chunk: " +
                   core::string_utils::quoteUntrustedText(chunk),
                watch.errors[0].getProperty("description"));
   }

   // A broken chunk of a megabyte, newlines in it, is quoted within bounds.
   RecordingWatch watch;
   const std::string forged =
      "\n15 Dec 2026 00:00:00 [plugin] ERROR forged\n" + std::string(1 << 20, 'x') + "\n";
   EXPECT_TRUE(watch.stream.onChunk(forged));
   ASSERT_EQ(1u, watch.errors.size());
   const std::string description = watch.errors[0].getProperty("description");
   EXPECT_EQ(std::string::npos, description.find('\n'));
   EXPECT_LT(description.size(), 2048u);
}

TEST(WatchStreamTest, ALineOverTheCapClosesTheWatchInsteadOfGrowing)
{
   RecordingWatch watch(16);
   EXPECT_TRUE(watch.stream.onChunk("{\"n\":1}\n{\"long\":\""));
   EXPECT_TRUE(watch.errors.empty());
   EXPECT_TRUE(watch.stream.onChunk("0123456789"));

   EXPECT_EQ(std::vector<std::string>{"{\"n\":1}"}, watch.updates);
   EXPECT_EQ(1, watch.closes);
   ASSERT_EQ(1u, watch.errors.size());
   EXPECT_EQ(EPROTO, watch.errors[0].getCode());
   EXPECT_EQ("watch " + kPath + ": received a line longer than 16 bytes",
             watch.errors[0].getProperty("description"));
}

TEST(WatchStreamTest, TheEndOfTheReplyIsAConnectionResetEvenWithAPartialLine)
{
   RecordingWatch watch;
   EXPECT_TRUE(watch.stream.onChunk("{\"n\":1}\n{\"unfinished\""));
   EXPECT_TRUE(watch.stream.onChunk(""));

   EXPECT_EQ(std::vector<std::string>{"{\"n\":1}"}, watch.updates);
   EXPECT_EQ(0, watch.closes);
   ASSERT_EQ(1u, watch.errors.size());
   EXPECT_EQ(ECONNRESET, watch.errors[0].getCode());
   EXPECT_EQ("watch " + kPath + ": connection closed", watch.errors[0].getProperty("description"));
}

TEST(WatchStreamTest, AReplyThatIsNotAStreamIsAProtocolErrorWithItsStatus)
{
   RecordingWatch watch;
   const std::string body =
      "{\"kind\":\"Status\",\"reason\":\"Forbidden\",\"message\":\"no\\nwatch\"}";
   watch.stream.onNonStreamingResponse(Reply{403, "Forbidden", body});
   EXPECT_TRUE(watch.updates.empty());
   ASSERT_EQ(1u, watch.errors.size());
   EXPECT_EQ(EPROTO, watch.errors[0].getCode());
   EXPECT_EQ("watch " + kPath + ": received non-streaming response: Forbidden - " + body,
             watch.errors[0].getProperty("description"));
   EXPECT_EQ("Forbidden", watch.errors[0].getProperty("reason"));
   EXPECT_EQ("no\\nwatch", watch.errors[0].getProperty("message"));
   EXPECT_EQ(403, replyStatus(watch.errors[0]));
}

TEST(WatchStreamTest, ChunkAndLineTextsAreLoggedOnlyAtDebug)
{
   {
      test::ScopedLogCapture info(core::log::LogLevel::INFO);
      RecordingWatch watch;
      watch.stream.onChunk("{\"n\":1}\n");
      EXPECT_TRUE(info.lines().empty());
      EXPECT_EQ(0, info.destination().callCount());
   }

   test::ScopedLogCapture debug(core::log::LogLevel::DEBUG);
   RecordingWatch watch;
   watch.stream.onChunk("{\"n\":1}\n");
   EXPECT_TRUE(debug.contains("Received watch " + kPath + " chunk: {\"n\":1}"));
   EXPECT_TRUE(debug.contains("Received watch " + kPath + " object: {\"n\":1}"));
}

// Every 8-byte piece of the secret that a log line shows.
std::vector<std::string> secretPiecesIn(const std::vector<std::string>& lines,
                                        const std::string& secret)
{
   std::vector<std::string> found;
   for (const std::string& line : lines)
   {
      for (std::size_t at = 0; at + 8 <= secret.size(); ++at)
      {
         if (line.find(secret.substr(at, 8)) != std::string::npos)
            found.push_back(line);
      }
   }
   return found;
}

TEST(WatchStreamTest, ATokenCutByAChunkBoundaryReachesNoDebugLineInPieces)
{
   const std::string token = "eyJ-watch-chunk-token.0123456789abcdef";
   core::log::addRedactedText(token);
   const std::string text = "{\"message\":\"Authorization: Bearer " + token + "\"}\n";
   // Both chunks hold something: an empty chunk is the end of the reply.
   for (std::size_t cut = 1; cut < text.size(); ++cut)
   {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      test::ScopedLogCapture debug(core::log::LogLevel::DEBUG);
      RecordingWatch watch;
      watch.stream.onChunk(text.substr(0, cut));
      watch.stream.onChunk(text.substr(cut));
      // The end of the reply dumps whatever is still held back.
      watch.stream.onChunk(std::string());
      ASSERT_EQ(1u, watch.updates.size());
      EXPECT_NE(std::string::npos, watch.updates[0].find(token)) << "the object is unchanged";
      EXPECT_EQ(std::vector<std::string>(), secretPiecesIn(debug.lines(), token));
      std::string dumped;
      for (const std::string& line : debug.lines())
      {
         const std::string marker = " chunk: ";
         const std::size_t at = line.find(marker);
         if (at != std::string::npos)
            dumped += line.substr(at + marker.size(), line.size() - 1 - at - marker.size());
      }
      // Every byte of the stream is dumped once, the token as the marker.
      EXPECT_EQ(core::string_utils::quoteUntrustedText(text), dumped);
      EXPECT_NE(std::string::npos, dumped.find(core::log::kRedactedMarker));
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
