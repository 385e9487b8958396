/*
 * URL.hpp
 *
 * A URL text split by one pattern into protocol, host and path. The host
 * keeps a port after its colon and the path keeps the query and fragment;
 * hostName and port split the host part, reading an IPv6 address in
 * brackets ("[::1]:6443"). A text that does not match is no error: its parts
 * are empty and isValid answers false. The static functions complete a
 * reference against a base, clean a path and make one path relative to
 * another.
 *
 * A plain value without shared state: any thread may use any function.
 */
#ifndef CORE_HTTP_URL_HPP
#define CORE_HTTP_URL_HPP

#include <iosfwd>
#include <string>

namespace tavrind {
namespace core {
namespace http {

class URL
{
public:
   URL() = default;
   explicit URL(const std::string& text);

   const std::string& text() const { return text_; }
   const std::string& protocol() const { return protocol_; }
   const std::string& host() const { return host_; }
   const std::string& path() const { return path_; }

   // The host part without its port and without the brackets of an IPv6
   // address; an unbracketed text with several colons is all host.
   std::string hostName() const;
   // The port the host part names after the host; empty when it names none.
   std::string port() const;

   // The host part of a URL for the host and port: an IPv6 address goes in
   // brackets, and an empty port leaves the colon out.
   static std::string hostPart(const std::string& hostName, const std::string& port);

   // True when protocol and host are both non-empty: the text matched.
   bool isValid() const { return !protocol_.empty() && !host_.empty(); }

   // The target completed against the base. A target that is a URL itself is
   // returned unchanged; otherwise it is joined to the base's directory and
   // cleaned, and the base's protocol and host (when it is a URL) lead.
   static std::string complete(const std::string& base, const std::string& target);

   // The path with empty, "." and ".." directories resolved; the final
   // segment and everything from the first "?" (else "#") stay unchanged.
   static std::string normalizePath(const std::string& path);

   // The target path relative to the directory of the base path.
   static std::string makeRelative(const std::string& base, const std::string& target);

   // The text before the first "?" into *pPath and the text after it into
   // *pQuery (left alone when nothing follows the "?"). An empty url changes
   // neither.
   static void split(const std::string& url, std::string* pPath, std::string* pQuery);

private:
   std::string text_;
   std::string protocol_;
   std::string host_;
   std::string path_;
};

std::ostream& operator<<(std::ostream& os, const URL& url);

} // namespace http
} // namespace core
} // namespace tavrind

#endif
