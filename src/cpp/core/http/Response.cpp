/*
 * Holds the status of an HTTP response and turns it into the first line, either as buffers to send
 * or as text in a stream. The reason phrase is looked up from the status code only when no message
 * has been set, so a message taken from a server is kept as it came. Sending relies on member
 * strings, which must outlive the buffers that refer to them.
 */
#include <core/http/Response.hpp>

#include <ostream>

#include <shared_core/SafeConvert.hpp>

#include <core/http/Status.hpp>
namespace tavrind {
namespace core {
namespace http {

namespace {

const char* standardReasonPhrase(int statusCode)
{
   switch (statusCode)
   {
      case status::SwitchingProtocols:
         return "SwitchingProtocols";
      case status::Ok:
         return "OK";
      case status::Created:
         return "Created";
      case status::PartialContent:
         return "Partial Content";
      case status::MovedPermanently:
         return "Moved Permanently";
      case status::MovedTemporarily:
         return "Moved Temporarily";
      case status::SeeOther:
         return "See Other";
      case status::NotModified:
         return "Not Modified";
      case status::TooManyRedirects:
         return "Too Many Redirects";
      case status::BadRequest:
         return "Bad Request";
      case status::Unauthorized:
         return "Unauthorized";
      case status::Forbidden:
         return "Forbidden";
      case status::NotFound:
         return "Not Found";
      case status::MethodNotAllowed:
         return "Method Not Allowed";
      case status::RangeNotSatisfiable:
         return "Range Not Satisfyable";
      case status::InternalServerError:
         return "Internal Server Error";
      case status::NotImplemented:
         return "Not Implemented";
      case status::BadGateway:
         return "Bad Gateway";
      case status::ServiceUnavailable:
         return "Service Unavailable";
      case status::GatewayTimeout:
         return "Gateway Timeout";
      default:
         // A code outside the table has an empty phrase, so its first line ends after the space
         // that follows the code.
         return "";
   }
}

} // anonymous namespace

Response::Response() : statusCode_(200) {}

Response::~Response() = default;

// Fills the member on first use and returns a reference to it. From then on the stored text is
// used, whatever the code, until statusMessage_ is replaced or cleared.
const std::string& Response::statusMessage()
{
   if (statusMessage_.empty())
      statusMessage_ = standardReasonPhrase(statusCode_);
   return statusMessage_;
}

std::string Response::statusMessage() const
{
   return statusMessage_.empty() ? std::string(standardReasonPhrase(statusCode_)) : statusMessage_;
}

void Response::appendFirstLineBuffers(ConstBuffers& buffers)
{
   // The number is written into a member, since a buffer over a local string would dangle once
   // this method returns. For the same reason the phrase comes from the non-const statusMessage,
   // whose result is a member and not a temporary.
   statusCodeText_ = safe_convert::numberToString(statusCode_);
   appendHttpVersionBuffer(buffers);
   appendSpaceBuffer(buffers);
   buffers.push_back(boost::asio::buffer(statusCodeText_));
   appendSpaceBuffer(buffers);
   buffers.push_back(boost::asio::buffer(statusMessage()));
}

void Response::resetMembers()
{
   // An empty message makes the next lookup follow the code again. The not-found handler is not
   // cleared here.
   statusCode_ = 200;
   statusMessage_.clear();
   statusCodeText_.clear();
}

std::ostream& operator<<(std::ostream& os, const Response& response)
{
   os << "HTTP/" << response.httpVersionMajor() << "." << response.httpVersionMinor() << " "
      << response.statusCode() << " " << response.statusMessage() << std::endl;
   return os << static_cast<const Message&>(response);
}

} // namespace http
} // namespace core
} // namespace tavrind
