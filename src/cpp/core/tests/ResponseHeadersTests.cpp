/*
 * Checks the headers that Response writes for framing, caching, cookies, errors and redirects.
 * Most tests call one setter and compare the resulting header list through namesOf or valuesOf,
 * which also shows order and duplicates; tables of cases cover the mappings from input to header.
 * Some tests reuse one Response on purpose, to show what a later call replaces or removes, so the
 * order of calls inside them matters.
 */
#include <core/http/Response.hpp>

#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <core/http/Cookie.hpp>
#include <core/http/HttpDate.hpp>
#include <core/http/Request.hpp>

#include <test_support/LogCapture.hpp>

namespace tavrind {
namespace core {
namespace http {
namespace {

// Keeps the stored order and repeats a name for each header that bears it, so a comparison also
// catches reordered or doubled headers.
std::vector<std::string> namesOf(const Headers& headers)
{
   std::vector<std::string> names;
   for (const Header& header : headers)
      names.push_back(header.name);
   return names;
}

// Lists the values in the same order as namesOf, so the two results match up by position.
std::vector<std::string> valuesOf(const Headers& headers)
{
   std::vector<std::string> values;
   for (const Header& header : headers)
      values.push_back(header.value);
   return values;
}

TEST(ResponseHeaders, FrameOptions)
{
   struct Case
   {
      const char* options;
      const char* frameOptions; // nullptr: no header
      const char* policy;       // nullptr: no header
   };
   // Empty and "none" deny framing, while "any" sends no header at all. A single origin gets both
   // headers. Several origins get only the policy, because ALLOW-FROM names just one. In the last
   // case the trailing space does not make a list and is copied into both values.
   const Case cases[] = {
      {"", "DENY", nullptr},
      {"none", "DENY", nullptr},
      {"same", "SAMEORIGIN", nullptr},
      {"any", nullptr, nullptr},
      {"https://a.test", "ALLOW-FROM https://a.test", "frame-ancestors https://a.test"},
      {"https://a.test https://b.test", nullptr, "frame-ancestors https://a.test https://b.test"},
      {"https://a.test ", "ALLOW-FROM https://a.test ", "frame-ancestors https://a.test "},
   };
   for (const Case& c : cases)
   {
      Response response;
      response.setFrameOptionHeaders(c.options);
      EXPECT_EQ(c.frameOptions != nullptr, response.containsHeader("X-Frame-Options")) << c.options;
      // Comparing a std::string with a null pointer is undefined, so the value is read only when
      // one is expected.
      if (c.frameOptions)
      {
         EXPECT_EQ(c.frameOptions, response.headerValue("X-Frame-Options")) << c.options;
      }
      EXPECT_EQ(c.policy != nullptr, response.containsHeader("Content-Security-Policy"))
         << c.options;
      if (c.policy)
      {
         EXPECT_EQ(c.policy, response.headerValue("Content-Security-Policy")) << c.options;
      }
   }
}

TEST(ResponseHeaders, CachingHeaderSets)
{
   Response response;
   response.setNoCacheHeaders();
   EXPECT_EQ((std::vector<std::string>{"Expires", "Pragma", "Cache-Control"}),
             namesOf(response.headers()));
   EXPECT_EQ("Fri, 01 Jan 1990 00:00:00 GMT", response.headerValue("Expires"));
   EXPECT_EQ("no-cache, no-store, max-age=0, must-revalidate",
             response.headerValue("Cache-Control"));

   // Taken before the call and in whole seconds, so the expiry can't fall below this time plus the
   // offset.
   const boost::posix_time::ptime before = boost::posix_time::second_clock::universal_time();
   response.setCacheForeverHeaders();
   EXPECT_EQ("public, max-age=31536000", response.headerValue("Cache-Control"));
   const boost::posix_time::ptime expires = util::parseHttpDate(response.headerValue("Expires"));
   // 365 days of 24 hours are 31536000 seconds, so Expires and max-age agree. The extra minute
   // allowed below is slack for a slow run.
   EXPECT_GE(expires, before + boost::posix_time::hours(24 * 365));
   EXPECT_LE(expires, before + boost::posix_time::hours(24 * 365) + boost::posix_time::minutes(1));

   // The same response is used again to show that a later caching policy takes the place of the
   // earlier one.
   response.setPrivateCacheForeverHeaders();
   EXPECT_EQ("private, max-age=31536000", response.headerValue("Cache-Control"));

   response.setCacheWithRevalidationHeaders();
   EXPECT_EQ("public, max-age=0, must-revalidate", response.headerValue("Cache-Control"));
   // The expiry must be no later than about the time of the call, so that a cache has to ask
   // again.
   EXPECT_LE(util::parseHttpDate(response.headerValue("Expires")) - before,
             boost::posix_time::minutes(1));

   // Last-Modified and ETag join the caching headers left from above. Everything but Content-Type
   // has to go, so removal covers validators as well as lifetimes.
   response.setHeader("Last-Modified", "x");
   response.setHeader("ETag", "1");
   response.setHeader("Content-Type", "text/plain");
   response.removeCachingHeaders();
   EXPECT_EQ(std::vector<std::string>{"Content-Type"}, namesOf(response.headers()));
}

TEST(ResponseHeaders, BrowserCompatibility)
{
   Request trident;
   // The match is case-sensitive: "Trident" brings the header, while "trident" in the second
   // request leaves the response without headers.
   trident.addHeader("User-Agent", "Mozilla/5.0 (Windows NT 10.0; Trident/7.0; rv:11.0)");
   Response response;
   response.setBrowserCompatible(trident);
   EXPECT_EQ("IE=edge", response.headerValue("X-UA-Compatible"));

   Request other;
   other.addHeader("User-Agent", "Mozilla/5.0 trident");
   Response untouched;
   untouched.setBrowserCompatible(other);
   EXPECT_TRUE(untouched.headers().empty());
}

// A SameSite=None cookie is followed by a second one whose name ends in "-legacy" and which lacks
// the SameSite attribute but is otherwise the same. The other modes produce a single header.
TEST(ResponseHeaders, SameSiteNoneCookiesGetALegacyTwin)
{
   Request request;
   request.setUri("/");
   Response response;
   response.addCookie(Cookie(request, "s", "v", "/", Cookie::SameSite::None, true, true));
   EXPECT_EQ((std::vector<std::string>{"s=v; path=/; HttpOnly; SameSite=None; secure",
                                       "s-legacy=v; path=/; HttpOnly; secure"}),
             valuesOf(response.headers()));
   EXPECT_EQ((std::vector<std::string>{"Set-Cookie", "Set-Cookie"}), namesOf(response.headers()));

   for (Cookie::SameSite mode :
        {Cookie::SameSite::Undefined, Cookie::SameSite::Lax, Cookie::SameSite::Strict})
   {
      Response single;
      single.addCookie(Cookie(request, "s", "v", "/", mode, false, false));
      EXPECT_EQ(1u, single.headers().size());
   }
}

TEST(ResponseHeaders, UnsafeCookiesAreRefused)
{
   Request request;
   request.setUri("/");
   Response response;
   // The capture has to exist before the cookies are added, since it is what records their
   // warnings.
   test::ScopedLogCapture capture(log::LogLevel::WARNING);
   // A line break in the value would start a new header, and a semicolon, as in the next cookie,
   // would add an attribute. Either one refuses the whole cookie, and the None mode here adds no
   // twin either. One line is logged per refused cookie, two in all.
   response.addCookie(Cookie(request, "s", "v\r\nLocation: http://elsewhere", "/",
                             Cookie::SameSite::None, false, false));
   response.addCookie(
      Cookie(request, "s", "v; Domain=elsewhere", "/", Cookie::SameSite::Lax, false, false));
   EXPECT_TRUE(response.headers().empty());
   EXPECT_EQ(2u, capture.lines().size());
}

TEST(ResponseHeaders, CookiesAreClearedAndFoundByExactHeaderNameAndNamePrefix)
{
   Request request;
   request.setUri("/");
   Response response;
   EXPECT_TRUE(response.getCookies({"a"}).empty());

   response.addCookie(Cookie(request, "a", "1", "/", Cookie::SameSite::None, false, false));
   response.addCookie(Cookie(request, "ab", "2", "/", Cookie::SameSite::Undefined, false, false));
   response.addCookie(Cookie(request, "b", "3", "/", Cookie::SameSite::Undefined, false, false));
   // The value begins with "a", so only the lower-case header name keeps it out of getCookies and
   // lets it survive clearCookies.
   response.addHeader("set-cookie", "a=lower");

   // Names match as prefixes of the header value, so "a" finds "a=1", its legacy twin and also
   // "ab=2".
   EXPECT_EQ((std::vector<std::string>{"a=1; path=/; SameSite=None", "a-legacy=1; path=/",
                                       "ab=2; path=/"}),
             valuesOf(response.getCookies({"a"})));
   // An empty list of names selects every Set-Cookie header: a, a-legacy, ab and b.
   EXPECT_EQ(4u, response.getCookies({}).size());
   // "ab=2" begins with both names and comes back twice.
   EXPECT_EQ(4u, response.getCookies({"a", "ab"}).size());

   response.clearCookies();
   EXPECT_EQ(std::vector<std::string>{"set-cookie"}, namesOf(response.headers()));
}

TEST(ResponseHeaders, ErrorPagesAreEscapedUncachedHtml)
{
   Response response;
   // The caching headers and the gzip encoding are set so that setError has something to discard.
   // Without dropping the encoding, the page would be compressed.
   response.setNoCacheHeaders();
   response.setContentEncoding("gzip");
   response.setError(404, "x<y");
   EXPECT_EQ(404, response.statusCode());
   EXPECT_EQ("text/html", response.headerValue("Content-Type"));
   EXPECT_EQ("x&lt;y", response.body());
   // The length is that of the escaped text: "x&lt;y" has 6 characters where "x<y" has 3.
   EXPECT_EQ("6", response.headerValue("Content-Length"));
   EXPECT_EQ((std::vector<std::string>{"Content-Type", "Content-Length"}),
             namesOf(response.headers()));

   Response fromError;
   // An Error gives status 500, with the message of its code as the body.
   fromError.setError(systemError(ENOENT, ERROR_LOCATION));
   EXPECT_EQ(500, fromError.statusCode());
   EXPECT_EQ("No such file or directory", fromError.body());
}

TEST(ResponseHeaders, NotFoundGoesToTheHandlerWhenOneIsInstalled)
{
   Request request;
   request.setUri("/missing?x=1");
   Response response;
   response.setNotFoundError(request);
   EXPECT_EQ(404, response.statusCode());
   // The query string is part of the message. Of this URI only the slash is changed by escaping.
   EXPECT_EQ("&#x2F;missing?x=1 not found", response.body());

   Response handled;
   int calls = 0;
   // Comparing addresses shows that the handler gets the caller's own request and response, not
   // copies. It writes nothing, so the untouched status of 200 and empty body below prove that
   // setNotFoundError leaves the whole answer to the handler.
   handled.setNotFoundHandler([&](const Request& r, Response* pResponse) {
      ++calls;
      EXPECT_EQ(&request, &r);
      EXPECT_EQ(&handled, pResponse);
   });
   handled.setNotFoundError(request);
   EXPECT_EQ(1, calls);
   EXPECT_EQ(200, handled.statusCode());
   EXPECT_TRUE(handled.headers().empty());
   EXPECT_EQ("", handled.body());
}

TEST(ResponseHeaders, RedirectsAreCompletedAgainstTheBaseUri)
{
   struct Case
   {
      int status;
      const char* rootPath;
      const char* location;
      const char* expected;
   };
   const Case cases[] = {
      {301, nullptr, "login", "http://h/login"},
      {302, "/app", "login", "http://h/app/login"},
      {302, nullptr, "login\r\nSet-Cookie: x=y", "http://h/login"},
      {301, nullptr, "\nlogin", "http://h/"},
      {302, nullptr, "https://other.test/a?b=<c>", "https://other.test/a?b=<c>"},
   };
   for (const Case& c : cases)
   {
      Request request;
      request.setUri("/page");
      request.addHeader("Host", "h");
      if (c.rootPath)
         request.addHeader("X-Tavrind-Root-Path", c.rootPath);
      Response response;
      if (c.status == 301)
         response.setMovedPermanently(request, c.location);
      else
         response.setMovedTemporarily(request, c.location);
      EXPECT_EQ(c.status, response.statusCode()) << c.location;
      EXPECT_EQ(c.expected, response.headerValue("Location")) << c.location;
      EXPECT_EQ("text/html", response.headerValue("Content-Type")) << c.location;
   }

   Request request;
   request.addHeader("Host", "h");
   Response response;
   response.setMovedTemporarily(request, "https://other.test/a?b=<c>");
   // The body shows the target HTML-escaped, while the Location header in the table above carries
   // the same target unescaped.
   EXPECT_EQ("https:&#x2F;&#x2F;other.test&#x2F;a?b=&lt;c&gt;", response.body());
}

} // namespace
} // namespace http
} // namespace core
} // namespace tavrind
