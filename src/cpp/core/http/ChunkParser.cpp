#include <core/http/ChunkParser.hpp>

#include <algorithm>
#include <sstream>

namespace tavrind {
namespace core {
namespace http {

void ChunkParser::endSizeLine()
{
   // Reading stops at the first character that is no hexadecimal digit, so a
   // chunk extension is ignored; a line without a number reads as 0.
   std::istringstream sizeStream(sizeText_);
   std::uint64_t size = 0;
   sizeStream >> std::hex >> size;
   chunkSize_ = sizeStream.fail() ? 0 : size;
   state_ = chunkSize_ == 0 ? StateComplete : StateSizeLineFeed;
}

bool ChunkParser::parse(const char* data, std::size_t length, Chunks* pChunks)
{
   if (length == 0)
      return false;

   const char* end = data + length;
   for (const char* p = data; p < end; ++p)
   {
      switch (state_)
      {
         case StateComplete:
         case StateError:
            return true;

         case StateSizeLine:
            if (*p == '\r')
               endSizeLine();
            else if (*p == '\n')
               state_ = StateError;
            else
               sizeText_ += *p;
            break;

         case StateSizeLineFeed:
            state_ = *p == '\n' ? StateData : StateError;
            break;

         case StateData:
         {
            if (!chunk_)
            {
               chunk_ = std::make_shared<std::string>();
               chunk_->reserve(
                  static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize_, 1 << 20)));
            }
            // Take as much of the chunk as this block holds in one step.
            std::uint64_t wanted = chunkSize_ - chunk_->size();
            std::size_t available = static_cast<std::size_t>(
               std::min<std::uint64_t>(wanted, static_cast<std::uint64_t>(end - p)));
            chunk_->append(p, available);
            p += available - 1;
            if (chunk_->size() == chunkSize_)
            {
               pChunks->push_back(chunk_);
               state_ = StateDataLineFeed;
            }
            break;
         }

         case StateDataLineFeed:
            if (*p == '\n')
            {
               state_ = StateSizeLine;
               sizeText_.clear();
               chunk_.reset();
               chunkSize_ = 0;
            }
            break;
      }
   }

   // The parser may have finished on the block's last byte; the next call
   // reports it at its first byte.
   return false;
}

} // namespace http
} // namespace core
} // namespace tavrind
