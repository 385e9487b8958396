/*
 * DebugLog.hpp
 *
 * Debug lines of the Kubernetes client whose texts hold whole response
 * bodies, chunks and watch lines: the text is built only while a log
 * destination takes DEBUG lines, so that a watch at INFO formats nothing.
 * Any thread.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_DEBUG_LOG_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_DEBUG_LOG_HPP

#include <shared_core/Logger.hpp>

#include <job_launcher/Util.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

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
