/*
 * ChunkParser.hpp
 *
 * Decodes a body sent with the chunked transfer coding as its bytes arrive:
 * each call consumes one block and hands out the chunk data that the block
 * completed, so a body that never ends (a watch, a followed log) is delivered
 * piece by piece. A chunk of at most kMaxDeliveredChunkSize bytes is handed
 * out whole, once its last byte has arrived; a longer one in equal pieces
 * (the last holding the rest), each as soon as it is complete, so the parser
 * never holds more than one such piece. Delivered data is shared, not copied.
 *
 * A chunk's data must be followed by its CR LF (a bare LF is taken too)
 * right at its announced size; its last piece is handed out once that line
 * end has arrived, so data of a chunk whose size proves wrong is never handed
 * out.
 *
 * Broken framing is an error that the parser names: a size that is not 1 to
 * 16 hexadecimal digits before any ";" extension, a size line longer than
 * kMaxChunkSizeLine bytes, a size line without its CR LF, chunk data not
 * followed by CR LF at its size. The data delivered before it stands. What
 * follows the last chunk's size line (trailers) is not read.
 *
 * One parser belongs to one response and is fed by one thread at a time.
 */
#ifndef CORE_HTTP_CHUNK_PARSER_HPP
#define CORE_HTTP_CHUNK_PARSER_HPP

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace tavrind {
namespace core {
namespace http {

using Chunks = std::deque<std::shared_ptr<std::string>>;

// No piece of chunk data handed out is longer than this.
constexpr std::size_t kMaxDeliveredChunkSize = std::size_t{1024} * 1024;

// The longest chunk size line taken, extensions included.
constexpr std::size_t kMaxChunkSizeLine = 4096;

// The size of the pieces a chunk of the size is handed out in: the chunk
// itself up to kMaxDeliveredChunkSize, else ceil(size / n) for the fewest n
// pieces within it.
std::uint64_t deliveredPieceSize(std::uint64_t chunkSize);

class ChunkParser
{
public:
   ChunkParser() = default;

   // Consumes the bytes, appends every piece of chunk data completed on the
   // way, and answers true once the parser is finished (the last chunk was
   // announced, or the framing broke) and wants no more bytes. A block of no
   // bytes answers false.
   bool parse(const char* data, std::size_t length, Chunks* pChunks);

   // Why the framing is broken; empty while it is not.
   const std::string& error() const { return error_; }

private:
   enum State
   {
      StateError = -1,
      StateSizeLine = 1,
      StateSizeLineFeed = 2,
      StateData = 3,
      StateDataEnd = 4,
      StateDataLineFeed = 5,
      StateComplete = 6
   };

   void endSizeLine();
   void handOutPiece(Chunks* pChunks);
   // The line end after a chunk's data: its last piece goes out.
   void endChunk(Chunks* pChunks);
   void fail(const std::string& description);

   State state_ = StateSizeLine;
   std::string sizeText_;
   // The chunk's size, its bytes still to come, and the size of its pieces.
   std::uint64_t chunkSize_ = 0;
   std::uint64_t chunkLeft_ = 0;
   std::uint64_t pieceSize_ = 0;
   std::shared_ptr<std::string> piece_;
   std::string error_;
};

} // namespace http
} // namespace core
} // namespace tavrind

#endif
