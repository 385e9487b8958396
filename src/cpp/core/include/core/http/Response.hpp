/*
 * Response.hpp
 *
 * An HTTP/1.1 response: a message with a status code and a reason phrase.
 * The client fills one from the wire (status line, headers, then the body)
 * and hands it to its caller; an empty reason phrase is filled from the
 * standard table when it is asked for.
 *
 * A response is used by one thread at a time and cannot be copied.
 */
#ifndef CORE_HTTP_RESPONSE_HPP
#define CORE_HTTP_RESPONSE_HPP

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

#include <core/http/Message.hpp>
#include <core/http/StreamResponse.hpp>

namespace tavrind {
namespace core {
namespace http {

class Cookie;
class Request;
class ResponseParser;

// The output filter of the body setters: it leaves the body as it is.
struct NullOutputFilter
{};

class Response : public Message
{
public:
   Response();
   ~Response() override;

   int statusCode() const { return statusCode_; }
   void setStatusCode(int statusCode) { statusCode_ = statusCode; }

   // The stored phrase; when it is empty, first filled from the table of
   // standard phrases (a code outside the table leaves it empty).
   const std::string& statusMessage();

   // The same phrase from a response that cannot change (the one a handler
   // receives): the table's text is returned, not stored.
   std::string statusMessage() const;
   void setStatusMessage(const std::string& message) { statusMessage_ = message; }

   // The server side. Header sets:

   std::string contentEncoding() const;
   void setContentEncoding(const std::string& encoding);

   void setNoCacheHeaders();
   void removeCachingHeaders();

   // "Expires" a year ahead and "Cache-Control" public (or private) with that
   // max-age.
   void setCacheForeverHeaders(bool publicAccessible);
   void setCacheForeverHeaders();
   void setPrivateCacheForeverHeaders();

   // "Expires" now, and revalidation at every use.
   void setCacheWithRevalidationHeaders();

   // "none" (or empty), "same", "any" or the origins that may frame the page.
   void setFrameOptionHeaders(const std::string& options);

   void setBrowserCompatible(const Request& request);

   // Cookies. A SameSite=None cookie also goes out as a "-legacy" twin without
   // the attribute; a cookie whose texts are unsafe is refused (logged).
   void addCookie(const Cookie& cookie);

   // Removes the headers named exactly "Set-Cookie".
   void clearCookies();

   // The "Set-Cookie" headers whose values begin with one of the names (once
   // per matching name); all of them for an empty list.
   Headers getCookies(const std::vector<std::string>& names) const;

   // Error pages and redirects. The page is the HTML-escaped message alone,
   // with caching headers removed.
   void setBodyUnencoded(const std::string& content);
   void setError(int statusCode, const std::string& message);
   void setError(const Error& error);
   void setNotFoundError(const std::string& uri);

   // Hands over to the not-found handler when one is installed.
   void setNotFoundError(const Request& request);

   using NotFoundHandler = std::function<void(const Request&, Response*)>;
   void setNotFoundHandler(const NotFoundHandler& handler);

   // The location, cut at a line break and completed against the request's
   // base URI (a relative one below its root path), in "Location" and as an
   // escaped page.
   void setMovedPermanently(const Request& request, const std::string& location);
   void setMovedTemporarily(const Request& request, const std::string& location);

   // Bodies in memory. Each replaces the body, sets "Content-Length" and
   // compresses with gzip when "Content-Encoding" is gzip at the time of the
   // call; padding fills a body below 1024 bytes up with blanks. A failure
   // leaves the previous body.

   Error setBody(std::istream& is, const NullOutputFilter& filter, std::streamsize bufferSize,
                 bool padding);
   Error setBody(const std::string& content);
   Error setBody(const FilePath& file, const NullOutputFilter& filter, std::streamsize bufferSize,
                 bool padding);

   // An uncached HTML page, gzip when the request accepts it.
   void setDynamicHtml(const std::string& html, const Request& request);

   static std::string eTagForContent(const std::string& content);

   // The file with its entity tag; 304 when "If-None-Match" holds that tag.
   Error setCacheableBody(const FilePath& file, const Request& request);

   // The file with its type, gzip when accepted; a missing file is not found
   // and a failure a 500 page.
   void setFile(const FilePath& file, const Request& request, const NullOutputFilter& filter);

   // setFile with "Last-Modified"; 304 when "If-Modified-Since" equals it.
   void setCacheableFile(const FilePath& file, const Request& request,
                         const NullOutputFilter& filter);

   // The single byte range that "Range" asks for (206), or 416 with the
   // length when there is none that can be served.
   void setRangeableBody(const std::string& content, const std::string& contentType,
                         const Request& request);
   void setRangeableFile(const FilePath& file, const Request& request);

   // A streamed body: the file is read, and compressed when the request
   // accepts gzip or deflate, piece by piece of bufferSize bytes by whoever
   // writes the response. A file that cannot be opened gives a 500 page.
   void setStreamFile(const FilePath& file, const Request& request, std::int64_t bufferSize);

   // The body's source when it is streamed; null otherwise.
   std::shared_ptr<StreamResponse> streamResponse() const { return streamResponse_; }

protected:
   void appendFirstLineBuffers(ConstBuffers& buffers) override;
   void resetMembers() override;

private:
   friend class ResponseParser;

   void setMoved(int statusCode, const Request& request, const std::string& location);

   int statusCode_;
   std::string statusMessage_;

   // Kept alive for the buffer that points into it.
   std::string statusCodeText_;

   // Both survive a reset.
   NotFoundHandler notFoundHandler_;
   std::shared_ptr<StreamResponse> streamResponse_;
};

std::ostream& operator<<(std::ostream& os, const Response& response);

} // namespace http
} // namespace core
} // namespace tavrind

#endif
