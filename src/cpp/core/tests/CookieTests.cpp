#include <core/http/Cookie.hpp>

#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <core/http/Request.hpp>

#include <test_support/LogCapture.hpp>

namespace tavrind {
namespace core {
namespace http {
namespace {

TEST(Cookie, RendersTheAttributesInOrder)
{
   Request request;
   request.setUri("/");
   Cookie full(request, "a", "b", "/", Cookie::SameSite::Lax, true, true);
   EXPECT_EQ("a=b; path=/; HttpOnly; SameSite=Lax; secure", full.cookieHeaderValue());

   Cookie plain(request, "a", "b", "/", Cookie::SameSite::Undefined, false, false);
   EXPECT_EQ("a=b; path=/", plain.cookieHeaderValue());
   plain.setSameSite(Cookie::SameSite::Strict);
   plain.setSecure();
   EXPECT_EQ("a=b; path=/; SameSite=Strict; secure", plain.cookieHeaderValue());

   Cookie empty(request, "a", "", "/p", Cookie::SameSite::None, false, false);
   empty.setDomain("example.test");
   empty.setHttpOnly();
   EXPECT_EQ("a=; path=/p; domain=example.test; HttpOnly; SameSite=None",
             empty.cookieHeaderValue());
}

TEST(Cookie, WritesTheExpiryWithoutLeadingZeros)
{
   Request request;
   request.setUri("/");
   Cookie cookie(request, "a", "b", "", Cookie::SameSite::Undefined, false, false);
   cookie.setExpires(boost::posix_time::time_from_string("2020-01-02 03:04:05"));
   EXPECT_EQ("a=b; expires=Thu, 2 Jan 2020 3:4:5 GMT", cookie.cookieHeaderValue());
   cookie.setExpires(boost::posix_time::time_from_string("2021-12-25 23:59:30"));
   EXPECT_EQ("a=b; expires=Sat, 25 Dec 2021 23:59:30 GMT", cookie.cookieHeaderValue());
}

TEST(Cookie, WarnsOfAnImplicitPathBelowTheRoot)
{
   struct Case
   {
      const char* uri;
      bool warns;
   };
   for (const Case& c : {Case{"/", false}, Case{"/index.html", false}, Case{"/app/page", true}})
   {
      Request request;
      request.setUri(c.uri);
      test::ScopedLogCapture capture(log::LogLevel::WARNING);
      Cookie cookie(request, "a", "b", "", Cookie::SameSite::Undefined, false, false);
      EXPECT_EQ(c.warns, capture.contains(std::string("Implicit path used with non-root URL (") +
                                          c.uri + ")"))
         << c.uri;
      EXPECT_EQ(c.warns ? 1u : 0u, capture.lines().size()) << c.uri;
      EXPECT_EQ("a=b", cookie.cookieHeaderValue());
   }
}

TEST(Cookie, TextsThatCouldAddHeadersOrAttributesAreUnsafe)
{
   Request request;
   request.setUri("/");
   struct Case
   {
      const char* name;
      const char* value;
      const char* path;
      bool safe;
   };
   const Case cases[] = {
      {"a", "b c=d", "/", true},       {"a", "b\r\nSet-Cookie: x=y", "/", false},
      {"a\n", "b", "/", false},        {"a", "b;Domain=evil", "/", false},
      {"a", "b,c", "/", false},        {"a", "b\x7f", "/", false},
      {"a", "b", "/p\r\nX: y", false}, {"a", "b", "/p;q", true},
   };
   for (const Case& c : cases)
   {
      Cookie cookie(request, c.name, c.value, c.path, Cookie::SameSite::Undefined, false, false);
      EXPECT_EQ(c.safe, cookie.hasSafeText()) << c.name << "=" << c.value << " " << c.path;
   }
}

} // namespace
} // namespace http
} // namespace core
} // namespace tavrind
