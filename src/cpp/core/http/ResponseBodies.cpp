// In-memory bodies of a server's response: from streams, texts and files,
// gzip-compressed when the response says so, and answered conditionally (entity
// tag, modification time) or by a single byte range.
#include <core/http/Response.hpp>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <sstream>
#include <vector>

#include <boost/format.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/regex.hpp>

#include <shared_core/Logger.hpp>

#include <core/DateTime.hpp>
#include <core/FileSerializer.hpp>
#include <core/Hash.hpp>
#include <core/RegexUtils.hpp>
#include <core/http/HttpDate.hpp>
#include <core/http/Request.hpp>
#include <core/http/Status.hpp>

#include "HtmlPadding.hpp"

namespace tavrind {
namespace core {
namespace http {

namespace {

const std::streamsize kBufferSize = 128;

boost::iostreams::gzip_params gzipParams()
{
   boost::iostreams::gzip_params params(boost::iostreams::zlib::default_compression,
                                        boost::iostreams::zlib::deflated, 15, 8,
                                        boost::iostreams::zlib::default_strategy);
   params.mtime = 0;
   return params;
}

const std::uint64_t kNoPosition = std::numeric_limits<std::uint64_t>::max();

// The digits as a position; kNoPosition when empty or too big to hold.
std::uint64_t rangePosition(const std::string& digits)
{
   if (digits.empty())
      return kNoPosition;
   std::uint64_t value = 0;
   for (char digit : digits)
   {
      const std::uint64_t d = static_cast<std::uint64_t>(digit - '0');
      if (value > (kNoPosition - d) / 10)
         return kNoPosition;
      value = value * 10 + d;
   }
   return value;
}

// The inclusive byte range that rangeHeader asks of content of the length;
// false when it cannot be satisfied (no single "bytes=" range, nothing to
// serve, a start at or past the end, an end before the start, an empty
// suffix or one longer than the content). An end past the last byte is
// clamped to it.
bool satisfiableRange(const std::string& rangeHeader, std::uint64_t length, std::uint64_t* pFirst,
                      std::uint64_t* pLast)
{
   static const boost::regex pattern("bytes=(\\d*)\\-(\\d*)");
   boost::smatch match;
   if (!regex_utils::regexMatch(rangeHeader.begin(), rangeHeader.end(), match, pattern))
      return false;
   if (length == 0)
      return false;

   std::uint64_t first = rangePosition(match[1]);
   std::uint64_t last = rangePosition(match[2]);
   if (first == kNoPosition && match[1].length() > 0)
      return false; // a start too big to hold lies past any end

   if (first == kNoPosition)
   {
      // A suffix: the last bytes of the content.
      if (last == kNoPosition || last == 0 || last > length)
         return false;
      first = length - last;
      last = length - 1;
   }
   else
   {
      if (first >= length)
         return false;
      if (last == kNoPosition || last >= length)
         last = length - 1;
      if (last < first)
         return false;
   }
   *pFirst = first;
   *pLast = last;
   return true;
}

} // anonymous namespace

Error Response::setBody(std::istream& is, const NullOutputFilter&, std::streamsize bufferSize,
                        bool padding)
{
   try
   {
      is.exceptions(std::istream::failbit | std::istream::badbit);

      std::string content;
      {
         boost::iostreams::filtering_ostream chain;
         if (contentEncoding() == "gzip")
            chain.push(boost::iostreams::gzip_compressor(gzipParams(), 4096), bufferSize);
         chain.push(boost::iostreams::back_inserter(content), bufferSize == -1 ? 4096 : bufferSize);
         // Once the chain is complete: a failing compressor raises instead of
         // leaving a short body behind.
         chain.exceptions(std::ios::badbit);

         // Read through the buffer so that the end of the input raises nothing.
         std::vector<char> buffer(static_cast<std::size_t>(bufferSize > 0 ? bufferSize : 4096));
         std::streamsize count;
         while ((count = is.rdbuf()->sgetn(buffer.data(),
                                           static_cast<std::streamsize>(buffer.size()))) > 0)
            chain.write(buffer.data(), count);
         chain.reset(); // closes the chain: the compressor writes its trailer
      }

      if (padding && content.size() < kMinimumHtmlSize)
         content.append(kMinimumHtmlSize - content.size(), ' ');

      body_ = std::move(content);
      setContentLength(body_.size());
      return Success();
   }
   catch (const std::exception& e)
   {
      Error error = systemError(EIO, ERROR_LOCATION);
      error.addProperty("what", e.what());
      return error;
   }
}

Error Response::setBody(const std::string& content)
{
   std::istringstream is(content);
   return setBody(is, NullOutputFilter(), kBufferSize, false);
}

Error Response::setBody(const FilePath& file, const NullOutputFilter& filter,
                        std::streamsize bufferSize, bool padding)
{
   std::shared_ptr<std::istream> is;
   Error error = file.openForRead(is);
   if (error)
      return error;
   try
   {
      return setBody(*is, filter, bufferSize, padding);
   }
   catch (const std::exception& e)
   {
      Error failure = systemError(EIO, ERROR_LOCATION);
      failure.addProperty("what", e.what());
      failure.addProperty("path", file.getAbsolutePath());
      return failure;
   }
}

void Response::setDynamicHtml(const std::string& html, const Request& request)
{
   setContentType("text/html");
   setNoCacheHeaders();
   if (request.acceptsEncoding("gzip"))
      setContentEncoding("gzip");
   Error error = setBody(html);
   // A page that cannot be compressed keeps its previous body; nobody is
   // waiting on an error here.
   (void)error;
}

std::string Response::eTagForContent(const std::string& content)
{
   return hash::crc32Hash(content);
}

Error Response::setCacheableBody(const FilePath& file, const Request& request)
{
   std::string content;
   Error error = readStringFromFile(file, &content);
   if (error)
      return error;

   const std::string eTag = eTagForContent(content);
   setHeader("ETag", eTag);
   if (request.headerValue("If-None-Match") == eTag)
   {
      removeHeader("Content-Type");
      setStatusCode(status::NotModified);
      return Success();
   }
   return setBody(content);
}

void Response::setFile(const FilePath& file, const Request& request, const NullOutputFilter& filter)
{
   if (!file.exists())
   {
      setNotFoundError(request);
      return;
   }
   setContentType(file.getMimeContentType("text/plain"));
   if (request.acceptsEncoding("gzip"))
      setContentEncoding("gzip");
   Error error = setBody(file, filter, kBufferSize, needsHtmlPadding(request, file));
   if (error)
      setError(status::InternalServerError, error.getMessage());
}

void Response::setCacheableFile(const FilePath& file, const Request& request,
                                const NullOutputFilter& filter)
{
   if (!file.exists())
   {
      setNotFoundError(request);
      return;
   }
   const boost::posix_time::ptime modified =
      date_time::timeFromSecondsSinceEpoch(static_cast<double>(file.getLastWriteTime()));
   setHeader("Last-Modified", util::httpDate(modified));
   if (request.ifModifiedSince() == modified)
   {
      removeHeader("Content-Type");
      setStatusCode(status::NotModified);
      return;
   }
   setFile(file, request, filter);
}

void Response::setRangeableBody(const std::string& content, const std::string& contentType,
                                const Request& request)
{
   setContentType(contentType);

   const std::uint64_t length = content.size();
   std::uint64_t first = 0;
   std::uint64_t last = 0;
   if (!satisfiableRange(request.headerValue("Range"), length, &first, &last))
   {
      setStatusCode(status::RangeNotSatisfiable);
      addHeader("Content-Range", boost::str(boost::format("bytes */%1%") % length));
      return;
   }

   setStatusCode(status::PartialContent);
   addHeader("Accept-Ranges", "bytes");
   addHeader("Content-Range",
             boost::str(boost::format("bytes %1%-%2%/%3%") % first % last % length));

   // The positions refer to the content before compression.
   if (request.acceptsEncoding("gzip"))
      setContentEncoding("gzip");

   Error error = (first == 0 && last == length - 1)
                    ? setBody(content)
                    : setBody(content.substr(first, last - first + 1));
   // The status and range headers are set; a body that cannot be compressed
   // is left as it was, as the range answer has no error to give.
   (void)error;
}

void Response::setRangeableFile(const FilePath& file, const Request& request)
{
   std::string content;
   Error error = readStringFromFile(file, &content);
   if (error)
   {
      setError(error);
      return;
   }
   setRangeableBody(content, file.getMimeContentType("text/plain"), request);
}

} // namespace http
} // namespace core
} // namespace tavrind
