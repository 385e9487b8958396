/*
 * Checks the HTTP text helpers: URL encoding and decoding, query, form and cookie fields, chunk
 * formatting, the websocket test and the mapping of a request's URI to a path below a prefix. Most
 * are checked as plain text in and text out, several of them through tables that include malformed
 * and empty input.
 */
#include <core/http/Request.hpp>
#include <core/http/Util.hpp>

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace http {
namespace util {
namespace {

TEST(HttpUtilTest, UrlEncodeKeepsUnreservedCharacters)
{
   // With the second argument true a space becomes "+"; by default it becomes "%20".
   EXPECT_EQ("a+b%26c%2F%C3%A9", urlEncode("a b&c/\xC3\xA9", true));
   EXPECT_EQ("a%20b", urlEncode("a b"));
   EXPECT_EQ("-_.!~*'()AZaz09", urlEncode("-_.!~*'()AZaz09"));
   // The length is given because the text holds a zero byte, at which a plain literal would end.
   EXPECT_EQ("%0A%00%25%2B%FF", urlEncode(std::string("\n\0%+\xFF", 5)));
}

TEST(HttpUtilTest, PercentEncodeKeepsOnlyRfc3986UnreservedBytes)
{
   // "%" is encoded as well, so text that is already encoded gets a second layer and decodes back
   // to itself exactly. "+" must become "%2B", since urlDecode() would turn a bare one into a
   // space. The length 19 includes the final zero byte.
   const std::pair<std::string, std::string> cases[] = {
      {"-._~AZaz09", "-._~AZaz09"},
      {"!*'()", "%21%2A%27%28%29"},
      {"../x", "..%2Fx"},
      {"a?b#c&d=e", "a%3Fb%23c%26d%3De"},
      {"%2F", "%252F"},
      {"a b+c", "a%20b%2Bc"},
      {std::string("v\r\nX-Injected: yes\0", 19), "v%0D%0AX-Injected%3A%20yes%00"},
      {"\xC3\xA9\xFF", "%C3%A9%FF"},
      {"", ""},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.second, percentEncode(c.first)) << c.first;
   // What it gives decodes back to the text.
   for (const auto& c : cases)
      EXPECT_EQ(c.first, urlDecode(percentEncode(c.first))) << c.first;
}

TEST(HttpUtilTest, UrlDecodeReturnsMalformedInputUnchanged)
{
   struct Case
   {
      std::string text;
      std::string decoded;
   };
   // One broken escape leaves the whole text as it was, even the parts that could be decoded:
   // "%41%4" does not become "A%4".
   const Case cases[] = {
      {"a+b%41", "a bA"},
      {"%4", "%4"},
      {"x%zz", "x%zz"},
      {"100%", "100%"},
      {"%41%4", "%41%4"},
      {"%2G", "\x02"},
      {"%c3%A9", "\xC3\xA9"},
      {"%2B+", "+ "},
      {"", ""},
      {"%00x", std::string("\0x", 2)},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.decoded, urlDecode(c.text)) << c.text;
}

TEST(HttpUtilTest, QueryStringsRoundTrip)
{
   // The old content shows that the output is replaced, not appended to, and that an empty field
   // list clears it.
   std::string query = "left over";
   buildQueryString({{"a b", "1&2"}, {"c", ""}}, &query);
   EXPECT_EQ("a+b=1%262&c=", query);
   buildQueryString({}, &query);
   EXPECT_EQ("", query);

   Fields parsed;
   parseQueryString("a+b=1%262&c=", &parsed);
   EXPECT_EQ((Fields{{"a b", "1&2"}, {"c", ""}}), parsed);

   EXPECT_EQ("pods?limit=500", addQueryParam("pods", "limit=500"));
   EXPECT_EQ("pods?limit=500&continue=x", addQueryParam("pods?limit=500", "continue=x"));
}

TEST(HttpUtilTest, ParseFieldsDropsEmptyPiecesAndNames)
{
   Fields fields;
   // Separators at the start of a piece are skipped, so "=2" gives the name "2" with no value, and
   // "d==4" gives "4". A value ends at the next "=", which makes "a=1=2" give "1". Repeated names
   // are kept in order.
   parseQueryString("&&a=1&b&=2&c=%41+&a=1=2&d==4", &fields);
   EXPECT_EQ((Fields{{"a", "1"}, {"b", ""}, {"2", ""}, {"c", "A "}, {"a", "1"}, {"d", "4"}}),
             fields);

   Fields form;
   // Splitting comes before decoding: the "=" and "&" that appear out of %3D and %26 no longer
   // separate anything.
   parseForm("x=%3D&%26=y&%=z", &form);
   EXPECT_EQ((Fields{{"x", "="}, {"&", "y"}, {"%", "z"}}), form);

   // Cookie style: several separators, nothing decoded.
   Fields cookies;
   parseFields("s=%41+; t=1, u", ";, ", "= ", &cookies, FieldDecodeNone);
   EXPECT_EQ((Fields{{"s", "%41+"}, {"t", "1"}, {"u", ""}}), cookies);

   // A malformed escape stays as it is; "+" still decodes.
   Fields emptyName;
   parseQueryString("%4=1&+=2", &emptyName);
   EXPECT_EQ((Fields{{"%4", "1"}, {" ", "2"}}), emptyName);
}

TEST(HttpUtilTest, FieldLookupIsCaseSensitiveAndTakesTheFirst)
{
   Fields fields{{"A", "1"}, {"b", "2"}, {"b", "3"}};
   EXPECT_EQ("", fieldValue(fields, "a"));
   EXPECT_EQ("2", fieldValue(fields, "b"));
   EXPECT_EQ(fields.begin() + 1, findField(fields, "b"));
   EXPECT_EQ(fields.end(), findField(fields, "B"));
}

TEST(HttpUtilTest, FormatChunkWritesLowerCaseHexLength)
{
   // 26 is 1a and 256 is 100 in hexadecimal. Empty data gives the chunk that ends a body, so a
   // caller must not pass it in the middle of one.
   EXPECT_EQ("1a\r\n" + std::string(26, 'x') + "\r\n", formatChunk(std::string(26, 'x')));
   EXPECT_EQ("0\r\n\r\n", formatChunk(""));
   EXPECT_EQ("100\r\n" + std::string(256, 'y') + "\r\n", formatChunk(std::string(256, 'y')));
}

TEST(HttpUtilTest, WebsocketUpgradeNeedsTheWordInTheFirstConnectionHeader)
{
   struct Case
   {
      std::vector<std::string> connectionValues;
      bool upgrade;
   };
   // "Upgrade" has to be a whole word of the value, in either case. A second Connection header is
   // not looked at, so "close" followed by "Upgrade" is no upgrade.
   const Case cases[] = {
      {{"Upgrade"}, true},           {{"keep-alive, Upgrade"}, true}, {{"upgrade"}, true},
      {{"Upgraded"}, false},         {{"NoUpgrade"}, false},          {{}, false},
      {{"close", "Upgrade"}, false}, {{"Upgrade", "close"}, true},
   };
   for (const Case& c : cases)
   {
      Request request;
      for (const std::string& value : c.connectionValues)
         request.addHeader("connection", value);
      EXPECT_EQ(c.upgrade, isWebsocketUpgradeRequest(request))
         << (c.connectionValues.empty() ? std::string("(none)") : c.connectionValues[0]);
   }
}

TEST(HttpUtilTest, IsNetworkAddressResolvesLoopbackOnly)
{
   EXPECT_FALSE(isNetworkAddress(""));
   EXPECT_TRUE(isNetworkAddress("127.0.0.1"));
   EXPECT_TRUE(isNetworkAddress("localhost"));
}

TEST(HttpUtilTest, PathAfterPrefixDecodesThenCleansAndStaysBelowThePrefix)
{
   struct Case
   {
      std::string uri;
      std::string prefix;
      std::string expected;
   };
   // An empty result means refusal. The query is cut off first, then the path is decoded, cleaned
   // and only then compared with the prefix: "/files/%2e%2e/etc/passwd" becomes "/etc/passwd" and
   // no longer matches. A "?" that comes from %3F is part of a name; taken as the start of a
   // query, it would hide the ".." steps behind it from the cleaning. Leaving the prefix and
   // coming back is accepted, while a final ".." is refused.
   const Case cases[] = {
      {"/files/a/b.txt", "/files/", "a/b.txt"},
      {"/files/a%20b.txt?x=1", "/files/", "a b.txt"},
      {"/files/./a//b?x=/../../y", "/files/", "a/b"},
      {"/files/x/../a", "/files/", "a"},
      {"/files/a#frag", "/files/", "a#frag"},
      {"/files/a%3Fb", "/files/", "a?b"},
      {"/a/b", "", "/a/b"},
      // Climbing out of the prefix, with or without encoding, is refused.
      {"/files/../etc/passwd", "/files/", ""},
      {"/files/%2e%2e/etc/passwd", "/files/", ""},
      {"/files/%2E%2E%2Fetc", "/files/", ""},
      {"/files/a/%2e%2e/%2e%2e/etc", "/files/", ""},
      {"/files/a/..", "/files/", ""},
      {"/files/a%3F/../../../etc", "/files/", ""},
      {"/other/a", "/files/", ""},
      {"/files/../files/a", "/files/", "a"},
   };
   for (const Case& c : cases)
   {
      Request request;
      request.setUri(c.uri);
      EXPECT_EQ(c.expected, pathAfterPrefix(request, c.prefix)) << c.uri;
   }
}

} // namespace
} // namespace util
} // namespace http
} // namespace core
} // namespace tavrind
