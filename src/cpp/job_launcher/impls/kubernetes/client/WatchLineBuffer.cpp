#include "client/WatchLineBuffer.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

WatchLineBuffer::WatchLineBuffer(std::size_t maxLineLength) : maxLineLength_(maxLineLength) {}

void WatchLineBuffer::append(const std::string& chunk)
{
   text_.append(chunk);
}

namespace {

bool isBlank(const std::string& text, std::size_t begin, std::size_t end)
{
   for (std::size_t i = begin; i < end; ++i)
   {
      const char c = text[i];
      if (c != ' ' && c != '\t' && c != '\r')
         return false;
   }
   return true;
}

} // anonymous namespace

WatchLineBuffer::Next WatchLineBuffer::nextLine(std::string& line)
{
   // Each turn takes one line out of the held text, so the loop ends.
   for (;;)
   {
      const std::size_t lineFeed = text_.find('\n', searched_);
      if (lineFeed == std::string::npos)
      {
         // Lines already taken are dropped only here, once per chunk, so that
         // a chunk of many lines is not moved once per line.
         text_.erase(0, start_);
         start_ = 0;
         searched_ = text_.size();
         return text_.size() > maxLineLength_ ? Next::TOO_LONG : Next::NEED_MORE;
      }

      if (lineFeed - start_ > maxLineLength_)
         return Next::TOO_LONG;

      const std::size_t begin = start_;
      start_ = lineFeed + 1;
      searched_ = start_;
      // Servers and proxies may keep a quiet stream open with empty lines;
      // they separate events and are no event of their own.
      if (isBlank(text_, begin, lineFeed))
         continue;
      line.assign(text_, begin, lineFeed - begin);
      return Next::LINE;
   }
}

void WatchLineBuffer::clear()
{
   std::string().swap(text_);
   start_ = 0;
   searched_ = 0;
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
