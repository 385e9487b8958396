/*
 * Checks the HTTP message types without any network: header parsing and lookup, the setters and
 * output forms of Request and Response, and ResponseParser reading from a streambuf. Outgoing
 * messages are flattened by joined, so the tests compare exact bytes, line ends included. Incoming
 * bytes are put in place by fill or parseBlock, and the tests also look at what is left unread,
 * since the reader of the next part starts there. The tests share no state, as each one builds its
 * own messages and buffers.
 */
#include <core/http/Header.hpp>
#include <core/http/Message.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/ResponseParser.hpp>

#include <sstream>

#include <boost/asio/buffers_iterator.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace http {
namespace {

// Copies the bytes the buffers point to. The buffers own nothing, so the message they came from
// must still be alive and unchanged at this call.
std::string joined(const ConstBuffers& buffers)
{
   std::string text;
   for (const boost::asio::const_buffer& buffer : buffers)
      text.append(static_cast<const char*>(buffer.data()), buffer.size());
   return text;
}

// Parses one header block from text. With pRest set, it also hands back the bytes parseHeaders did
// not consume, which shows where the block ended.
Headers parseBlock(const std::string& block, std::string* pRest = nullptr)
{
   std::istringstream stream(block);
   Headers headers;
   parseHeaders(stream, &headers);
   if (pRest != nullptr)
   {
      // The iterator below takes the rest character by character, without skipping white space, so
      // line ends in the body stay visible to the comparison.
      stream.clear();
      *pRest = std::string(std::istreambuf_iterator<char>(stream), {});
   }
   return headers;
}

TEST(HttpHeaderTest, ParseHeaderSplitsAtColonSpaceAndTrims)
{
   Header header;
   // The split takes only the colon and one space. The second space, the trailing space and the
   // carriage return that line reading leaves behind go by trimming.
   ASSERT_TRUE(parseHeader("Content-Type:  text/html \r", &header));
   EXPECT_EQ("Content-Type", header.name);
   EXPECT_EQ("text/html", header.value);

   // An empty value is still a valid header: the call succeeds, and the spaces around the name are
   // trimmed too.
   ASSERT_TRUE(parseHeader("  X-Empty : \r", &header));
   EXPECT_EQ("X-Empty", header.name);
   EXPECT_EQ("", header.value);

   // The value keeps later ": " sequences.
   ASSERT_TRUE(parseHeader("Location: http://h: x", &header));
   EXPECT_EQ("http://h: x", header.value);

   // A colon without a space after it is no separator. The preset values show that a failed parse
   // leaves the output header as it was.
   Header untouched("keep", "me");
   EXPECT_FALSE(parseHeader("Content-Type:text/html", &untouched));
   EXPECT_EQ("keep", untouched.name);
   EXPECT_EQ("me", untouched.value);
}

TEST(HttpHeaderTest, ParseHeadersReadsBlockUpToItsEmptyLine)
{
   std::string rest;
   // Empty lines before the first header are skipped, and the malformed line is dropped without
   // ending the block. The empty line after B is consumed, so the rest starts at the body, and "C:
   // 3" there is not taken for a header.
   Headers headers =
      parseBlock("\r\n\r\nA: 1\r\nbroken:line\r\nB: 2\r\n\r\nbody bytes\r\nC: 3\r\n", &rest);
   ASSERT_EQ(2u, headers.size());
   EXPECT_EQ("A", headers[0].name);
   EXPECT_EQ("1", headers[0].value);
   EXPECT_EQ("B", headers[1].name);
   EXPECT_EQ("2", headers[1].value);
   EXPECT_EQ("body bytes\r\nC: 3\r\n", rest);

   // A skipped line still counts as read: the next empty line ends the block.
   headers = parseBlock("no header\r\n\r\nA: 1\r\n");
   EXPECT_TRUE(headers.empty());

   // Without an ending line every line up to the end is read.
   headers = parseBlock("A: 1\r\nB: 2");
   ASSERT_EQ(2u, headers.size());
   EXPECT_EQ("2", headers[1].value);
}

TEST(HttpHeaderTest, LookupIgnoresCaseAndTakesTheFirst)
{
   // One name in two spellings with different values: a single lookup must give 10, the first,
   // while headerValues gives both in their order.
   Headers headers = {{"Content-Length", "10"}, {"X-A", "1"}, {"content-length", "20"}};
   EXPECT_EQ("10", headerValue(headers, "content-length"));
   // One letter short of the real name, so a prefix match would show. A missing header reads as an
   // empty string, which is why containsHeader is needed to tell absent from empty.
   EXPECT_EQ("", headerValue(headers, "Content-Lengt"));
   EXPECT_TRUE(containsHeader(headers, "x-a"));
   EXPECT_FALSE(containsHeader(headers, "x-b"));
   EXPECT_EQ(headers.begin() + 1, findHeader(headers, "X-a"));
   EXPECT_EQ(headers.end(), findHeader(headers, "Missing"));
   EXPECT_EQ((std::vector<std::string>{"10", "20"}), headerValues(headers, "CONTENT-LENGTH"));
}

TEST(HttpMessageTest, SetHeaderOverwritesTheFirstMatchInPlace)
{
   Request request;
   request.addHeader("Accept", "x");
   request.addHeader("Content-Type", "b");
   request.addHeader("Content-Type", "c");
   // Takes over the new spelling as well as the value, and keeps the position. Only the first
   // match changes: the second Content-Type keeps "c", so setHeader does not remove duplicates.
   request.setHeader("content-type", "a");

   const Headers& headers = request.headers();
   ASSERT_EQ(3u, headers.size());
   EXPECT_EQ("content-type", headers[1].name);
   EXPECT_EQ("a", headers[1].value);
   EXPECT_EQ("c", headers[2].value);

   // Without a match the header is added. Numbers are accepted as well; the second one needs more
   // than 32 bits, so narrowing on the way to text would show.
   request.setHeader("X-New", 12);
   request.setHeader("X-Big", std::uint64_t(12345678901234ULL));
   EXPECT_EQ("12", request.headerValue("x-new"));
   EXPECT_EQ("12345678901234", request.headerValue("X-Big"));

   // The line goes by the same rules as a parsed one: the carriage return is trimmed and the
   // present X-New, 12 until now, is overwritten. The next line lacks the space after its colon
   // and is dropped silently.
   request.setHeaderLine("X-New: 13\r");
   request.setHeaderLine("X-Ignored:13");
   EXPECT_EQ("13", request.headerValue("X-New"));
   EXPECT_FALSE(request.containsHeader("X-Ignored"));
}

TEST(HttpMessageTest, ReplaceAndRemoveHeaderActOnEveryMatch)
{
   Request request;
   request.addHeaders({{"Via", "1"}, {"Host", "h"}, {"via", "2"}});
   // Unlike setHeader, this rewrites each match, so the last entry is the one checked, and it adds
   // nothing when the name is absent.
   request.replaceHeader("VIA", "3");
   request.replaceHeader("Absent", "x");
   ASSERT_EQ(3u, request.headers().size());
   EXPECT_EQ("VIA", request.headers()[2].name);
   EXPECT_EQ("3", request.headers()[2].value);
   EXPECT_FALSE(request.containsHeader("Absent"));

   request.removeHeader("via");
   ASSERT_EQ(1u, request.headers().size());
   EXPECT_EQ("Host", request.headers()[0].name);
}

TEST(HttpMessageTest, ContentLengthFallsBackToZero)
{
   struct Case
   {
      // Null means the header is not added at all, as opposed to being present with an empty
      // value.
      const char* value;
      std::uint64_t expected;
   };
   // Anything but a whole decimal number in range counts as 0: "12x" is not read as 12, and "-5"
   // does not wrap round to a huge length. The last value is the largest that 64 bits hold.
   const Case cases[] = {
      {nullptr, 0}, {"", 0},  {"abc", 0}, {"12x", 0},
      {"-5", 0},    {"0", 0}, {"42", 42}, {"18446744073709551615", 18446744073709551615ULL}};
   for (const Case& c : cases)
   {
      Response response;
      if (c.value != nullptr)
         response.addHeader("Content-Length", c.value);
      EXPECT_EQ(c.expected, response.contentLength()) << (c.value ? c.value : "(absent)");
   }

   Request request;
   request.setContentType("text/plain");
   // Setting the body also sets Content-Length, here 5 for "hello", so callers need not add it.
   request.setBody("hello");
   EXPECT_EQ("text/plain", request.contentType());
   EXPECT_EQ("5", request.headerValue("Content-Length"));
   EXPECT_EQ(5u, request.contentLength());
}

TEST(HttpMessageTest, BuffersForceTheOverrideHeaderLast)
{
   Request request;
   request.setMethod("GET");
   request.setUri("/api/v1/pods?watch=true&x=1");
   request.addHeader("Connection", "keep-alive");
   request.addHeader("connection", "upgrade");
   request.addHeader("Host", "h:80");
   request.setBody("data");

   // The override comes after the message's own headers, and the entry spelled like it is left
   // out, while the lower-case one remains. Content-Length comes from setBody.
   EXPECT_EQ("GET /api/v1/pods?watch=true&x=1 HTTP/1.1\r\n"
             "connection: upgrade\r\n"
             "Host: h:80\r\n"
             "Content-Length: 4\r\n"
             "Connection: close\r\n"
             "\r\n"
             "data",
             joined(request.toBuffers(Header("Connection", "close"))));

   // The override was for that one call only: keep-alive is back in its place. The head still
   // announces 4 bytes, though the body itself is not among these buffers.
   EXPECT_EQ("GET /api/v1/pods?watch=true&x=1 HTTP/1.1\r\n"
             "Connection: keep-alive\r\n"
             "connection: upgrade\r\n"
             "Host: h:80\r\n"
             "Content-Length: 4\r\n"
             "\r\n",
             joined(request.headerBuffers()));
}

TEST(HttpMessageTest, BuffersStayValidAfterTheOverrideArgumentIsGone)
{
   Request request;
   request.setMethod("POST");
   request.setUri("/");
   request.setHttpVersion(1, 0);
   ConstBuffers buffers;
   {
      // The buffers only point at text, so the request must keep its own copy of the override. At
      // 100 characters the value is too long to sit inside a std::string object, so it lives on
      // the heap and is freed at the end of this scope.
      Header temporary("X-Forced", std::string(100, 'v'));
      buffers = request.toBuffers(temporary);
   }
   EXPECT_EQ("POST / HTTP/1.0\r\nX-Forced: " + std::string(100, 'v') + "\r\n\r\n", joined(buffers));
}

TEST(HttpMessageTest, ResetRestoresVersionAndEmptiesEverything)
{
   Request request;
   request.setMethod("PUT");
   request.setUri("/x?y");
   request.setHttpVersion(1, 0);
   request.setBody("abc");
   request.reset();
   EXPECT_EQ("", request.method());
   EXPECT_EQ("", request.uri());
   EXPECT_EQ("", request.body());
   EXPECT_TRUE(request.headers().empty());
   // The version goes back to 1.1, not to zero. The request was set to 1.0 above so that the minor
   // number has to change.
   EXPECT_EQ(1, request.httpVersionMajor());
   EXPECT_EQ(1, request.httpVersionMinor());
}

TEST(HttpRequestTest, PathAndQueryStringSplitAtTheFirstQuestionMark)
{
   struct Case
   {
      std::string uri;
      std::string path;
      std::string query;
   };
   // Only the first question mark splits, so "/a?x=1?y=2" gives the query "x=1?y=2". "/a?" and a
   // URI without a question mark both give an empty query, and "?q" gives an empty path.
   const Case cases[] = {{"/a/b", "/a/b", ""},
                         {"/a?", "/a", ""},
                         {"/a?x=1?y=2", "/a", "x=1?y=2"},
                         {"?q", "", "q"},
                         {"", "", ""}};
   for (const Case& c : cases)
   {
      Request request;
      request.setUri(c.uri);
      EXPECT_EQ(c.path, request.path()) << c.uri;
      EXPECT_EQ(c.query, request.queryString()) << c.uri;
   }
}

TEST(HttpRequestTest, StreamOutputWritesFirstLineHeadersAndBody)
{
   Request request;
   request.setMethod("DELETE");
   request.setUri("/jobs/j1");
   request.addHeader("Accept", "*/*");
   std::ostringstream out;
   out << request;
   // Stream output ends lines with a bare newline, unlike the bytes of toBuffers. The three at the
   // end close the header, the head and the empty body.
   EXPECT_EQ("DELETE /jobs/j1 HTTP/1.1\nAccept: */*\n\n\n", out.str());
}

TEST(HttpResponseTest, FirstLineUsesTheReasonPhraseTable)
{
   Response response;
   EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", joined(response.headerBuffers()));

   // The phrase filled from the table is stored: a later code keeps it.
   response.setStatusCode(404);
   EXPECT_EQ("HTTP/1.1 404 OK\r\n\r\n", joined(response.headerBuffers()));

   // A code without a table entry gets an empty phrase, but the space after the code is still
   // written.
   Response teapot;
   teapot.setStatusCode(418);
   EXPECT_EQ("HTTP/1.1 418 \r\n\r\n", joined(teapot.headerBuffers()));
   EXPECT_EQ("", teapot.statusMessage());

   struct Case
   {
      int code;
      const char* phrase;
   };
   const Case cases[] = {{101, "SwitchingProtocols"}, {201, "Created"},
                         {302, "Moved Temporarily"},  {416, "Range Not Satisfyable"},
                         {504, "Gateway Timeout"},    {299, ""}};
   for (const Case& c : cases)
   {
      // A fresh response for each code, because a phrase once filled in would stay for the next
      // one.
      Response r;
      r.setStatusCode(c.code);
      EXPECT_EQ(c.phrase, r.statusMessage()) << c.code;
   }
}

TEST(HttpResponseTest, ReceivedPhraseWinsUntilReset)
{
   Response response;
   response.setStatusMessage("Ok");
   EXPECT_EQ("Ok", response.statusMessage());
   std::ostringstream out;
   out << response;
   EXPECT_EQ("HTTP/1.1 200 Ok\n\n\n", out.str());

   // Without the reset the stored "Ok" would go on being used for 404. Clearing it lets the table
   // supply the phrase again.
   response.reset();
   response.setStatusCode(404);
   std::ostringstream afterReset;
   afterReset << response;
   EXPECT_EQ("HTTP/1.1 404 Not Found\n\n\n", afterReset.str());
   EXPECT_EQ("Not Found", response.statusMessage());
}

// Appends behind bytes not yet consumed, so calling it again on the same buffer stands for more
// data arriving later.
void fill(boost::asio::streambuf& buffer, const std::string& bytes)
{
   std::ostream out(&buffer);
   out << bytes;
}

TEST(HttpResponseParserTest, StatusLineGivesCodeMessageAndVersion)
{
   struct Case
   {
      std::string line;
      int errorCode;
      std::string description;
      int statusCode;
      std::string message;
      int minor;
   };
   // Extra spaces around the parts are skipped, while the one inside "Created here" is kept. With
   // a bad version the code and message are filled in all the same, so callers must look at the
   // error before they use the response.
   const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", 0, "", 404, "Not Found", 1},
      {"HTTP/1.0 299\r\n", 0, "", 299, "", 0},
      {"  HTTP/1.1   201   Created here \r\n", 0, "", 201, "Created here", 1},
      {"HTTP/1.10 200 OK\r\n", 71, "Bad http version: HTTP/1.10", 200, "OK", 1},
      {"ICY/1.1 200 OK\r\n", 71, "Bad http version: ICY/1.1", 200, "OK", 1},
      {"HTTP/1.1 abc\r\n", 71, "", 0, "", 1},
      {"\r\n", 71, "", 0, "", 1},
   };
   for (const Case& c : cases)
   {
      boost::asio::streambuf buffer;
      // The extra line is 9 bytes long. Finding just these left over proves that one line is
      // consumed, no more and no less, even when parsing fails.
      fill(buffer, c.line + "Next: 1\r\n");
      Response response;
      // A new response starts at 200, which would hide a status code that was never set.
      response.setStatusCode(0);
      Error error = ResponseParser::parseStatusLine(buffer, &response);
      EXPECT_EQ(c.errorCode, error.getCode()) << c.line;
      EXPECT_EQ(c.description, error.getProperty("description")) << c.line;
      EXPECT_EQ(c.statusCode, response.statusCode()) << c.line;
      EXPECT_EQ(c.message, response.statusMessage()) << c.line;
      EXPECT_EQ(c.minor, response.httpVersionMinor()) << c.line;
      EXPECT_EQ(9u, buffer.size()) << c.line;
   }
}

