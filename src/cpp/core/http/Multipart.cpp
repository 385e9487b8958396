/*
 * Splits the body of a multipart form into fields and files. The boundary comes from the content
 * type; parseMultipartForm cuts the body at each delimiter and hands the pieces to parsePart,
 * which reads the part's headers and then takes the rest as its content. Parts without a usable
 * Content-Disposition are skipped, and results are added to the caller's containers.
 */
#include <core/http/Multipart.hpp>

#include <sstream>

#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>

#include <core/RegexUtils.hpp>
#include <core/http/Header.hpp>

namespace tavrind {
namespace core {
namespace http {
namespace util {

namespace {

std::string boundaryOf(const std::string& contentType)
{
   const std::string parameter = "boundary=";
   const std::size_t pos = contentType.find(parameter);
   if (pos == std::string::npos)
      return std::string();
   // In the body each boundary is preceded by two dashes: "boundary=X" gives "--X".
   return "--" + boost::algorithm::trim_copy(contentType.substr(pos + parameter.size()));
}

void parsePart(const std::string& part, Fields* pFields, Files* pFiles)
{
   static const boost::regex fieldPattern("form-data; name=\"(.*)\"");
   static const boost::regex filePattern("form-data; name=\"(.*)\"; filename=\"(.*)\"");

   std::istringstream stream(part);
   stream.unsetf(std::ios::skipws);
   Headers headers;
   // The piece starts with the line end that followed the boundary; parseHeaders skips that blank
   // line and stops at the one before the body.
   parseHeaders(stream, &headers);

   const std::string disposition = headerValue(headers, "Content-Disposition");
   if (disposition.empty())
      return;
   boost::smatch match;
   // This pattern matches a file's disposition too, its greedy group running on over the filename.
   // It therefore serves as the test for both kinds, and match[1] is used only once the file
   // pattern has failed.
   if (!regex_utils::regexMatch(disposition.begin(), disposition.end(), match, fieldPattern))
      return;

   // The headers were read line by line; what is left is the part's body.
   const std::string body{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};

   boost::smatch fileMatch;
   if (regex_utils::regexMatch(disposition.begin(), disposition.end(), fileMatch, filePattern))
   {
      File file;
      file.name = fileMatch[2].str();
      file.contentType = headerValue(headers, "Content-Type");
      if (file.contentType.empty())
         file.contentType = "application/octet-stream";
      // File contents are kept byte for byte, while field values are trimmed below.
      file.contents = body;
      pFiles->emplace(fileMatch[1].str(), file);
   }
   else
   {
      pFields->emplace_back(match[1].str(), boost::algorithm::trim_copy(body));
   }
}

} // anonymous namespace

void parseMultipartForm(const std::string& contentType, const std::string& body, Fields* pFields,
                        Files* pFiles)
{
   const std::string boundary = boundaryOf(contentType);
   std::size_t begin = body.find(boundary);
   if (begin == std::string::npos)
      return;
   begin += boundary.size();

   // The line end before a boundary belongs to the delimiter, not to the part's content.
   const std::string delimiter = "\r\n" + boundary;
   // With "--X" the body "--X\r\nA\r\n--X\r\nB\r\n--X--" gives the pieces "\r\nA" and "\r\nB". The
   // closing "--" is left over and, with no delimiter after it, is never parsed.
   for (std::size_t end = body.find(delimiter, begin); end != std::string::npos;
        end = body.find(delimiter, begin))
   {
      parsePart(body.substr(begin, end - begin), pFields, pFiles);
      begin = end + delimiter.size();
   }
}

} // namespace util
} // namespace http
} // namespace core
} // namespace tavrind
