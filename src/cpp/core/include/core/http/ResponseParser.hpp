/*
 * ResponseParser.hpp
 *
 * Fills a response from the bytes that the client has read into its stream
 * buffer: the status line, the header block and the body. Each function
 * consumes what it uses and leaves later bytes in the buffer for the next
 * step. Stateless; the caller owns both the buffer and the response.
 */
#ifndef CORE_HTTP_RESPONSE_PARSER_HPP
#define CORE_HTTP_RESPONSE_PARSER_HPP

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/streambuf.hpp>

#include <shared_core/Error.hpp>

namespace tavrind {
namespace core {
namespace http {

class Response;

class ResponseParser
{
public:
   // Consumes the status line through its line feed and stores the code, the
   // reason phrase and the version. An unreadable line gives system error 71;
   // a version text that is not 8 characters long beginning with "HTTP/"
   // gives 71 with the description "Bad http version: " and the text. A
   // version character that is no digit throws.
   static Error parseStatusLine(boost::asio::streambuf& buffer, Response* pResponse);

   // Consumes the header block, the buffer's first blockSize bytes through
   // its empty line, and appends its headers to the response in order. Bytes
   // after it stay in the buffer.
   static void readHeaders(boost::asio::streambuf& buffer, std::size_t blockSize,
                           Response* pResponse);

   // How a body is framed: by the chunked coding, by its length, or by the
   // end of the stream.
   enum class BodyFraming
   {
      Chunked,
      Length,
      ToEnd
   };

   // The framing the response's headers give its body, as HTTP/1.1 has it:
   // a "Transfer-Encoding" (every such header, the codings compared without
   // letter case) whose last coding is "chunked" frames the body; any other
   // list of codings runs to the end of the stream; either way a
   // "Content-Length" is set aside. Without "Transfer-Encoding", a
   // Content-Length as readContentLength reads it gives the length in
   // *pLength; without one the body runs to the end.
   static BodyFraming readBodyFraming(const Response& response, std::uint64_t* pLength);

   // The value of the response's "Content-Length" when it is a decimal
   // number of at most 19 digits; false when there is none or it is not one.
   static bool readContentLength(const Response& response, std::uint64_t* pLength);

   // Moves every byte the buffer holds to the end of the response's body.
   static void appendToBody(boost::asio::streambuf& buffer, Response* pResponse);

   // Appends decoded body data (the chunks of a chunked body).
   static void appendToBody(const std::string& data, Response* pResponse);

   // Room for a body of the announced length (within the caller's limit),
   // so that it is read into one block instead of one grown again and again.
   static void reserveBody(std::size_t length, Response* pResponse);
};

} // namespace http
} // namespace core
} // namespace tavrind

#endif