TEST(HttpResponseParserTest, NonDigitVersionThrows)
{
   boost::asio::streambuf buffer;
   fill(buffer, "HTTP/x.1 200 OK\r\n");
   Response response;
   // A version that is not a number comes out as an exception, not as a returned Error, so a
   // caller has to be ready for both.
   EXPECT_ANY_THROW(static_cast<void>(ResponseParser::parseStatusLine(buffer, &response)));
}

TEST(HttpResponseParserTest, HeadersAndBodyLeaveLaterBytesInTheBuffer)
{
   boost::asio::streambuf buffer;
   fill(buffer, "A: 1\r\nb: 2\r\n\r\nfirst body bytes");
   Response response;
   // The size covers the whole block with its empty line: 6 + 6 + 2 = 14 bytes. The 16 bytes of
   // "first body bytes" must stay for appendToBody.
   ResponseParser::readHeaders(buffer, 14, &response);
   ASSERT_EQ(2u, response.headers().size());
   EXPECT_EQ("2", response.headerValue("B"));
   EXPECT_EQ(16u, buffer.size());

   // Empties the buffer into the body and keeps what the body already held. The last of the three
   // calls finds an empty buffer and must change nothing.
   ResponseParser::appendToBody(buffer, &response);
   EXPECT_EQ(0u, buffer.size());
   fill(buffer, " and more");
   ResponseParser::appendToBody(buffer, &response);
   ResponseParser::appendToBody(buffer, &response);
   EXPECT_EQ("first body bytes and more", response.body());

   // An empty header block is its empty line alone.
   boost::asio::streambuf bare;
   fill(bare, "\r\nX: not a header\r\n\r\n");
   Response bareResponse;
   // With a size of 2 only the empty line is consumed. The 19 bytes after it belong to the body,
   // even though they look like a header.
   ResponseParser::readHeaders(bare, 2, &bareResponse);
   EXPECT_TRUE(bareResponse.headers().empty());
   EXPECT_EQ(19u, bare.size());
}

} // namespace
} // namespace http
} // namespace core
} // namespace tavrind
