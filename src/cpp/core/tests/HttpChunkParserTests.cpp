#include <core/http/ChunkParser.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace http {
namespace {

struct Outcome
{
   std::vector<std::string> chunks;
   bool finished = false;
   // Index of the byte whose call first answered true; -1 when none did.
   long finishedAtCall = -1;
};

std::vector<std::string> texts(const Chunks& chunks)
{
   std::vector<std::string> result;
   for (const std::shared_ptr<std::string>& chunk : chunks)
      result.push_back(*chunk);
   return result;
}

// Feeds the body in blocks cut at the given offsets.
Outcome feed(const std::string& body, const std::vector<std::size_t>& cuts)
{
   ChunkParser parser;
   Chunks chunks;
   Outcome outcome;
   std::size_t start = 0;
   std::vector<std::size_t> ends = cuts;
   ends.push_back(body.size());
   for (std::size_t i = 0; i < ends.size() && !outcome.finished; ++i)
   {
      std::size_t end = std::max(start, ends[i]);
      if (parser.parse(body.data() + start, end - start, &chunks))
      {
         outcome.finished = true;
         outcome.finishedAtCall = static_cast<long>(i);
      }
      start = end;
   }
   outcome.chunks = texts(chunks);
   return outcome;
}

const std::string kWikipedia = "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";

TEST(HttpChunkParserTest, OneBlockYieldsEveryChunkAndFinishes)
{
   Outcome outcome = feed(kWikipedia, {});
   EXPECT_TRUE(outcome.finished);
   EXPECT_EQ((std::vector<std::string>{"Wiki", "pedia"}), outcome.chunks);
}

TEST(HttpChunkParserTest, EverySplitIntoTwoOrThreeBlocksGivesTheSameChunks)
{
   const std::string body =
      "4\r\nWiki\r\n1a;name=v\r\n" + std::string(26, 'z') + "\r\n5\r\npedia\r\n0\r\n\r\n";
   const std::vector<std::string> expected = {"Wiki", std::string(26, 'z'), "pedia"};
   for (std::size_t first = 0; first <= body.size(); ++first)
   {
      for (std::size_t second = first; second <= body.size(); ++second)
      {
         Outcome outcome = feed(body, {first, second});
         ASSERT_TRUE(outcome.finished) << first << "," << second;
         ASSERT_EQ(expected, outcome.chunks) << first << "," << second;
      }
   }
}

TEST(HttpChunkParserTest, ByteByByteFinishesAtTheLineFeedAfterTheLastSizeLine)
{
   ChunkParser parser;
   Chunks chunks;
   std::size_t lastSizeLineFeed = kWikipedia.find("0\r\n") + 2;
   for (std::size_t i = 0; i < kWikipedia.size(); ++i)
   {
      bool finished = parser.parse(kWikipedia.data() + i, 1, &chunks);
      ASSERT_EQ(i == lastSizeLineFeed, finished) << i;
      if (finished)
         break;
      // A chunk is delivered once, whole, with the call that brings its last byte.
      if (i == kWikipedia.find("Wiki") + 3)
      {
         EXPECT_EQ(std::vector<std::string>{"Wiki"}, texts(chunks));
      }
      if (i < kWikipedia.find("Wiki") + 3)
      {
         EXPECT_TRUE(chunks.empty());
      }
   }
   EXPECT_EQ((std::vector<std::string>{"Wiki", "pedia"}), texts(chunks));

   // Finished parsers take nothing more; an empty block still answers false.
   EXPECT_TRUE(parser.parse("5\r\nmore\r\n", 9, &chunks));
   EXPECT_FALSE(parser.parse("", 0, &chunks));
   EXPECT_EQ(2u, chunks.size());
}

TEST(HttpChunkParserTest, SizeLinesReadAsHexadecimalWithExtensionsIgnored)
{
   struct Case
   {
      std::string body;
      std::vector<std::string> chunks;
   };
   const Case cases[] = {
      {"1A;name\r\n" + std::string(26, 'a') + "\r\n0\r\n", {std::string(26, 'a')}},
      {"1a\r\n" + std::string(26, 'b') + "\r\n0\r\n", {std::string(26, 'b')}},
      {" 3\r\nxyz\r\n0\r\n", {"xyz"}},
      // Data followed by a bare line feed is accepted; bytes before it are skipped.
      {"3\r\nabc\n2\r\nde  \r\n0\r\n", {"abc", "de"}},
      // An empty or non-hexadecimal size line ends the body.
      {"3\r\nabc\r\n\r\n3\r\ndef\r\n", {"abc"}},
      {"3\r\nabc\r\nzz\r\n3\r\ndef\r\n", {"abc"}},
      // Broken framing: a line feed inside a size line, or no line feed after it.
      {"3\r\nabc\r\n3\nxyz\r\n", {"abc"}},
      {"3\r\nabc\r\n3\rxyz\r\n", {"abc"}},
   };
   for (const Case& c : cases)
   {
      Outcome outcome = feed(c.body + "tail", {});
      EXPECT_TRUE(outcome.finished) << c.body;
      EXPECT_EQ(c.chunks, outcome.chunks) << c.body;
   }
}

TEST(HttpChunkParserTest, UnfinishedBodyKeepsItsPartialChunk)
{
   ChunkParser parser;
   Chunks chunks;
   EXPECT_FALSE(parser.parse("6\r\nabc", 6, &chunks));
   EXPECT_TRUE(chunks.empty());
   EXPECT_FALSE(parser.parse("def\r\n", 5, &chunks));
   EXPECT_EQ(std::vector<std::string>{"abcdef"}, texts(chunks));
}

} // namespace
} // namespace http
} // namespace core
} // namespace tavrind
