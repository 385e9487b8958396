/*
 * Builds a Response from bytes received into a stream buffer. The steps follow the message: the
 * status line is taken first, then the header block, then the headers decide how the body is
 * delimited, and the body bytes are appended as they arrive. Each step that reads the buffer
 * consumes what it used, so the next one starts at the right byte. The parser keeps no state in
 * the code here; progress lives in the buffer and the response.
 */
#include <core/http/ResponseParser.hpp>

#include <cerrno>
#include <istream>
#include <sstream>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>

#include <core/StringUtils.hpp>
#include <core/http/Header.hpp>
#include <core/http/Response.hpp>

namespace tavrind {
namespace core {
namespace http {

Error ResponseParser::parseStatusLine(boost::asio::streambuf& buffer, Response* pResponse)
{
   std::istream bufferStream(&buffer);
   std::string line;
   // getline drops the '\n' but leaves the '\r', which the trimming of the message removes.
   // "HTTP/1.1 200\r" thus gives an empty message, and Response then supplies "OK" from the code.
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

   // Eight characters are required so that positions 5 and 7 exist: in "HTTP/1.1" they hold the
   // major and minor digits. The code and message are already stored when this fails.
   if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0)
      return systemError(EPROTO, "Bad http version: " + string_utils::quoteUntrustedText(version),
                         ERROR_LOCATION);

   pResponse->setHttpVersion(boost::lexical_cast<int>(version[5]),
                             boost::lexical_cast<int>(version[7]));
   return Success();
}

void ResponseParser::readHeaders(boost::asio::streambuf& buffer, std::size_t blockSize,
                                 Response* pResponse)
{
   // Only the block itself is parsed: the bytes after it are the body's.
   std::istringstream blockStream(
      std::string(static_cast<const char*>(buffer.data().data()), blockSize));
   // The block was copied above, so it can be released now. Doing this before the early return
   // also takes the lone empty line out of the buffer; the buffer must hold at least blockSize
   // bytes.
   buffer.consume(blockSize);

   // A block without any header is the empty line alone; parseHeaders would
   // skip it.
   if (blockSize == 2)
      return;

   Headers headers;
   parseHeaders(blockStream, &headers);
   pResponse->addHeaders(headers);
}

ResponseParser::BodyFraming ResponseParser::readBodyFraming(const Response& response,
                                                            std::uint64_t* pLength)
{
   // Transfer-Encoding wins over Content-Length whenever it is present, and *pLength is then left
   // unset. Callers may read the length only for BodyFraming::Length.
   const std::vector<std::string> values = headerValues(response.headers(), "Transfer-Encoding");
   if (values.empty())
      return readContentLength(response, pLength) ? BodyFraming::Length : BodyFraming::ToEnd;

   // The codings of every header line form one list, applied in order; an
   // empty element is no coding.
   std::string lastCoding;
   for (const std::string& value : values)
   {
      std::vector<std::string> codings;
      boost::algorithm::split(codings, value, boost::algorithm::is_any_of(","));
      for (const std::string& coding : codings)
      {
         const std::string trimmed =
            boost::algorithm::trim_copy_if(coding, boost::algorithm::is_any_of(" \t"));
         if (!trimmed.empty())
            lastCoding = trimmed;
      }
   }
   // Only a final "chunked" marks the end of the body: "gzip, chunked" is Chunked, while "chunked,
   // gzip" is read until the connection ends.
   return boost::algorithm::iequals(lastCoding, "chunked") ? BodyFraming::Chunked
                                                           : BodyFraming::ToEnd;
}

bool ResponseParser::readContentLength(const Response& response, std::uint64_t* pLength)
{
   if (!response.containsHeader("Content-Length"))
      return false;
   const std::string value = response.headerValue("Content-Length");
   // Nineteen digits are at most 9999999999999999999, below the 64-bit limit of
   // 18446744073709551615, so the conversion cannot overflow. Signs, spaces and lists such as "5,
   // 5" are refused.
   if (value.empty() || value.size() > 19 ||
       value.find_first_not_of("0123456789") != std::string::npos)
      return false;
   *pLength = std::stoull(value);
   return true;
}

void ResponseParser::appendToBody(boost::asio::streambuf& buffer, Response* pResponse)
{
   if (buffer.size() == 0)
      return;
   const char* data = static_cast<const char*>(buffer.data().data());
   // Appends to the member directly, so the headers stay as received; setBody would replace the
   // content and rewrite its length.
   pResponse->body_.append(data, buffer.size());
   buffer.consume(buffer.size());
}

void ResponseParser::appendToBody(const std::string& data, Response* pResponse)
{
   pResponse->body_.append(data);
}

void ResponseParser::reserveBody(std::size_t length, Response* pResponse)
{
   // Sets aside capacity only; the body's size and content do not change.
   pResponse->body_.reserve(length);
}

} // namespace http
} // namespace core
} // namespace tavrind
