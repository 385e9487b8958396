/*
 * ChunkParser.hpp
 *
 * Decodes a body sent with the chunked transfer coding as its bytes arrive:
 * each call consumes one block and hands out every chunk that the block
 * completed, so a body that never ends (a watch, a followed log) is delivered
 * piece by piece. A chunk is the unit of delivery: chunks are neither joined
 * nor split, and a delivered chunk is shared, not copied.
 *
 * Broken framing ends the body like the last chunk does: the chunks delivered
 * before the break stand, and no error is reported.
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

class ChunkParser
{
public:
   ChunkParser() = default;

   // Consumes the bytes, appends every chunk completed on the way, and
   // answers true once the parser is finished (the last chunk was announced
   // or the framing broke) and wants no more bytes. A block of no bytes
   // answers false.
   bool parse(const char* data, std::size_t length, Chunks* pChunks);

private:
   enum State
   {
      StateError = -1,
      StateSizeLine = 1,
      StateSizeLineFeed = 2,
      StateData = 3,
      StateDataLineFeed = 4,
      StateComplete = 5
   };

   void endSizeLine();

   State state_ = StateSizeLine;
   std::uint64_t chunkSize_ = 0;
   std::string sizeText_;
   std::shared_ptr<std::string> chunk_;
};

} // namespace http
} // namespace core
} // namespace tavrind

#endif
