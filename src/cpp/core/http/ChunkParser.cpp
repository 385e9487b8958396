#include <core/http/ChunkParser.hpp>

#include <algorithm>

#include <core/StringUtils.hpp>

namespace tavrind {
namespace core {
namespace http {

namespace {

constexpr std::size_t kMaxSizeDigits = 16;

bool isBlank(char c)
{
   return c == ' ' || c == '\t';
}

int hexValue(char c)
{
   if (c >= '0' && c <= '9')
      return c - '0';
   if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
   if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
   return -1;
}

} // anonymous namespace

std::uint64_t deliveredPieceSize(std::uint64_t chunkSize)
{
   if (chunkSize <= kMaxDeliveredChunkSize)
      return chunkSize;
   const std::uint64_t pieces =
      chunkSize / kMaxDeliveredChunkSize + (chunkSize % kMaxDeliveredChunkSize != 0 ? 1 : 0);
   return chunkSize / pieces + (chunkSize % pieces != 0 ? 1 : 0);
}

void ChunkParser::fail(const std::string& description)
{
   state_ = StateError;
   error_ = description;
   // Data of a chunk whose framing broke is not handed out.
   piece_.reset();
}

void ChunkParser::handOutPiece(Chunks* pChunks)
{
   pChunks->push_back(std::move(piece_));
   piece_.reset();
}

void ChunkParser::endChunk(Chunks* pChunks)
{
   handOutPiece(pChunks);
   state_ = StateSizeLine;
   sizeText_.clear();
}

void ChunkParser::endSizeLine()
{
   // The size runs up to an extension; blanks around it are tolerated.
   std::string::size_type end = std::min(sizeText_.find(';'), sizeText_.size());
   std::string::size_type begin = 0;
   while (begin < end && isBlank(sizeText_[begin]))
      ++begin;
   while (end > begin && isBlank(sizeText_[end - 1]))
      --end;

   std::uint64_t size = 0;
   bool valid = end > begin && end - begin <= kMaxSizeDigits;
   for (std::string::size_type i = begin; valid && i < end; ++i)
   {
      const int digit = hexValue(sizeText_[i]);
      valid = digit >= 0;
      size = size * 16 + static_cast<std::uint64_t>(digit);
   }
   if (!valid)
   {
      fail("Invalid chunk size \"" +
           string_utils::quoteUntrustedText(sizeText_.substr(0, sizeText_.find(';'))) + "\"");
      return;
   }

   chunkSize_ = size;
   chunkLeft_ = size;
   pieceSize_ = deliveredPieceSize(size);
   state_ = size == 0 ? StateComplete : StateSizeLineFeed;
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
               fail("Chunk size line ended without a carriage return");
            else if (sizeText_.size() >= kMaxChunkSizeLine)
               fail("Chunk size line longer than " + std::to_string(kMaxChunkSizeLine) + " bytes");
            else
               sizeText_ += *p;
            break;

         case StateSizeLineFeed:
            if (*p == '\n')
               state_ = StateData;
            else
               fail("Chunk size line without a line feed after its carriage return");
            break;

         case StateData:
         {
            if (!piece_)
            {
               piece_ = std::make_shared<std::string>();
               piece_->reserve(static_cast<std::size_t>(std::min(pieceSize_, chunkLeft_)));
            }
            // Take as much of the piece as this block holds in one step.
            const std::uint64_t wanted = std::min(pieceSize_ - piece_->size(), chunkLeft_);
            const std::size_t available = static_cast<std::size_t>(
               std::min<std::uint64_t>(wanted, static_cast<std::uint64_t>(end - p)));
            piece_->append(p, available);
            chunkLeft_ -= available;
            p += available - 1;
            // The chunk's last piece waits for the line end that proves the
            // size right; the earlier ones go as soon as they are full.
            if (chunkLeft_ == 0)
               state_ = StateDataEnd;
            else if (piece_->size() == pieceSize_)
               handOutPiece(pChunks);
            break;
         }

         case StateDataEnd:
            // A bare line feed is taken as the line end, as in header lines.
            if (*p == '\r')
               state_ = StateDataLineFeed;
            else if (*p == '\n')
               endChunk(pChunks);
            else
               fail("Chunk data not followed by CR LF at its size of " +
                    std::to_string(chunkSize_) + " bytes");
            break;

         case StateDataLineFeed:
            if (*p == '\n')
               endChunk(pChunks);
            else
               fail("Chunk data of " + std::to_string(chunkSize_) +
                    " bytes followed by a carriage return without a line feed");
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
