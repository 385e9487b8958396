/*
 * Collects received bytes in a buffer and cuts whole requests off its front. After appending, a
 * caller asks next() until it no longer answers Complete, since one read may bring several
 * requests. The output request is written on Complete and left untouched otherwise.
 */
#include "RequestReader.hpp"

#include <cstdlib>

namespace tavrind {
namespace test {
namespace http {

namespace {

// A client that never ends its header block is cut off here.
constexpr size_t kMaxHeadSize = 1024 * 1024;

std::string trim(const std::string& text)
{
   size_t begin = text.find_first_not_of(" \t");
   if (begin == std::string::npos)
      return {};
   size_t end = text.find_last_not_of(" \t\r");
   return text.substr(begin, end - begin + 1);
}

} // namespace

RequestReader::Result RequestReader::next(RecordedRequest* request)
{
   size_t headEnd = buffer_.find("\r\n\r\n");
   if (headEnd == std::string::npos)
      return buffer_.size() > kMaxHeadSize ? Result::Invalid : Result::NeedMore;

   RecordedRequest parsed;
   size_t lineEnd = buffer_.find("\r\n");
   std::string requestLine = buffer_.substr(0, lineEnd);
   size_t firstSpace = requestLine.find(' ');
   size_t lastSpace = requestLine.rfind(' ');
   // Two spaces are required. What lies between the first and the last is the target, so "GET /a b
   // HTTP/1.1" has the target "/a b".
   if (firstSpace == std::string::npos || lastSpace == firstSpace)
      return Result::Invalid;
   parsed.method = requestLine.substr(0, firstSpace);
   parsed.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
   parsed.version = requestLine.substr(lastSpace + 1);

   size_t lineStart = lineEnd + 2;
   // headEnd + 2 is just past the last header line. Without headers the first lineStart already
   // equals it and the loop is skipped.
   while (lineStart < headEnd + 2)
   {
      lineEnd = buffer_.find("\r\n", lineStart);
      std::string line = buffer_.substr(lineStart, lineEnd - lineStart);
      size_t colon = line.find(':');
      if (colon == std::string::npos)
         return Result::Invalid;
      parsed.headers.push_back({trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
      lineStart = lineEnd + 2;
   }

   size_t bodyStart = headEnd + 4;
   std::string lengthText = parsed.header("Content-Length");
   char* end = nullptr;
   unsigned long long length = lengthText.empty() ? 0 : std::strtoull(lengthText.c_str(), &end, 10);
   if (!lengthText.empty() && (end == lengthText.c_str() || *end != '\0'))
      return Result::Invalid;
   // The buffer stays whole, so the next call parses the head again, then with more of the body.
   if (buffer_.size() - bodyStart < length)
      return Result::NeedMore;

   parsed.body = buffer_.substr(bodyStart, length);
   // Bytes behind the body belong to the next request and stay.
   buffer_.erase(0, bodyStart + length);
   *request = std::move(parsed);
   return Result::Complete;
}

} // namespace http
} // namespace test
} // namespace tavrind
