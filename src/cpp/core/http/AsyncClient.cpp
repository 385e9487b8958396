#include <core/http/AsyncClient.hpp>

#include <cerrno>

#include <boost/asio/error.hpp>

namespace tavrind {
namespace core {
namespace http {

bool isConnectionClosedError(const Error& error)
{
   if (error == boost::asio::error::eof)
      return true;
   if (error.getName() != "system")
      return false;
   switch (error.getCode())
   {
      case ETIMEDOUT:
      case ECONNRESET:
      case EBADF:
      case EPIPE:
      case ENOENT:
         return true;
      default:
         return false;
   }
}

void splitLargeChunks(Chunks* pChunks)
{
   for (Chunks::iterator it = pChunks->begin(); it != pChunks->end(); ++it)
   {
      const std::string& chunk = **it;
      if (chunk.size() <= kMaxDeliveredChunkSize)
         continue;

      std::size_t pieces = (chunk.size() + kMaxDeliveredChunkSize - 1) / kMaxDeliveredChunkSize;
      std::size_t pieceSize = (chunk.size() + pieces - 1) / pieces;
      Chunks split;
      for (std::size_t offset = 0; offset < chunk.size(); offset += pieceSize)
         split.push_back(std::make_shared<std::string>(chunk, offset, pieceSize));

      it = pChunks->erase(it);
      it = pChunks->insert(it, split.begin(), split.end());
      it += static_cast<Chunks::difference_type>(split.size() - 1);
   }
}

} // namespace http
} // namespace core
} // namespace tavrind
