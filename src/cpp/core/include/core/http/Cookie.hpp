/*
 * Cookie.hpp
 *
 * One cookie that a server sets, rendered as the value of a "Set-Cookie"
 * header. A plain value: copied freely (the response builds the "-legacy"
 * twin of a SameSite=None cookie from a copy) and used by one thread at a time.
 *
 * Names and values are written unquoted, so a cookie whose texts could end
 * the header or add attributes is not safe to write: hasSafeText tells, and
 * the response refuses such a cookie.
 */
#ifndef CORE_HTTP_COOKIE_HPP
#define CORE_HTTP_COOKIE_HPP

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace tavrind {
namespace core {
namespace http {

class Request;

class Cookie
{
public:
   enum class SameSite
   {
      Undefined = 0,
      None = 1,
      Lax = 2,
      Strict = 3
   };

   // An empty path leaves the path to the user agent; a warning is logged when
   // that default would not be the root (the request is below a directory).
   Cookie(const Request& request, const std::string& name, const std::string& value,
          const std::string& path, SameSite sameSite, bool httpOnly, bool secure);
   virtual ~Cookie() = default;

   Cookie(const Cookie&) = default;
   Cookie& operator=(const Cookie&) = default;

   const std::string& name() const { return name_; }
   void setName(const std::string& name) { name_ = name; }
   const std::string& value() const { return value_; }

   // Written only when not empty.
   void setDomain(const std::string& domain) { domain_ = domain; }

   // A finite UTC time; not-a-date-time writes no expiry.
   void setExpires(const boost::posix_time::ptime& expires) { expires_ = expires; }

   SameSite sameSite() const { return sameSite_; }
   void setSameSite(SameSite sameSite) { sameSite_ = sameSite; }
   void setHttpOnly() { httpOnly_ = true; }
   void setSecure() { secure_ = true; }

   // False when the name or the value holds a control character, ";" or ",",
   // or the path or the domain a control character.
   bool hasSafeText() const;

   // name=value, then the expiry, path, domain, HttpOnly, SameSite and secure
   // attributes that apply, each after "; ".
   std::string cookieHeaderValue() const;

private:
   std::string name_;
   std::string value_;
   std::string domain_;
   std::string path_;
   boost::posix_time::ptime expires_;
   SameSite sameSite_;
   bool httpOnly_;
   bool secure_;
};

// True when text holds no control character (below 0x20, or 0x7F) and none of
// the characters in forbidden.
bool isSafeCookieText(const std::string& text, const char* forbidden = ";,");

} // namespace http
} // namespace core
} // namespace tavrind

#endif
