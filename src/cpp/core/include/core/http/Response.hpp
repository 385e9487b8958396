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

#include <iosfwd>
#include <string>

#include <core/http/Message.hpp>

namespace tavrind {
namespace core {
namespace http {

class ResponseParser;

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
   void setStatusMessage(const std::string& message) { statusMessage_ = message; }

protected:
   void appendFirstLineBuffers(ConstBuffers& buffers) override;
   void resetMembers() override;

private:
   friend class ResponseParser;
   friend std::ostream& operator<<(std::ostream& os, const Response& response);

   // What statusMessage would answer, without storing the table's text.
   std::string reasonPhrase() const;

   int statusCode_;
   std::string statusMessage_;

   // Kept alive for the buffer that points into it.
   std::string statusCodeText_;
};

std::ostream& operator<<(std::ostream& os, const Response& response);

} // namespace http
} // namespace core
} // namespace tavrind

#endif
