/*
 * Checks how a Response takes its body from strings, streams and files, and which status and
 * headers follow. A test builds a Request where negotiation matters, calls one setter and reads
 * back the status, headers and body. Compressed bodies are inflated through gunzip and compared as
 * text, so no test depends on exact compressed bytes. Files are written to a TempDir local to the
 * test, and the tests share no mutable state, so their order does not matter.
 */
#include <core/http/Response.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <utime.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <shared_core/FilePath.hpp>

#include <core/Hash.hpp>
#include <core/http/HttpDate.hpp>
#include <core/http/Request.hpp>

#include <test_support/TempDir.hpp>

#include "InflateTestSupport.hpp"

namespace tavrind {
namespace core {
namespace http {
namespace {

// Each byte's digit equals its offset, so an expected range can be read off directly: bytes 2-5
// are "2345".
const char* const kTen = "0123456789";

// Sets access and modification time to the same value. A fatal assertion returns from this helper
// only, so after a failure the calling test still goes on.
void setModificationTime(const std::string& path, std::time_t time)
{
   struct utimbuf times
   {
      time, time
   };
   ASSERT_EQ(0, ::utime(path.c_str(), &times));
}

// Uses EXPECT because ASSERT needs a function that returns void. After a failed inflate the caller
// gets whatever output holds, and its own comparison then runs as well.
std::string gunzip(const std::string& compressed)
{
   std::string output;
   EXPECT_TRUE(test::inflateStream(compressed, test::Framing::Gzip, &output));
   return output;
}

TEST(ResponseBodies, StreamBodiesWithAndWithoutPadding)
{
   Response response;
   std::istringstream empty("");
   ASSERT_FALSE(response.setBody(empty, NullOutputFilter(), 128, false));
   EXPECT_EQ("", response.body());
   EXPECT_EQ("0", response.headerValue("Content-Length"));

   // With the last argument true, a body under 1024 bytes is filled with spaces up to that size,
   // and Content-Length counts them. An empty body therefore becomes 1024 spaces. The first stream
   // has been read to its end, hence a new one.
   std::istringstream emptyAgain("");
   ASSERT_FALSE(response.setBody(emptyAgain, NullOutputFilter(), 128, true));
   EXPECT_EQ(std::string(1024, ' '), response.body());
   EXPECT_EQ("1024", response.headerValue("Content-Length"));

   // Larger than the buffer, and a second body replaces the first.
   const std::string large(5000, 'x');
   // 5000 bytes through a 128-byte buffer take 39 full reads and a last one of 8 bytes, so a copy
   // that drops the short final read fails here. The body is already past 1024, so padding adds
   // nothing.
   std::istringstream input(large);
   ASSERT_FALSE(response.setBody(input, NullOutputFilter(), 128, true));
   EXPECT_EQ(large, response.body());
   EXPECT_EQ("5000", response.headerValue("Content-Length"));
}

TEST(ResponseBodies, GzipFollowsTheContentEncoding)
{
   const std::string text = "hello hello hello hello, compressed";

   Response gzip;
   // The encoding has to be in place before setBody, which compresses while it stores the body.
   gzip.setContentEncoding("gzip");
   ASSERT_FALSE(gzip.setBody(text));
   EXPECT_NE(text, gzip.body());
   EXPECT_EQ(text, gunzip(gzip.body()));
   // Content-Length must count the compressed bytes, or a client would wait for too much or cut
   // the stream short.
   EXPECT_EQ(std::to_string(gzip.body().size()), gzip.headerValue("Content-Length"));

   // Padding is measured after compression and comes after the stream.
   Response padded;
   padded.setContentEncoding("gzip");
   std::istringstream input(text);
   ASSERT_FALSE(padded.setBody(input, NullOutputFilter(), 128, true));
   ASSERT_EQ(1024u, padded.body().size());
   std::string output;
   std::string trailing;
   // The trailing argument receives what follows the end of the gzip stream, which here is the
   // padding.
   ASSERT_TRUE(test::inflateStream(padded.body(), test::Framing::Gzip, &output, &trailing));
   EXPECT_EQ(text, output);
   // This passes for any number of spaces; the amount is already fixed by the 1024-byte check
   // above.
   EXPECT_EQ(std::string(trailing.size(), ' '), trailing);

   Response deflate;
   // Of the two encodings tried here, only gzip makes setBody compress; with deflate the text is
   // stored as given.
   deflate.setContentEncoding("deflate");
   ASSERT_FALSE(deflate.setBody(text));
   EXPECT_EQ(text, deflate.body());
}

TEST(ResponseBodies, AFailedBodyLeavesThePreviousOne)
{
   Response response;
   ASSERT_FALSE(response.setBody("first"));

   std::istringstream broken("never read");
   // With badbit set beforehand the read fails although the stream holds data. The failure must
   // come back as EIO with a "what" property, and "never read" must not reach the body.
   broken.setstate(std::ios::badbit);
   Error error = response.setBody(broken, NullOutputFilter(), 128, false);
   EXPECT_EQ(EIO, error.getCode());
   EXPECT_FALSE(error.getProperty("what").empty());
   EXPECT_EQ("first", response.body());

   test::TempDir dir;
   // A file that can't be opened reports its own code, ENOENT, and likewise leaves "first" in
   // place.
   error = response.setBody(FilePath(dir.file("missing")), NullOutputFilter(), 128, false);
   EXPECT_EQ(ENOENT, error.getCode());
   EXPECT_EQ("first", response.body());
}

TEST(ResponseBodies, DynamicHtmlIsUncachedAndCompressedWhenAccepted)
{
   Request request;
   // Both encodings are offered and gzip is the one chosen.
   request.addHeader("Accept-Encoding", "gzip, deflate");
   Response response;
   response.setDynamicHtml("<p>x</p>", request);
   EXPECT_EQ("text/html", response.headerValue("Content-Type"));
   EXPECT_EQ("no-cache", response.headerValue("Pragma"));
   EXPECT_EQ("gzip", response.contentEncoding());
   EXPECT_EQ("<p>x</p>", gunzip(response.body()));

   Response plain;
   // A request without Accept-Encoding gets the markup uncompressed.
   plain.setDynamicHtml("<p>x</p>", Request());
   EXPECT_EQ("<p>x</p>", plain.body());
}

TEST(ResponseBodies, CacheableBodiesAnswerAMatchingEntityTagWithNotModified)
{
   test::TempDir dir;
   const std::string path = dir.writeFile("page.html", "content\r\n");
   // The entity tag is the CRC-32 of the file's content, worked out here separately so that it can
   // be sent before any response exists.
   const std::string tag = hash::crc32Hash("content\r\n");

   Request matching;
   matching.addHeader("If-None-Match", tag);
   Response notModified;
   // Set beforehand to show that the 304 answer removes a content type that is already there.
   notModified.setContentType("text/html");
   ASSERT_FALSE(notModified.setCacheableBody(FilePath(path), matching));
   EXPECT_EQ(304, notModified.statusCode());
   EXPECT_EQ(tag, notModified.headerValue("ETag"));
   EXPECT_FALSE(notModified.containsHeader("Content-Type"));
   EXPECT_EQ("", notModified.body());

   Request quoted;
   // Tags are compared as exact strings. The same hash inside double quotes is a different string,
   // so the full body goes out with status 200.
   quoted.addHeader("If-None-Match", "\"" + tag + "\"");
   Response full;
   ASSERT_FALSE(full.setCacheableBody(FilePath(path), quoted));
   EXPECT_EQ(200, full.statusCode());
   EXPECT_EQ("content\r\n", full.body());

   Response missing;
   // For a missing file the error is returned to the caller and no header is left behind, not even
   // an ETag.
   EXPECT_TRUE(missing.setCacheableBody(FilePath(dir.file("missing")), quoted));
   EXPECT_TRUE(missing.headers().empty());
}

TEST(ResponseBodies, FilesGetTheirTypeEncodingAndPadding)
{
   test::TempDir dir;
   const std::string html = dir.writeFile("page.html", "<p>short</p>");
   const std::string unknown = dir.writeFile("data.unknownext", "raw");

   Request qt;
   // This user agent contains Qt, and the short page sent to it is padded to 1024 bytes without
   // the caller asking for it.
   qt.addHeader("User-Agent", "Mozilla/5.0 AppleWebKit/537.36 Qt/5.15");
   Response padded;
   padded.setFile(FilePath(html), qt, NullOutputFilter());
   EXPECT_EQ("text/html", padded.headerValue("Content-Type"));
   EXPECT_EQ(1024u, padded.body().size());
   // Finding the markup plus two spaces at offset 0 shows that the padding starts right after the
   // content and not before it.
   EXPECT_EQ(0u, padded.body().find("<p>short</p>  "));

   Request gzip;
   gzip.addHeader("Accept-Encoding", "gzip");
   Response compressed;
   compressed.setFile(FilePath(unknown), gzip, NullOutputFilter());
   // An extension with no known type falls back to text/plain, and the body is still compressed
   // because the request accepts gzip.
   EXPECT_EQ("text/plain", compressed.headerValue("Content-Type"));
   EXPECT_EQ("gzip", compressed.contentEncoding());
   EXPECT_EQ("raw", gunzip(compressed.body()));

   Request missingRequest;
   missingRequest.setUri("/gone.html");
   Response missing;
   missing.setFile(FilePath(dir.file("gone.html")), missingRequest, NullOutputFilter());
   EXPECT_EQ(404, missing.statusCode());
   // The message is built from the request URI and not from the path on disk, and its slash is
   // HTML-escaped.
   EXPECT_EQ("&#x2F;gone.html not found", missing.body());
}

TEST(ResponseBodies, CacheableFilesCompareTheModificationTimeExactly)
{
   test::TempDir dir;
   const std::string path = dir.writeFile("a.txt", "text");
   // 1600000000 seconds after the epoch is 12:26:40 GMT on 13 September 2020, the Last-Modified
   // text expected below.
   const std::time_t modified = 1600000000;
   setModificationTime(path, modified);
   const boost::posix_time::ptime modifiedTime = boost::posix_time::from_time_t(modified);

   // Only an equal time gives 304. A date one second later than the file's also gives 200, so the
   // comparison is for equality and not for "not modified since".
   struct Case
   {
      // Serves as the failure label and as a switch: null means the header is not sent, and the
      // offset is then ignored.
      const char* ifModifiedSince;
      boost::posix_time::time_duration offset;
      int status;
   };
   const Case cases[] = {
      {"same", boost::posix_time::seconds(0), 304},
      {"one second later", boost::posix_time::seconds(1), 200},
      {"one second earlier", boost::posix_time::seconds(-1), 200},
      {nullptr, boost::posix_time::seconds(0), 200},
   };
   for (const Case& c : cases)
   {
      Request request;
      if (c.ifModifiedSince)
         request.addHeader("If-Modified-Since", util::httpDate(modifiedTime + c.offset));
      Response response;
      response.setCacheableFile(FilePath(path), request, NullOutputFilter());
      const char* label = c.ifModifiedSince ? c.ifModifiedSince : "no header";
      EXPECT_EQ(c.status, response.statusCode()) << label;
      // Last-Modified is expected with either status, while body and Content-Type go out only with
      // 200.
      EXPECT_EQ("Sun, 13 Sep 2020 12:26:40 GMT", response.headerValue("Last-Modified")) << label;
      EXPECT_EQ(c.status == 304 ? "" : "text", response.body()) << label;
      EXPECT_EQ(c.status != 304, response.containsHeader("Content-Type")) << label;
   }
}

TEST(ResponseBodies, ByteRanges)
{
   struct Case
   {
      const char* range; // nullptr: no header
      const char* contentRange;
      const char* body; // nullptr: unsatisfiable, body untouched
   };
   // The content is 10 bytes long. An end past it is cut back, so 8-20 becomes 8-9, and an end too
   // large for an integer gives 9. A suffix counts from the end: -3 starts at 10 - 3 = 7. The
   // suffix -10 is the whole content, but -20 is refused, as are a start of 10 or more, a reversed
   // range, several ranges, another unit and a missing header.
   const Case cases[] = {
      {"bytes=0-4", "bytes 0-4/10", "01234"},
      {"bytes=5-", "bytes 5-9/10", "56789"},
      {"bytes=-3", "bytes 7-9/10", "789"},
      {"bytes=0-", "bytes 0-9/10", kTen},
      {"bytes=8-20", "bytes 8-9/10", "89"},
      {"bytes=9-9", "bytes 9-9/10", "9"},
      {"bytes=0-99999999999999999999999", "bytes 0-9/10", kTen},
      {"bytes=-10", "bytes 0-9/10", kTen},
      {"bytes=-", "bytes */10", nullptr},
      {"bytes=-0", "bytes */10", nullptr},
      {"bytes=5-2", "bytes */10", nullptr},
      {"bytes=10-", "bytes */10", nullptr},
      {"bytes=11-", "bytes */10", nullptr},
      {"bytes=-20", "bytes */10", nullptr},
      {"bytes=99999999999999999999999-", "bytes */10", nullptr},
      {"bytes=1-2,5-6", "bytes */10", nullptr},
      {"items=0-4", "bytes */10", nullptr},
      {nullptr, "bytes */10", nullptr},
   };
   for (const Case& c : cases)
   {
      const char* label = c.range ? c.range : "no header";
      Request request;
      if (c.range)
         request.addHeader("Range", c.range);
      Response response;
      // An earlier body makes it visible that an unsatisfiable range leaves the body alone.
      ASSERT_FALSE(response.setBody("before"));
      response.setRangeableBody(kTen, "text/plain", request);
      EXPECT_EQ("text/plain", response.headerValue("Content-Type")) << label;
      EXPECT_EQ(c.contentRange, response.headerValue("Content-Range")) << label;
      if (c.body)
      {
         EXPECT_EQ(206, response.statusCode()) << label;
         EXPECT_EQ("bytes", response.headerValue("Accept-Ranges")) << label;
         EXPECT_EQ(c.body, response.body()) << label;
      }
      else
      {
         EXPECT_EQ(416, response.statusCode()) << label;
         EXPECT_FALSE(response.containsHeader("Accept-Ranges")) << label;
         EXPECT_EQ("before", response.body()) << label;
      }
   }
}

TEST(ResponseBodies, RangesOfEmptyContentAreUnsatisfiable)
{
   // Empty content has no byte 0, so neither an open range, a single byte nor a suffix can be met,
   // and the total is reported as 0.
   for (const char* range : {"bytes=0-", "bytes=0-0", "bytes=-1"})
   {
      Request request;
      request.addHeader("Range", range);
      Response response;
      response.setRangeableBody("", "text/plain", request);
      EXPECT_EQ(416, response.statusCode()) << range;
      EXPECT_EQ("bytes */0", response.headerValue("Content-Range")) << range;
   }
}

TEST(ResponseBodies, RangesRefertoTheUncompressedContentAndFiles)
{
   Request request;
   // The range is cut out first and the piece compressed afterwards. Content-Range gives offsets
   // in the plain text, and inflating yields just the four bytes "2345".
   request.addHeader("Range", "bytes=2-5");
   request.addHeader("Accept-Encoding", "gzip");
   Response response;
   response.setRangeableBody(kTen, "text/plain", request);
   EXPECT_EQ("bytes 2-5/10", response.headerValue("Content-Range"));
   EXPECT_EQ("gzip", response.contentEncoding());
   EXPECT_EQ("2345", gunzip(response.body()));

   test::TempDir dir;
   const std::string path = dir.writeFile("a.css", kTen);
   Request fileRequest;
   // The last two of ten bytes start at offset 8, hence "89".
   fileRequest.addHeader("Range", "bytes=-2");
   Response file;
   file.setRangeableFile(FilePath(path), fileRequest);
   EXPECT_EQ(206, file.statusCode());
   EXPECT_EQ("text/css", file.headerValue("Content-Type"));
   EXPECT_EQ("89", file.body());

   Response missing;
   missing.setRangeableFile(FilePath(dir.file("missing")), fileRequest);
   // Here a file that can't be read gives a 500 error page, unlike setFile, which answers 404.
   EXPECT_EQ(500, missing.statusCode());
   EXPECT_EQ("text/html", missing.headerValue("Content-Type"));
}

} // namespace
} // namespace http
} // namespace core
} // namespace tavrind
