#include <core/http/Response.hpp>

#include <ostream>

#include <shared_core/SafeConvert.hpp>

namespace tavrind {
namespace core {
namespace http {

namespace {

const char* standardReasonPhrase(int statusCode)
{
   switch (statusCode)
   {
      case 101:
         return "SwitchingProtocols";
      case 200:
         return "OK";
      case 201:
         return "Created";
      case 206:
         return "Partial Content";
      case 301:
         return "Moved Permanently";
      case 302:
         return "Moved Temporarily";
      case 303:
         return "See Other";
      case 304:
         return "Not Modified";
      case 310:
         return "Too Many Redirects";
      case 400:
         return "Bad Request";
      case 401:
         return "Unauthorized";
      case 403:
         return "Forbidden";
      case 404:
         return "Not Found";
      case 405:
         return "Method Not Allowed";
      case 416:
         return "Range Not Satisfyable";
      case 500:
         return "Internal Server Error";
      case 501:
         return "Not Implemented";
      case 502:
         return "Bad Gateway";
      case 503:
         return "Service Unavailable";
      case 504:
         return "Gateway Timeout";
      default:
         return "";
   }
}

} // anonymous namespace

Response::Response() : statusCode_(200) {}

Response::~Response() = default;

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
   statusCodeText_ = safe_convert::numberToString(statusCode_);
   appendHttpVersionBuffer(buffers);
   appendSpaceBuffer(buffers);
   buffers.push_back(boost::asio::buffer(statusCodeText_));
   appendSpaceBuffer(buffers);
   buffers.push_back(boost::asio::buffer(statusMessage()));
}

void Response::resetMembers()
{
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
