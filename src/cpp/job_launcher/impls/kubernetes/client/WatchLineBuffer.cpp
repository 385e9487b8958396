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

WatchLineBuffer::Next WatchLineBuffer::nextLine(std::string& line)
{
   const std::size_t lineFeed = text_.find('\n', searched_);
   if (lineFeed == std::string::npos)
   {
      // Lines already taken are dropped only here, once per chunk, so that a
      // chunk of many lines is not moved once per line.
      text_.erase(0, start_);
      start_ = 0;
      searched_ = text_.size();
      return text_.size() > maxLineLength_ ? Next::TOO_LONG : Next::NEED_MORE;
   }

   if (lineFeed - start_ > maxLineLength_)
      return Next::TOO_LONG;

   line.assign(text_, start_, lineFeed - start_);
   start_ = lineFeed + 1;
   searched_ = start_;
   return Next::LINE;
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
