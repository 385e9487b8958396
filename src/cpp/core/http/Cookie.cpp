/*
 * Builds the text of a cookie header from a name, a value and optional attributes. The constructor
 * leaves the expiry unset, and cookieHeaderValue leaves out whatever attribute is unset or empty.
 * Separately, hasSafeText reports whether the texts are free of control characters and of the
 * characters forbidden to each.
 */
#include <core/http/Cookie.hpp>

#include <cstring>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/Logger.hpp>

#include <core/http/Request.hpp>
#include <core/http/URL.hpp>

namespace tavrind {
namespace core {
namespace http {

namespace {

// Indexed by the weekday number, which counts from 0 for Sunday.
const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Numbers without leading zeros: the form user agents have always accepted
// from this server, so it stays.
std::string expiresText(const boost::posix_time::ptime& time)
{
   // No time zone is converted, so the time must already be UTC. 2024-03-05 07:08:09 gives "Tue, 5
   // Mar 2024 7:8:9 GMT"; months count from 1, hence the - 1 in the look-up.
   const boost::gregorian::date date = time.date();
   const boost::posix_time::time_duration clock = time.time_of_day();
   std::ostringstream out;
   out << kWeekdays[date.day_of_week().as_number()] << ", " << date.day().as_number() << " "
       << kMonths[date.month().as_number() - 1] << " " << date.year() << " " << clock.hours() << ":"
       << clock.minutes() << ":" << clock.seconds() << " GMT";
   return out.str();
}

// Each text brings its own "; ", so the caller can append the result as it is. Undefined adds
// nothing and leaves the choice to the user agent.
const char* sameSiteAttribute(Cookie::SameSite sameSite)
{
   switch (sameSite)
   {
      case Cookie::SameSite::None:
         return "; SameSite=None";
      case Cookie::SameSite::Lax:
         return "; SameSite=Lax";
      case Cookie::SameSite::Strict:
         return "; SameSite=Strict";
      case Cookie::SameSite::Undefined:
         break;
   }
   return "";
}

} // anonymous namespace

bool isSafeCookieText(const std::string& text, const char* forbidden)
{
   for (char c : text)
   {
      // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20
      // without the cast. That first test also catches a NUL, which strchr would otherwise find as
      // the terminator of the forbidden set.
      const unsigned char byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F || std::strchr(forbidden, c) != nullptr)
         return false;
   }
   return true;
}

Cookie::Cookie(const Request& request, const std::string& name, const std::string& value,
               const std::string& path, SameSite sameSite, bool httpOnly, bool secure)
   : name_(name), value_(value), path_(path), expires_(boost::posix_time::not_a_date_time),
     sameSite_(sameSite), httpOnly_(httpOnly), secure_(secure)
{
   // Without a path the user agent scopes the cookie to the request's
   // directory, which is rarely what a page below the root means.
   if (path_.empty() && URL::complete(request.uri(), std::string()) != "/")
      log::logWarningMessage("Implicit path used with non-root URL (" + request.uri() + ")",
                             ERROR_LOCATION);
}

bool Cookie::hasSafeText() const
{
   // Name and value are held to the default forbidden set, path and domain to one passed here.
   return isSafeCookieText(name_) && isSafeCookieText(value_) && isSafeCookieText(path_, "") &&
          isSafeCookieText(domain_, "");
}

// Name "id", value "7", path "/", HttpOnly, Lax and secure, with no expiry or domain, give "id=7;
// path=/; HttpOnly; SameSite=Lax; secure".
std::string Cookie::cookieHeaderValue() const
{
   std::string header = name_ + "=" + value_;
   // Without an expiry the user agent keeps the cookie for its session only.
   if (!expires_.is_not_a_date_time())
      header += "; expires=" + expiresText(expires_);
   if (!path_.empty())
      header += "; path=" + path_;
   if (!domain_.empty())
      header += "; domain=" + domain_;
   if (httpOnly_)
      header += "; HttpOnly";
   header += sameSiteAttribute(sameSite_);
   if (secure_)
      header += "; secure";
   return header;
}

} // namespace http
} // namespace core
} // namespace tavrind
