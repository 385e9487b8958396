#include <core/http/ResponseParser.hpp>

#include <cerrno>
#include <istream>
#include <sstream>

#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>

#include <core/http/Response.hpp>

namespace tavrind {
namespace core {
namespace http {

Error ResponseParser::parseStatusLine(boost::asio::streambuf& buffer, Response* pResponse)
{
   std::istream bufferStream(&buffer);
   std::string line;
   std::getline(bufferStream, line);

   std::istringstream lineStream(line);
   std::string version;
   int statusCode = 0;
   lineStream >> version >> statusCode;
   if (!lineStream)
      return systemError(EPROTO, ERROR_LOCATION);
   pResponse->setStatusCode(statusCode);

   std::string message;
   std::getline(lineStream, message);
   pResponse->setStatusMessage(boost::algorithm::trim_copy(message));

   if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0)
      return systemError(EPROTO, "Bad http version: " + version, ERROR_LOCATION);

   pResponse->setHttpVersion(boost::lexical_cast<int>(version[5]),
                             boost::lexical_cast<int>(version[7]));
   return Success();
}

void ResponseParser::readHeaders(boost::asio::streambuf& buffer, Response* pResponse)
{
   std::istream bufferStream(&buffer);

   // A block without any header is the empty line alone; parseHeaders would
   // skip it and read on into the body.
   const char* data = static_cast<const char*>(buffer.data().data());
   if (buffer.size() >= 2 && data[0] == '\r' && data[1] == '\n')
   {
      buffer.consume(2);
      return;
   }

   Headers headers;
   parseHeaders(bufferStream, &headers);
   pResponse->addHeaders(headers);
}

void ResponseParser::appendToBody(boost::asio::streambuf& buffer, Response* pResponse)
{
   if (buffer.size() == 0)
      return;
   const char* data = static_cast<const char*>(buffer.data().data());
   pResponse->body_.append(data, buffer.size());
   buffer.consume(buffer.size());
}

void ResponseParser::appendToBody(const std::string& data, Response* pResponse)
{
   pResponse->body_.append(data);
}

} // namespace http
} // namespace core
} // namespace tavrind
