/*
 * Stores the version, headers and body of an HTTP message and lays them out for sending. Headers
 * keep their order and may repeat, and the various setters differ in how they treat an existing
 * name. headerBuffers and toBuffers return buffers that point into the message instead of copying
 * it, so the message must stay alive and unchanged until the write that uses them is done.
 */
#include <core/http/Message.hpp>

#include <algorithm>
#include <ostream>

#include <shared_core/SafeConvert.hpp>

namespace tavrind {
namespace core {
namespace http {

namespace {

const char kHeaderSeparator[] = ": ";
const char kLineEnd[] = "\r\n";
const char kSpace[] = " ";

// The text must outlive the write, as the constants above do. The length is passed because a
// buffer made from the whole array would also send its terminating NUL.
void appendStatic(const char* text, std::size_t length, ConstBuffers& buffers)
{
   buffers.push_back(boost::asio::buffer(text, length));
}

} // anonymous namespace

Message::Message() : httpVersionMajor_(1), httpVersionMinor_(1) {}

Message::~Message() = default;

void Message::setHttpVersion(int major, int minor)
{
   httpVersionMajor_ = major;
   httpVersionMinor_ = minor;
}

// Makes the object ready for another message. overrideHeader_ needs no clearing, as headerBuffers
// assigns it on each call.
void Message::reset()
{
   setHttpVersion(1, 1);
   httpVersion_.clear();
   headers_.clear();
   body_.clear();
   resetMembers();
}

std::string Message::headerValue(const std::string& name) const
{
   return http::headerValue(headers_, name);
}

bool Message::containsHeader(const std::string& name) const
{
   return http::containsHeader(headers_, name);
}

std::string Message::contentType() const
{
   return headerValue("Content-Type");
}

// A missing header gives 0, the same as a length that really is zero.
std::uint64_t Message::contentLength() const
{
   return safe_convert::stringTo<std::uint64_t>(headerValue("Content-Length"), 0);
}

void Message::addHeader(const Header& header)
{
   headers_.push_back(header);
}

// Appends without looking for the name, which headers that may repeat, such as Set-Cookie, depend
// on.
void Message::addHeader(const std::string& name, const std::string& value)
{
   headers_.emplace_back(name, value);
}

void Message::addHeaders(const Headers& headers)
{
   headers_.insert(headers_.end(), headers.begin(), headers.end());
}

// Changes the first match in place, including the spelling of its name, or appends if there is
// none. Further headers of that name stay: of two "X" headers only the first gets the new value.
void Message::setHeader(const std::string& name, const std::string& value)
{
   Headers::iterator it = std::find_if(headers_.begin(), headers_.end(), HeaderNamePredicate(name));
   if (it != headers_.end())
   {
      it->name = name;
      it->value = value;
   }
   else
   {
      addHeader(name, value);
   }
}

void Message::setHeader(const Header& header)
{
   setHeader(header.name, header.value);
}

void Message::setHeader(const std::string& name, int value)
{
   setHeader(name, safe_convert::numberToString(value));
}

void Message::setHeader(const std::string& name, std::uint64_t value)
{
   setHeader(name, safe_convert::numberToString(value));
}

// A line that parseHeader refuses changes nothing and is not reported.
void Message::setHeaderLine(const std::string& line)
{
   Header header;
   if (parseHeader(line, &header))
      setHeader(header);
}

// Unlike setHeader, this changes every match and adds nothing when there is none.
void Message::replaceHeader(const std::string& name, const std::string& value)
{
   HeaderNamePredicate matches(name);
   for (Header& header : headers_)
   {
      if (matches(header))
      {
         header.name = name;
         header.value = value;
      }
   }
}

void Message::removeHeader(const std::string& name)
{
   headers_.erase(std::remove_if(headers_.begin(), headers_.end(), HeaderNamePredicate(name)),
                  headers_.end());
}

void Message::setContentType(const std::string& value)
{
   setHeader("Content-Type", value);
}

void Message::setContentLength(std::uint64_t length)
{
   setHeader("Content-Length", length);
}

// The override takes the place of stored headers of the same name and is sent last; the stored
// list is not changed. An override with an empty name means none.
ConstBuffers Message::headerBuffers(const Header& overrideHeader)
{
   ConstBuffers buffers;
   // Four buffers for each header: name, separator, value and line end. The 16 leave room for the
   // first line, the override, the line ends and the body, so three headers reserve 28.
   buffers.reserve(4 * headers_.size() + 16);

   appendFirstLineBuffers(buffers);
   appendStatic(kLineEnd, 2, buffers);

   // Copied into a member because the buffers point at it after this call returns, when the
   // caller's header may be gone. A second call overwrites it, so buffers from an earlier call
   // must no longer be in use.
   overrideHeader_ = overrideHeader;
   for (const Header& header : headers_)
   {
      if (header.name != overrideHeader_.name)
         appendHeaderBuffers(header, buffers);
   }
   if (!overrideHeader_.name.empty())
      appendHeaderBuffers(overrideHeader_, buffers);

   // The empty line that ends the headers, needed even when no body follows.
   appendStatic(kLineEnd, 2, buffers);
   return buffers;
}

ConstBuffers Message::toBuffers(const Header& overrideHeader)
{
   ConstBuffers buffers = headerBuffers(overrideHeader);
   buffers.push_back(boost::asio::buffer(body_));
   return buffers;
}

void Message::appendHeaderBuffers(const Header& header, ConstBuffers& buffers) const
{
   buffers.push_back(boost::asio::buffer(header.name));
   appendStatic(kHeaderSeparator, 2, buffers);
   buffers.push_back(boost::asio::buffer(header.value));
   appendStatic(kLineEnd, 2, buffers);
}

void Message::appendSpaceBuffer(ConstBuffers& buffers)
{
   appendStatic(kSpace, 1, buffers);
}

void Message::appendHttpVersionBuffer(ConstBuffers& buffers)
{
   // Kept in a member for the same reason as the override: a local string would be gone before the
   // write.
   httpVersion_ = "HTTP/" + safe_convert::numberToString(httpVersionMajor_) + "." +
                  safe_convert::numberToString(httpVersionMinor_);
   buffers.push_back(boost::asio::buffer(httpVersion_));
}

// Meant for reading, not for the wire: the first line is left out and lines end with std::endl
// instead of CRLF.
std::ostream& operator<<(std::ostream& os, const Message& message)
{
   for (const Header& header : message.headers())
      os << header.name << ": " << header.value << std::endl;
   os << std::endl;
   os << message.body() << std::endl;
   return os;
}

} // namespace http
} // namespace core
} // namespace tavrind
