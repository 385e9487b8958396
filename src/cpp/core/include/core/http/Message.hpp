/*
 * Message.hpp
 *
 * The abstract base of HTTP requests and responses: body, HTTP version and
 * ordered headers, the header editing functions, and the rendering of the
 * whole message as a list of buffers for one gathered write. The buffers point
 * into the message's own texts and static separators, so the message must stay
 * alive and unchanged until the write that uses them has completed.
 *
 * A message is used by one thread at a time and cannot be copied.
 */
#ifndef CORE_HTTP_MESSAGE_HPP
#define CORE_HTTP_MESSAGE_HPP

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include <core/http/Header.hpp>

namespace tavrind {
namespace core {
namespace http {

using ConstBuffers = std::vector<boost::asio::const_buffer>;

class Message
{
public:
   Message();
   virtual ~Message();

   Message(const Message&) = delete;
   Message& operator=(const Message&) = delete;

   int httpVersionMajor() const { return httpVersionMajor_; }
   int httpVersionMinor() const { return httpVersionMinor_; }
   void setHttpVersion(int major, int minor);

   // Version 1.1, no headers, empty body, then the subclass's own fields.
   void reset();

   const Headers& headers() const { return headers_; }
   const std::string& body() const { return body_; }

   std::string headerValue(const std::string& name) const;
   bool containsHeader(const std::string& name) const;

   std::string contentType() const;

   // "Content-Length" as an unsigned number; 0 when absent, empty or not a
   // number.
   std::uint64_t contentLength() const;

   // Appends, also when a header of the name is present already.
   void addHeader(const Header& header);
   void addHeader(const std::string& name, const std::string& value);
   void addHeaders(const Headers& headers);

   // The first header of the name takes the given name (its letter case
   // included) and value in place; without one the header is appended.
   void setHeader(const std::string& name, const std::string& value);
   void setHeader(const Header& header);
   void setHeader(const std::string& name, int value);
   void setHeader(const std::string& name, std::uint64_t value);

   // setHeader with the line parsed by parseHeader; nothing when it is no
   // header line.
   void setHeaderLine(const std::string& line);

   // Every header of the name takes the name and value; nothing is appended.
   void replaceHeader(const std::string& name, const std::string& value);

   void removeHeader(const std::string& name);

   void setContentType(const std::string& value);
   void setContentLength(std::uint64_t length);

   // The first line and the header block. Headers named exactly like the
   // override (same letter case) are left out and the override, when its name
   // is not empty, is written after the others: a writer can force one header
   // onto the wire without changing the message.
   ConstBuffers headerBuffers(const Header& overrideHeader = Header());

   // headerBuffers followed by the body.
   ConstBuffers toBuffers(const Header& overrideHeader = Header());

protected:
   // The first line without its line end.
   virtual void appendFirstLineBuffers(ConstBuffers& buffers) = 0;
   virtual void resetMembers() = 0;

   void appendHeaderBuffers(const Header& header, ConstBuffers& buffers) const;
   static void appendSpaceBuffer(ConstBuffers& buffers);
   void appendHttpVersionBuffer(ConstBuffers& buffers);

   // For subclasses whose header rules differ from the name look-ups above
   // (the response's cookies compare names exactly).
   Headers& mutableHeaders() { return headers_; }

   std::string body_;

private:
   int httpVersionMajor_;
   int httpVersionMinor_;
   Headers headers_;

   // Copies kept alive for the buffers that point into them.
   Header overrideHeader_;
   std::string httpVersion_;
};

// The headers, an empty line, then the body and a line end; each line end
// flushes. Requests and responses write their first line before it.
std::ostream& operator<<(std::ostream& os, const Message& message);

} // namespace http
} // namespace core
} // namespace tavrind

#endif
