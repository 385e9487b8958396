/*
 * ResourceUsage.hpp
 *
 * A container's usage as the metrics API writes it, read as the launcher
 * shows it: CPU as a percentage of one core, memory in MiB. Pure functions;
 * any thread.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_RESOURCE_USAGE_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_RESOURCE_USAGE_HPP

#include <string>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

// Cores ("2"), millicores ("250m"), microcores ("250u") or nanocores
// ("1500000n") as percent of one core (100 = one core); 0 for text that is
// not such a number.
double cpuUsagePercent(const std::string& cpu);

// Bytes with an optional decimal or binary suffix ("262144Ki", "1G") in
// MiB. False for any other text.
bool memoryUsageMebibytes(const std::string& memory, double* pMebibytes);

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
