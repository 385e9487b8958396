/*
 * DebugLog.hpp
 *
 * Debug lines of the Kubernetes client whose texts hold whole response
 * bodies, chunks and watch lines: the text is built only while a log
 * destination takes DEBUG lines, so that a watch at INFO formats nothing.
 * The server's text in them goes through dumpedText: escaped like every
 * quoted text, so a dump is one log line, with the bearer token redacted,
 * and bounded, so that a body of megabytes is not copied into the log.
 * Any thread; a ChunkDump belongs to one stream, whose chunks come one at a
 * time.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_DEBUG_LOG_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_DEBUG_LOG_HPP

#include <cstddef>
#include <string>
#include <utility>

#include <shared_core/Logger.hpp>
#include <shared_core/RedactedTexts.hpp>

#include <core/UntrustedText.hpp>

#include <job_launcher/Util.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

constexpr std::size_t kMaxDumpedTextBytes = std::size_t{64} * 1024;

// At most kMaxDumpedTextBytes of the text, quoted, with "... (N bytes)" after a cut.
inline std::string dumpedText(const std::string& text)
{
   return core::string_utils::quoteUntrustedText(text, kMaxDumpedTextBytes);
}

template<typename TextFunction>
void debugLogIfEnabled(const TextFunction& text)
{
   if (core::log::isDebugLogEnabled())
      util::debugLog(text);
}

// The debug dump of a stream's chunks. A secret that a chunk boundary cuts
// would reach the log in two pieces that no redaction recognises, so the
// end of each chunk that could be the start of one is held back and dumped
// with the next chunk (or at the end of the stream, the empty chunk).
class ChunkDump
{
public:
   explicit ChunkDump(std::string prefix) : prefix_(std::move(prefix)) {}

   void onChunk(const std::string& chunk)
   {
      if (!core::log::isDebugLogEnabled())
      {
         held_.clear();
         return;
      }
      held_ += chunk;
      const std::size_t end = chunk.empty() ? held_.size() : core::log::loggableLength(held_);
      if (end == 0 && !chunk.empty())
         return;
      const std::string text = held_.substr(0, end);
      held_.erase(0, end);
      util::debugLog([&]() { return prefix_ + dumpedText(text); });
   }

private:
   const std::string prefix_;
   std::string held_;
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
