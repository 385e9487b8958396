/*
 * Feeds hand-written chunked bodies to ChunkParser and checks which chunks come out, at which call
 * it finishes and what error it reports. A call to parse appends completed chunks to the caller's
 * Chunks and answers true once the body is over; broken framing answers true as well, so error()
 * is what tells the two apart. The parser keeps its state between calls, so one parser must get
 * the blocks of one body in order. Where only the result matters, feed does the cutting; tests
 * that look at single calls or at the error text drive a parser themselves.
 */
#include <core/http/ChunkParser.hpp>

#include <sstream>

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

// Copies the strings out of their shared pointers, since comparing Chunks directly would compare
// addresses and not contents.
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
   // The end of the body is the last cut, so an empty list of cuts means one block holding
   // everything.
   ends.push_back(body.size());
   // Stops at the first true answer, so later blocks are not offered; a body that never completes
   // leaves finished false.
   for (std::size_t i = 0; i < ends.size() && !outcome.finished; ++i)
   {
      // An offset below the current start gives an empty block instead of a length that wraps
      // around. Nothing caps the upper end, so callers must keep their cuts within body.size().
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

// The body has 63 bytes, so 2080 pairs of cuts are tried, including those with an empty first or
// middle block. They fall inside size lines, extensions, data and between CR and LF, so state lost
// between two calls shows up here. The size 1a is hexadecimal for the 26 letters that follow it.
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
   // The zero size line starts at offset 19, so the line feed is byte 21. The two bytes of the
   // closing blank line, 22 and 23, are not needed to finish.
   std::size_t lastSizeLineFeed = kWikipedia.find("0\r\n") + 2;
   for (std::size_t i = 0; i < kWikipedia.size(); ++i)
   {
      bool finished = parser.parse(kWikipedia.data() + i, 1, &chunks);
      ASSERT_EQ(i == lastSizeLineFeed, finished) << i;
      if (finished)
         break;
      // A chunk is delivered once, whole, with the call that brings the line
      // end after it.
      if (i == kWikipedia.find("Wiki") + 5)
      {
         // "Wiki" starts at offset 3, so this is byte 8, the line feed. Its last letter came at
         // byte 6 without releasing the chunk.
         EXPECT_EQ(std::vector<std::string>{"Wiki"}, texts(chunks));
      }
      if (i < kWikipedia.find("Wiki") + 5)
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

// Both cases of the digit A give 26, and blanks around the digits, leading zeros and the text
// after a semicolon leave the size unchanged.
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
      {" 3 ;x=\"y\"\r\nxyz\r\n0;last\r\n", {"xyz"}},
      {"000000000000003\r\nxyz\r\n0\r\n", {"xyz"}},
      // Data followed by a bare line feed is accepted.
      {"3\r\nabc\n2\r\nde\r\n0\r\n", {"abc", "de"}},
   };
   for (const Case& c : cases)
   {
      ChunkParser parser;
      Chunks chunks;
      // The bodies stop right after their zero size line; the bytes added here must be left alone
      // and not turn into a chunk or an error.
      const std::string body = c.body + "\r\ntail";
      EXPECT_TRUE(parser.parse(body.data(), body.size(), &chunks)) << c.body;
      EXPECT_EQ(c.chunks, texts(chunks)) << c.body;
      // Needed beside the true answer above, which a framing error would give too.
      EXPECT_EQ("", parser.error()) << c.body;
   }
}

