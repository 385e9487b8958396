// The header side of a server's response: caching and framing header sets,
// cookies, error pages, not-found answers and redirects.
#include <core/http/Response.hpp>

#include <algorithm>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

#include <core/StringUtils.hpp>
#include <core/http/Cookie.hpp>
#include <core/http/HttpDate.hpp>
#include <core/http/Request.hpp>
#include <core/http/Status.hpp>
#include <core/http/URL.hpp>

namespace tavrind {
namespace core {
namespace http {

namespace {

const char* const kSetCookie = "Set-Cookie";

// UTC without a fraction of a second, which is the precision an HTTP date can carry.
boost::posix_time::ptime nowInWholeSeconds()
{
   return boost::posix_time::second_clock::universal_time();
}

} // anonymous namespace

std::string Response::contentEncoding() const
{
   return headerValue("Content-Encoding");
}

void Response::setContentEncoding(const std::string& encoding)
{
   setHeader("Content-Encoding", encoding);
}

void Response::setNoCacheHeaders()
{
   setHeader("Expires", "Fri, 01 Jan 1990 00:00:00 GMT");
   setHeader("Pragma", "no-cache");
   setHeader("Cache-Control", "no-cache, no-store, max-age=0, must-revalidate");
}

void Response::removeCachingHeaders()
{
   // Covers the headers that the cache methods here set, and also the validators of a file or
   // body, so that an error page is not stored or revalidated as if it were the content.
   for (const char* name : {"Expires", "Pragma", "Cache-Control", "Last-Modified", "ETag"})
      removeHeader(name);
}

void Response::setCacheForeverHeaders()
{
   setCacheForeverHeaders(true);
}

void Response::setPrivateCacheForeverHeaders()
{
   setCacheForeverHeaders(false);
}

void Response::setCacheForeverHeaders(bool publicAccessible)
{
   // 31,536,000 seconds, which fits an int. Expires and max-age are built from the same number, so
   // both name the same moment.
   const int kOneYearSeconds = 365 * 24 * 60 * 60;
   setHeader("Expires",
             util::httpDate(nowInWholeSeconds() + boost::posix_time::seconds(kOneYearSeconds)));
   setHeader("Cache-Control", std::string(publicAccessible ? "public" : "private") +
                                 ", max-age=" + safe_convert::numberToString(kOneYearSeconds));
}

void Response::setCacheWithRevalidationHeaders()
{
   // A copy may be stored but is stale at once, so a cache has to ask the server before each
   // reuse.
   setHeader("Expires", util::httpDate(nowInWholeSeconds()));
   setHeader("Cache-Control", "public, max-age=0, must-revalidate");
}

void Response::setFrameOptionHeaders(const std::string& options)
{
   std::string value;
   if (options.empty() || options == "none")
   {
      value = "DENY";
   }
   else if (options == "same")
   {
      value = "SAMEORIGIN";
   }
   else if (options == "any")
   {
      // Leaves both framing headers as they are; nothing set earlier is removed.
      return;
   }
   else
   {
      // Anything but the three keywords is taken as the allowed origins. One origin yields both
      // headers; two separated by a space yield only the policy, because the space stops the
      // X-Frame-Options step below. Spaces around a single origin are trimmed before that test.
      setHeader("Content-Security-Policy", "frame-ancestors " + options);
      value = "ALLOW-FROM " + options;
   }

   // The old header names a single origin; a list goes only into the policy.
   if (boost::algorithm::trim_copy(options, std::locale::classic()).find(' ') == std::string::npos)
      setHeader("X-Frame-Options", value);
}

void Response::setBrowserCompatible(const Request& request)
{
   if (request.headerValue("User-Agent").find("Trident") != std::string::npos)
      setHeader("X-UA-Compatible", "IE=edge");
}

void Response::addCookie(const Cookie& cookie)
{
   // Names and values go out unquoted: one that could end the header line or
   // add an attribute is not written at all.
   if (!cookie.hasSafeText())
   {
      log::logWarningMessage("Refused cookie with unsafe characters: " + cookie.name(),
                             ERROR_LOCATION);
      return;
   }
   addHeader(kSetCookie, cookie.cookieHeaderValue());

   // User agents that do not know SameSite=None drop the cookie; the twin
   // without the attribute reaches them.
   if (cookie.sameSite() == Cookie::SameSite::None)
   {
      // Works on a copy, so the caller's cookie keeps its name. Request::cookieValue looks for
      // this "-legacy" name when the plain one has no value.
      Cookie legacy(cookie);
      legacy.setName(cookie.name() + "-legacy");
      legacy.setSameSite(Cookie::SameSite::Undefined);
      addHeader(kSetCookie, legacy.cookieHeaderValue());
   }
}

void Response::clearCookies()
{
   Headers& all = mutableHeaders();
   all.erase(std::remove_if(all.begin(), all.end(),
                            [](const Header& header) { return header.name == kSetCookie; }),
             all.end());
}

Headers Response::getCookies(const std::vector<std::string>& names) const
{
   Headers cookies;
   for (const Header& header : headers())
   {
      if (header.name != kSetCookie)
         continue;
      if (names.empty())
         cookies.push_back(header);
      // Names are compared with the start of the header value, so "sid" selects "sid=1" and its
      // twin "sid-legacy=1" alike. An empty list of names selects every cookie.
      for (const std::string& name : names)
         if (boost::algorithm::starts_with(header.value, name))
            cookies.push_back(header);
   }
   return cookies;
}

void Response::setBodyUnencoded(const std::string& content)
{
   // Bypasses setBody, which would compress the content if the encoding said gzip. The header has
   // to go, or the client would try to unpack plain bytes.
   removeHeader("Content-Encoding");
   body_ = content;
   setContentLength(content.size());
}

void Response::setError(int statusCode, const std::string& message)
{
   setStatusCode(statusCode);
   removeCachingHeaders();
   setContentType("text/html");
   // The message can hold text from the request, such as the target in a not-found answer, so it
   // is escaped before it becomes HTML.
   setBodyUnencoded(string_utils::htmlEscape(message, false));
}

void Response::setError(const Error& error)
{
   setError(status::InternalServerError, error.getMessage());
}

void Response::setNotFoundError(const std::string& uri)
{
   setError(status::NotFound, uri + " not found");
}

void Response::setNotFoundError(const Request& request)
{
   // A handler receives this response and has to fill in the whole answer, status included; the
   // built-in page is used only when none is set.
   if (notFoundHandler_)
      notFoundHandler_(request, this);
   else
      setNotFoundError(request.uri());
}

void Response::setNotFoundHandler(const NotFoundHandler& handler)
{
   notFoundHandler_ = handler;
}

void Response::setMovedPermanently(const Request& request, const std::string& location)
{
   setMoved(301, request, location);
}

void Response::setMovedTemporarily(const Request& request, const std::string& location)
{
   setMoved(302, request, location);
}

void Response::setMoved(int statusCode, const Request& request, const std::string& location)
{
   // A line break would end the "Location" header and start another.
   const std::string cut = location.substr(0, location.find_first_of("\r\n"));

   // A location without a protocol is placed under the root path: with root "/app", "home" becomes
   // "/app/home". One that has a protocol is kept as it is.
   const std::string target = URL(cut).protocol().empty() ? request.rootPath() + "/" + cut : cut;
   // Passing false makes baseUri give the internal address at the root instead of an empty string,
   // so there is always a base to complete against.
   const std::string completed = URL::complete(request.baseUri(false), target);

   // The completed address also serves as the page's text, escaped there but written as it is into
   // the header.
   setError(statusCode, completed);
   setHeader("Location", completed);
}

} // namespace http
} // namespace core
} // namespace tavrind
