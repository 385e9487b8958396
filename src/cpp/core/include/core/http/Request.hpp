/*
 * Request.hpp
 *
 * An HTTP/1.1 request: a message with a method and a request target (the
 * path, optionally followed by "?" and a query string, exactly as on the
 * first line). The client fills one per exchange and writes it through the
 * message's buffers.
 *
 * A request is used by one thread at a time; debugPrintUri alone takes a
 * lock, one mutex shared by every request.
 */
#ifndef CORE_HTTP_REQUEST_HPP
#define CORE_HTTP_REQUEST_HPP

#include <iosfwd>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <shared_core/Error.hpp>

#include <core/http/Message.hpp>
#include <core/http/Multipart.hpp>
#include <core/http/Util.hpp>

namespace tavrind {
namespace core {
namespace http {

class Request : public Message
{
public:
   Request();
   ~Request() override;

   const std::string& method() const { return method_; }
   void setMethod(const std::string& method) { method_ = method; }

   const std::string& uri() const { return uri_; }
   void setUri(const std::string& uri) { uri_ = uri; }

   // Whether the request may go on the wire as it is: its target holds no
   // control character and no space, and no header name or value a control
   // character other than a tab in a value, so that no text taken from a
   // peer can end a line early and add a header or a request of its own.
   // Otherwise system error EINVAL whose "description" names the method, the
   // part and the fault (a header value itself is never quoted: it may be a
   // credential).
   Error checkWritable() const;

   // Sets the body and "Content-Length" to its length in bytes.
   void setBody(const std::string& body);

   // The uri up to its first "?" (the whole uri without one).
   std::string path() const;

   // The text after the first "?"; "" without one.
   std::string queryString() const;

   // Writes label, ": ", the uri and a line end to standard error; never
   // fails towards the caller.
   void debugPrintUri(const std::string& label) const;

   // The reading side, which a server uses. Query, form (with the uploaded
   // files) and cookies are parsed on first use and cached, so even these
   // reads change the object.

   const Fields& queryParams() const;
   std::string queryParamValue(const std::string& name) const;

   // Read from a body of type "application/x-www-form-urlencoded" (exactly)
   // or "multipart/form-data"; empty for any other type.
   const Fields& formFields() const;
   std::string formFieldValue(const std::string& name) const;

   // The file uploaded under the field name; a file with empty texts when none.
   const File& uploadedFile(const std::string& name) const;

   // The cookie from the "Cookie" headers, or its "-legacy" twin when it is
   // absent or empty.
   std::string cookieValue(const std::string& name) const;

   // Appends the cookie and rewrites "Cookie" with every cookie added. A name
   // or value holding a control character, ";" or "," is refused (logged).
   void addCookie(const std::string& name, const std::string& value);

   // The value of the first field of the header's value ("a=b; c=d" gives b).
   std::string headerFieldValue(const std::string& headerName) const;

   // The text occurs anywhere in "Accept".
   bool acceptsContentType(const std::string& contentType) const;

   // The encoding is one of the tokens of "Accept-Encoding", exactly.
   bool acceptsEncoding(const std::string& encoding) const;

   // "If-Modified-Since" as a time; not-a-date-time when absent or unreadable.
   boost::posix_time::ptime ifModifiedSince() const;

   // "X-Tavrind-Root-Path" beginning with "/" and without a final "/" ("/"
   // when absent).
   std::string rootPath() const;

   // The request's address as the browser sees it: "X-Tavrind-Request" when
   // set, else built from the root and virtual paths, the uri and the host and
   // protocol that "Forwarded", the "X-Forwarded-" headers or "Host" give, in
   // that order of precedence.
   std::string absoluteUri() const;
   bool isSecure() const;

   // The protocol of absoluteUri with "Host" and the uri.
   std::string internalUri() const;

   // absoluteUri below a root path; at the root "" when emptyAtRoot, else
   // internalUri.
   std::string baseUri(bool emptyAtRoot) const;

protected:
   void appendFirstLineBuffers(ConstBuffers& buffers) override;
   void resetMembers() override;

private:
   void ensureFormParsed() const;
   void resetReadingState();

   std::string method_;
   std::string uri_;

   mutable bool cookiesParsed_ = false;
   mutable Fields cookies_;
   mutable bool formParsed_ = false;
   mutable Fields formFields_;
   mutable Files files_;
   File emptyFile_;
   mutable bool queryParsed_ = false;
   mutable Fields queryParams_;
};

std::ostream& operator<<(std::ostream& os, const Request& request);

} // namespace http
} // namespace core
} // namespace tavrind

#endif
