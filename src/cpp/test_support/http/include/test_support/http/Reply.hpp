/*
 * Reply.hpp
 *
 * What a test server writes back: a script of byte steps, each written after
 * its own delay, and how the connection ends afterwards. Builders cover the
 * usual shapes (a body with Content-Length, a chunked body, a body that runs
 * to the end of the stream); the raw steps let a test split chunk framing
 * across writes, cut a body short or send broken framing on purpose.
 *
 * Plain values: build on any thread, hand a copy to a server.
 */
#ifndef TEST_SUPPORT_HTTP_REPLY_HPP
#define TEST_SUPPORT_HTTP_REPLY_HPP

#include <chrono>
#include <string>
#include <vector>

namespace tavrind {
namespace test {
namespace http {

struct Header
{
   std::string name;
   std::string value;
};
using Headers = std::vector<Header>;

// How a connection ends once its reply script has been written.
enum class Ending
{
   // Orderly: TLS close_notify (over TLS), then the write side is shut down
   // and the server reads until the peer closes (bounded by a few seconds).
   Close,
   // The TCP connection is closed with no TLS close_notify first; over plain
   // TCP this is the same as Close.
   CloseWithoutNotify,
   // The connection is reset (RST) instead of closed.
   Reset,
   // Nothing more is written; the connection stays open and further requests
   // on it are answered in turn.
   KeepOpen
};

// "OK", "Not Found", ...; "Status" for a code it does not know.
std::string reasonPhrase(int status);

// "HTTP/1.1 <status> <reason>\r\n", the headers, and the blank line.
std::string head(int status, const Headers& headers = {});

// One chunk of the chunked coding: the hexadecimal size, CRLF, the data, CRLF.
std::string chunk(const std::string& data);

// The last chunk and the empty trailer: "0\r\n\r\n".
std::string lastChunk();

struct Reply
{
   struct Step
   {
      std::chrono::milliseconds delay{0};
      std::string bytes;
   };

   std::vector<Step> steps;
   Ending ending = Ending::Close;

   // A whole reply with "Content-Length" set to the body's size.
   static Reply withBody(int status, const std::string& body, Headers headers = {});

   // A JSON body ("Content-Type: application/json").
   static Reply json(int status, const std::string& body);

   // Only the head, with "Transfer-Encoding: chunked" added; add chunks with
   // chunk() and finish with last().
   static Reply chunked(int status, Headers headers = {});

   // Only the head as given (no Content-Length): the body that write() adds
   // runs to the end of the stream.
   static Reply headOnly(int status, Headers headers = {});

   // Bytes written exactly as given, nothing added.
   static Reply raw(const std::string& bytes);

   // Appends a step: wait `delay`, then write the bytes (none for a pause).
   Reply& write(const std::string& bytes, std::chrono::milliseconds delay = {});

   // Appends one chunk of the chunked coding as one write.
   Reply& chunk(const std::string& data, std::chrono::milliseconds delay = {});

   // Appends the last chunk.
   Reply& last(std::chrono::milliseconds delay = {});

   // Sets how the connection ends.
   Reply& end(Ending how);

   // Every byte of the script, joined.
   std::string bytes() const;
};

} // namespace http
} // namespace test
} // namespace tavrind

#endif
