/*
 * DebugLog.hpp
 *
 * Debug lines of the Kubernetes client whose texts hold whole response
 * bodies, chunks and watch lines: the text is built only while a log
 * destination takes DEBUG lines, so that a watch at INFO formats nothing.
 * The server's text in them goes through dumpedText: escaped like every
 * quoted text, so a dump is one log line, with the bearer token redacted,
 * and bounded, so that a body of megabytes is not copied into the log.
 * Any thread.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_DEBUG_LOG_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_DEBUG_LOG_HPP

#include <cstddef>
#include <string>

#include <shared_core/Logger.hpp>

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

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
