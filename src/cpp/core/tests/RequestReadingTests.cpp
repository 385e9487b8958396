#include <core/http/Request.hpp>

#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <test_support/LogCapture.hpp>

namespace tavrind {
namespace core {
namespace http {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

void addHeaders(Request* pRequest, const HeaderList& headers)
{
   for (const auto& header : headers)
      pRequest->addHeader(header.first, header.second);
}

TEST(RequestReading, RootPathAlwaysBeginsWithASlashAndLosesOneTrailingSlash)
{
   const std::pair<const char*, const char*> cases[] = {
      {nullptr, "/"},   {"", "/"},         {"/", "/"},         {"app", "/app"},
      {"app/", "/app"}, {"/app/", "/app"}, {"/a/b//", "/a/b/"}};
   for (const auto& c : cases)
   {
      Request request;
      if (c.first)
         request.addHeader("X-Tavrind-Root-Path", c.first);
      EXPECT_EQ(c.second, request.rootPath()) << (c.first ? c.first : "(absent)");
   }
}

TEST(RequestReading, AbsoluteUriFollowsTheProxyHeadersInOrderOfPrecedence)
{
   struct Case
   {
      HeaderList headers;
      const char* expected;
   };
   const Case cases[] = {
      {{{"Host", "h:8787"}}, "http://h:8787/p?q=1"},
      {{{"X-Tavrind-Request", "https://browser/seen"}, {"Host", "h"}, {"Forwarded", "host=f"}},
       "https://browser/seen"},
      {{{"Forwarded", "for=1.2.3.4;proto=https;host=front.test:443"},
        {"X-Forwarded-Host", "x"},
        {"X-Forwarded-Proto", "ftp"},
        {"Host", "h"}},
       "https://front.test:443/p?q=1"},
      {{{"Forwarded", "host=front.test"}, {"Host", "h"}}, "http://front.test/p?q=1"},
      {{{"X-Forwarded-Host", "xf:1"},
        {"X-Forwarded-Port", "8443"},
        {"X-Forwarded-Proto", "https"},
        {"Host", "h"}},
       "https://xf:8443/p?q=1"},
      {{{"X-Forwarded-Host", "xf"}, {"X-Forwarded-Port", "81"}, {"Host", "h"}},
       "http://xf:81/p?q=1"},
      {{{"X-Forwarded-Port", "81"}, {"Host", "h"}}, "http://h/p?q=1"},
      {{{"X-Tavrind-Root-Path", "/app/"}, {"X-Tavrind-Virtual-Path", "/v"}, {"Host", "h"}},
       "http://h/app/v/p?q=1"},
   };
   for (const Case& c : cases)
   {
      Request request;
      request.setUri("/p?q=1");
      addHeaders(&request, c.headers);
      EXPECT_EQ(c.expected, request.absoluteUri()) << c.expected;
   }
}

TEST(RequestReading, SecurityInternalAndBaseUrisDeriveFromTheAbsoluteUri)
{
   Request request;
   request.setUri("/p");
   addHeaders(
      &request,
      {{"Host", "inner:8787"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "outer"}});
   EXPECT_TRUE(request.isSecure());
   EXPECT_EQ("https://inner:8787/p", request.internalUri());
   EXPECT_EQ("https://inner:8787/p", request.baseUri(false));
   EXPECT_EQ("", request.baseUri(true));

   request.addHeader("X-Tavrind-Root-Path", "/app");
   EXPECT_EQ("https://outer/app/p", request.baseUri(true));

   Request plain;
   plain.setUri("/");
   plain.addHeader("Host", "h");
   EXPECT_FALSE(plain.isSecure());
}

TEST(RequestReading, AcceptedEncodingsAreWholeCaseSensitiveTokens)
{
   const std::pair<const char*, bool> cases[] = {{"gzip, deflate", true}, {"deflate,gzip", true},
                                                 {"GZIP", false},         {"gzip;q=1.0", false},
                                                 {"x-gzip", false},       {"", false}};
   for (const auto& c : cases)
   {
      Request request;
      request.addHeader("Accept-Encoding", c.first);
      EXPECT_EQ(c.second, request.acceptsEncoding("gzip")) << c.first;
   }
   Request request;
   request.addHeader("Accept", "text/html,application/json;q=0.9");
   EXPECT_TRUE(request.acceptsContentType("application/json"));
   EXPECT_FALSE(request.acceptsContentType("image/png"));
}

TEST(RequestReading, IfModifiedSinceIsAnHttpDate)
{
   Request request;
   EXPECT_TRUE(request.ifModifiedSince().is_not_a_date_time());
   request.addHeader("If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT");
   EXPECT_EQ(boost::posix_time::time_from_string("1994-11-06 08:49:37"), request.ifModifiedSince());
   request.setHeader("If-Modified-Since", "soon");
   EXPECT_TRUE(request.ifModifiedSince().is_not_a_date_time());
}

TEST(RequestReading, QueryParametersAreDecodedOnFirstUse)
{
   Request request;
   request.setUri("/p?a=1&b=%41+c&a=2");
   EXPECT_EQ("1", request.queryParamValue("a"));
   EXPECT_EQ("A c", request.queryParamValue("b"));
   EXPECT_EQ("", request.queryParamValue("z"));
   EXPECT_EQ(3u, request.queryParams().size());

   request.reset();
   request.setUri("/p?z=9");
   EXPECT_EQ("9", request.queryParamValue("z"));
   EXPECT_EQ("", request.queryParamValue("a"));
}

TEST(RequestReading, FormsAreReadFromUrlEncodedAndMultipartBodies)
{
   Request encoded;
   encoded.setHeader("Content-Type", "application/x-www-form-urlencoded");
   encoded.setBody("a=1+2&b=%3D");
   EXPECT_EQ("1 2", encoded.formFieldValue("a"));
   EXPECT_EQ("=", encoded.formFieldValue("b"));

   Request withCharset;
   withCharset.setHeader("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
   withCharset.setBody("a=1");
   EXPECT_TRUE(withCharset.formFields().empty());

   Request multipart;
   multipart.setHeader("Content-Type", "multipart/form-data; boundary=B");
   multipart.setBody(
      "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\ndata\r\n--B--\r\n");
   EXPECT_EQ("1", multipart.formFieldValue("a"));
   EXPECT_EQ("x", multipart.uploadedFile("f").name);
   EXPECT_EQ("data", multipart.uploadedFile("f").contents);
   EXPECT_EQ("", multipart.uploadedFile("F").name);

   // A reused request reads its new body, uploads included.
   multipart.reset();
   multipart.setHeader("Content-Type", "multipart/form-data; boundary=B");
   multipart.setBody(
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"y\"\r\n\r\nnew\r\n--B--\r\n");
   EXPECT_EQ("y", multipart.uploadedFile("f").name);
   EXPECT_EQ("new", multipart.uploadedFile("f").contents);
   EXPECT_EQ("", multipart.formFieldValue("a"));
}

TEST(RequestReading, CookiesComeFromEveryCookieHeaderWithTheirLegacyTwins)
{
   Request request;
   request.addHeader("Cookie", "a=1; b=2");
   request.addHeader("cookie", "c=3, d-legacy=4");
   request.addHeader("Cookie", "e=; e-legacy=5");
   EXPECT_EQ("1", request.cookieValue("a"));
   EXPECT_EQ("3", request.cookieValue("c"));
   EXPECT_EQ("4", request.cookieValue("d"));
   EXPECT_EQ("5", request.cookieValue("e"));
   EXPECT_EQ("", request.cookieValue("x"));
}

TEST(RequestReading, AddedCookiesAreWrittenIntoOneHeader)
{
   Request request;
   request.addCookie("a", "1");
   request.addCookie("b", "2");
   EXPECT_EQ("a=1; b=2", request.headerValue("Cookie"));
   EXPECT_EQ(1u, request.headers().size());

   test::ScopedLogCapture capture(log::LogLevel::WARNING);
   request.addCookie("c", "3\r\nX-Injected: yes");
   request.addCookie("d", "4;e=5");
   EXPECT_EQ("a=1; b=2", request.headerValue("Cookie"));
   EXPECT_EQ(2u, capture.lines().size());
}

TEST(RequestReading, HeaderFieldValueIsTheFirstFieldsValue)
{
   Request request;
   request.addHeader("Content-Disposition", "attachment; filename=x.txt");
   request.addHeader("X-Pair", "k=v; other=w");
   EXPECT_EQ("", request.headerFieldValue("Content-Disposition"));
   EXPECT_EQ("v", request.headerFieldValue("X-Pair"));
   EXPECT_EQ("", request.headerFieldValue("Missing"));
}

} // namespace
} // namespace http
} // namespace core
} // namespace tavrind