TEST(HttpChunkParserTest, BrokenFramingIsAnErrorNamingItAfterTheDataBeforeIt)
{
   struct Case
   {
      std::string sizeLine;
      std::string error;
   };
   // With its first two characters this line is 4098 bytes long, two over the limit.
   const std::string longLine = "1;" + std::string(kMaxChunkSizeLine, 'e');
   // A 64-bit size has at most 16 hexadecimal digits, so 17 are refused rather than wrapped. The
   // message quotes the size without its extension and with control bytes escaped.
   const Case cases[] = {
      {"-1\r\n", "Invalid chunk size \"-1\""},
      {"zz\r\n", "Invalid chunk size \"zz\""},
      {"\r\n", "Invalid chunk size \"\""},
      {";ext\r\n", "Invalid chunk size \"\""},
      {"0x10\r\n", "Invalid chunk size \"0x10\""},
      {std::string(17, '1') + "\r\n", "Invalid chunk size \"" + std::string(17, '1') + "\""},
      {std::string(20, 'f') + ";a\r\n", "Invalid chunk size \"" + std::string(20, 'f') + "\""},
      {"1\x1b[2J\r\n", "Invalid chunk size \"1\\u001b[2J\""},
      {longLine + "\r\n", "Chunk size line longer than 4096 bytes"},
      {"3\nxyz\r\n", "Chunk size line ended without a carriage return"},
      {"3\rxyz\r\n", "Chunk size line without a line feed after its carriage return"},
      // Data longer than its size is not cut to fit: the chunk is not handed out.
      {"2\r\n", "Chunk data not followed by CR LF at its size of 2 bytes"},
      {"3\r\nxyz\rq", "Chunk data of 3 bytes followed by a carriage return without a line feed"},
   };
   for (const Case& c : cases)
   {
      // A good chunk comes first, to show that it survives the error. The "def" behind the size
      // line matters too: with size 2, "de" is taken as data and "f" stands where CR LF is due.
      const std::string body = "3\r\nabc\r\n" + c.sizeLine + "def\r\n0\r\n\r\n";
      // The cut at 7 falls between the CR and the LF that close "abc".
      for (std::size_t cut = 0; cut <= body.size(); cut += 7)
      {
         Outcome outcome = feed(body, {cut});
         EXPECT_TRUE(outcome.finished) << c.sizeLine;
         EXPECT_EQ(std::vector<std::string>{"abc"}, outcome.chunks) << c.sizeLine;
      }
      // feed does not return its parser, so the text of the error needs a run of its own.
      ChunkParser parser;
      Chunks chunks;
      EXPECT_TRUE(parser.parse(body.data(), body.size(), &chunks));
      EXPECT_EQ(c.error, parser.error()) << c.sizeLine;
   }

   // The longest size line taken is just within the limit.
   const std::string longest = "1;" + std::string(kMaxChunkSizeLine - 2, 'e') + "\r\nx\r\n0\r\n";
   // "1;" and 4094 filler bytes make exactly 4096, so CR LF does not count towards the limit.
   Outcome outcome = feed(longest + "\r\n", {});
   EXPECT_TRUE(outcome.finished);
   EXPECT_EQ(std::vector<std::string>{"x"}, outcome.chunks);
}

// A larger chunk is divided into the fewest pieces that fit the limit, with the piece size rounded
// up. For 2.5 MiB that is 2621440 / 3, so 873814 twice and 873812 for the rest.
TEST(HttpChunkParserTest, ChunksAboveOneMebibyteAreHandedOutInEqualPiecesAsTheyComplete)
{
   const std::size_t mib = kMaxDeliveredChunkSize;
   EXPECT_EQ(3u, deliveredPieceSize(3));
   EXPECT_EQ(mib, deliveredPieceSize(mib));
   EXPECT_EQ(524289u, deliveredPieceSize(mib + 1));
   EXPECT_EQ(873814u, deliveredPieceSize(mib * 5 / 2));
   EXPECT_EQ(mib, deliveredPieceSize(std::uint64_t(1) << 63));
   // Rounding up by adding to the size first would overflow at this value.
   EXPECT_EQ(mib, deliveredPieceSize(~std::uint64_t(0)));

   std::string body;
   std::vector<std::size_t> sizes;
   for (std::size_t size : {std::size_t(3), mib, mib + 1, mib * 5 / 2, std::size_t(7)})
   {
      std::ostringstream sizeLine;
      sizeLine << std::hex << size << "\r\n";
      // Each chunk gets its own letter, so pieces that are swapped or joined to the wrong chunk
      // show in the comparison below.
      body += sizeLine.str() + std::string(size, static_cast<char>('a' + sizes.size())) + "\r\n";
      sizes.push_back(size);
   }
   body += "0\r\n\r\n";

   // Fed in blocks of 64 KiB, as the client reads: no piece waits for the
   // rest of its chunk, and the pieces join up to the chunks.
   std::vector<std::size_t> cuts;
   for (std::size_t cut = 65536; cut < body.size(); cut += 65536)
      cuts.push_back(cut);
   Outcome outcome = feed(body, cuts);
   ASSERT_TRUE(outcome.finished);
   std::vector<std::size_t> pieceSizes;
   std::string joined;
   for (const std::string& piece : outcome.chunks)
   {
      pieceSizes.push_back(piece.size());
      joined += piece;
   }
   EXPECT_EQ((std::vector<std::size_t>{3, mib, 524289, 524288, 873814, 873814, 873812, 7}),
             pieceSizes);
   std::string expected;
   for (std::size_t i = 0; i < sizes.size(); ++i)
      expected += std::string(sizes[i], static_cast<char>('a' + i));
   EXPECT_EQ(expected, joined);

   // A piece is handed out with the block that completes it, before its
   // chunk is whole.
   ChunkParser parser;
   Chunks chunks;
   const std::string head = "200001\r\n"; // 2 MiB + 1: three pieces of 699051 bytes at most
   // This is 949 bytes more than the first piece needs and far less than the chunk, so exactly one
   // piece is due.
   const std::string part(700000, 'h');
   EXPECT_FALSE(parser.parse(head.data(), head.size(), &chunks));
   EXPECT_FALSE(parser.parse(part.data(), part.size(), &chunks));
   ASSERT_EQ(1u, chunks.size());
   EXPECT_EQ(699051u, chunks[0]->size());
}

// The first three bytes stay inside the parser and reach the caller only joined to the rest. Both
// calls answer false because no zero size line has come.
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
