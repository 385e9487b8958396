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

#include <core/http/Message.hpp>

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

   // Sets the body and "Content-Length" to its length in bytes.
   void setBody(const std::string& body);

   // The uri up to its first "?" (the whole uri without one).
   std::string path() const;

   // The text after the first "?"; "" without one.
   std::string queryString() const;

   // Writes label, ": ", the uri and a line end to standard error; never
   // fails towards the caller.
   void debugPrintUri(const std::string& label) const;

protected:
   void appendFirstLineBuffers(ConstBuffers& buffers) override;
   void resetMembers() override;

private:
   std::string method_;
   std::string uri_;
};

std::ostream& operator<<(std::ostream& os, const Request& request);

} // namespace http
} // namespace core
} // namespace tavrind

#endif
