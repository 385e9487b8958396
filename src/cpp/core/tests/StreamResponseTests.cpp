/*
 * Checks how a Response streams a file, both the headers it sets and the bytes that come out. The
 * tests write a file into a temporary directory and call setStreamFile with a request and a buffer
 * size. They look at the headers and then let drain pull the stream to its end. The drained bytes
 * are compared with the file's content, after inflating where an encoding was chosen. A file that
 * cannot be opened leaves no stream to drain.
 */
#include <core/http/StreamResponse.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <shared_core/FilePath.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>

#include <test_support/TempDir.hpp>

#include "InflateTestSupport.hpp"

namespace tavrind {
namespace core {
namespace http {
namespace {

const char* const kQtAgent = "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko) Qt/5.15.2";

struct Drained
{
   std::string content;
   int pieces = 0;
   std::size_t largest = 0;
};

// Pulls pieces until the end; bounded so that a stream that never ends fails
// the test instead of hanging it.
Drained drain(Response& response)
{
   Drained drained;
   std::shared_ptr<StreamResponse> stream = response.streamResponse();
   // Without a stream the result is the same as for a stream that ends at once: no content and no
   // pieces.
   if (!stream)
      return drained;
   for (int i = 0; i < 1000000; ++i)
   {
      std::shared_ptr<StreamBuffer> buffer = stream->nextBuffer();
      if (!buffer)
      {
         EXPECT_FALSE(stream->nextBuffer()) << "the end is final";
         return drained;
      }
      drained.content.append(buffer->data.get(), buffer->size);
      ++drained.pieces;
      drained.largest = std::max(drained.largest, buffer->size);
   }
   ADD_FAILURE() << "the stream did not end";
   return drained;
}

std::string patterned(std::size_t size)
{
   std::string text;
   // The i / 13 term shifts the pattern every 13 characters, so it repeats after 169 instead of
   // 26, and a lost or swapped 256-byte piece changes the text. Index 1 gives 'h' (7), index 13
   // gives 'o' (92 % 26 = 14).
   for (std::size_t i = 0; i < size; ++i)
      text += static_cast<char>('a' + (i * 7 + i / 13) % 26);
   return text;
}

// An empty argument leaves its header out altogether instead of sending it empty.
std::unique_ptr<Request> requestWith(const std::string& acceptEncoding,
                                     const std::string& userAgent = std::string())
{
   auto request = std::make_unique<Request>();
   if (!acceptEncoding.empty())
      request->addHeader("Accept-Encoding", acceptEncoding);
   if (!userAgent.empty())
      request->addHeader("User-Agent", userAgent);
   return request;
}

TEST(StreamResponse, UncompressedFilesArriveInPiecesWithPaddingForShortHtml)
{
   test::TempDir dir;
   struct Case
   {
      const char* name;
      std::size_t size;
      const char* userAgent;
      std::size_t padding;
   };
   // Html for a Qt agent is filled up to 1024 bytes: 1000 gets 24, an empty file the full 1024,
   // 2000 none. The last two rows change one condition each, the file type and the agent, and get
   // no padding.
   const Case cases[] = {
      {"empty.txt", 0, "", 0},
      {"empty.html", 0, kQtAgent, 1024},
      {"short.html", 1000, kQtAgent, 24},
      {"long.html", 2000, kQtAgent, 0},
      {"short.txt", 1000, kQtAgent, 0},
      {"other.html", 1000, "Mozilla/5.0 AppleWebKit", 0},
   };
   for (const Case& c : cases)
   {
      const std::string content = patterned(c.size);
      const std::string path = dir.writeFile(c.name, content);
      Response response;
      // The request lives only until the end of this statement, so the stream has to work in drain
      // without it.
      response.setStreamFile(FilePath(path), *requestWith("", c.userAgent), 256);
      EXPECT_EQ("chunked", response.headerValue("Transfer-Encoding")) << c.name;
      EXPECT_FALSE(response.containsHeader("Content-Encoding")) << c.name;
      const Drained drained = drain(response);
      EXPECT_EQ(content + std::string(c.padding, '0'), drained.content) << c.name;
      // The padding may come as one piece larger than the buffer size of 256, as the 1024 bytes
      // for the empty page would.
      EXPECT_LE(drained.largest, c.padding > 256 ? c.padding : 256u) << c.name;
      if (c.size == 0 && c.padding == 0)
      {
         EXPECT_EQ(0, drained.pieces) << c.name;
      }
   }
}

TEST(StreamResponse, CompressesOnTheFlyWithGzipPreferredOverDeflate)
{
   test::TempDir dir;
   const std::string content = patterned(50000);
   const std::string path = dir.writeFile("big.txt", content);

   struct Case
   {
      const char* accept;
      const char* encoding;
      test::Framing framing;
      std::int64_t bufferSize;
   };
   // The last row asks for one byte at a time, so the compressor's state must survive from one
   // nextBuffer call to the next.
   const Case cases[] = {
      {"gzip, deflate", "gzip", test::Framing::Gzip, 1024},
      {"deflate", "deflate", test::Framing::Zlib, 1024},
      {"gzip", "gzip", test::Framing::Gzip, 1},
   };
   for (const Case& c : cases)
   {
      Response response;
      response.setStreamFile(FilePath(path), *requestWith(c.accept), c.bufferSize);
      EXPECT_EQ("text/plain", response.headerValue("Content-Type")) << c.accept;
      EXPECT_EQ(c.encoding, response.contentEncoding()) << c.accept;
      const Drained drained = drain(response);
      EXPECT_LE(drained.largest, static_cast<std::size_t>(c.bufferSize)) << c.accept;
      std::string inflated;
      ASSERT_TRUE(test::inflateStream(drained.content, c.framing, &inflated)) << c.accept;
      EXPECT_EQ(content, inflated) << c.accept;
   }
}

TEST(StreamResponse, CompressedPaddingIsPartOfTheStream)
{
   test::TempDir dir;
   const std::string path = dir.writeFile("page.html", "<p>hi</p>");
   Response response;
   response.setStreamFile(FilePath(path), *requestWith("gzip", kQtAgent), 64);
   std::string inflated;
   ASSERT_TRUE(test::inflateStream(drain(response).content, test::Framing::Gzip, &inflated));
   // The page has 9 bytes, so 1015 zeros follow it inside the compressed data, not after it.
   EXPECT_EQ("<p>hi</p>" + std::string(1024 - 9, '0'), inflated);
}

TEST(StreamResponse, ArchivesAreNeverCompressed)
{
   test::TempDir dir;
   // The type has to come from the file name, since the content is no real archive.
   const std::string path = dir.writeFile("a.zip", "PK-not-really");
   Response response;
   response.setStreamFile(FilePath(path), *requestWith("gzip, deflate"), 128);
   EXPECT_EQ("application/zip", response.headerValue("Content-Type"));
   EXPECT_FALSE(response.containsHeader("Content-Encoding"));
   EXPECT_EQ("PK-not-really", drain(response).content);
}

TEST(StreamResponse, AFileThatCannotBeOpenedIsAnErrorPage)
{
   test::TempDir dir;
   // Whether or not the client accepts gzip, a failed open must not leave the headers of a stream
   // behind.
   for (const char* accept : {"", "gzip"})
   {
      Response response;
      response.setStreamFile(FilePath(dir.file("missing.bin")), *requestWith(accept), 128);
      EXPECT_EQ(500, response.statusCode()) << accept;
      EXPECT_EQ("text/html", response.headerValue("Content-Type")) << accept;
      EXPECT_FALSE(response.containsHeader("Transfer-Encoding")) << accept;
      EXPECT_FALSE(response.containsHeader("Content-Encoding")) << accept;
      EXPECT_FALSE(response.streamResponse()) << accept;
   }
}

} // namespace
} // namespace http
} // namespace core
} // namespace tavrind
