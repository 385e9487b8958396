/*
 * WatchLineBuffer.hpp
 *
 * The text of one watch stream that has been received but not yet split into
 * lines. Chunks are appended as they arrive and complete lines are taken out
 * from the front; a line may span any number of chunks. A line is capped, so
 * that a stream that never sends its line feed cannot make the buffer grow
 * without end.
 *
 * Not thread-safe: the owner guards it (the Kubernetes client's watch mutex).
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_WATCH_LINE_BUFFER_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_WATCH_LINE_BUFFER_HPP

#include <cstddef>
#include <string>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

class WatchLineBuffer
{
public:
   enum class Next
   {
      LINE,      // a complete line was taken out
      NEED_MORE, // no line feed yet; the partial line waits for the next chunk
      TOO_LONG   // the line (complete or not) exceeds the cap
   };

   static constexpr std::size_t kDefaultMaxLineLength = std::size_t{16} * 1024 * 1024;

   explicit WatchLineBuffer(std::size_t maxLineLength = kDefaultMaxLineLength);

   void append(const std::string& chunk);

   // The text before the next line feed, without it, into line. Lines of
   // nothing but spaces, tabs and carriage returns are skipped.
   Next nextLine(std::string& line);

   // Drops everything held.
   void clear();

   std::size_t maxLineLength() const { return maxLineLength_; }

private:
   const std::size_t maxLineLength_;
   std::string text_;
   // Where the unread text begins, and how far it has been searched for a
   // line feed already, so that a long line is not searched again per chunk.
   std::size_t start_ = 0;
   std::size_t searched_ = 0;
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
