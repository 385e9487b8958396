/*
 * JobNetwork.hpp
 *
 * The network addresses of the node that runs a job, from the cluster's
 * node list, for the launcher's job-network request. A failed node list is
 * logged and answered with the job's host as its only address (none while
 * the job has no host).
 *
 * Threads: called on a request thread; it answers from the node list's
 * completion on a pool thread, holding the job's lock while it reads the
 * host and sends. The completions hold the job and the sender.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_JOB_NETWORK_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_JOB_NETWORK_HPP

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include <job_launcher/impls/Job.hpp>
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>
#include "api/ResponseSender.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

void answerJobNetwork(const boost::shared_ptr<KubernetesApi>& kubernetesApi,
                      const ResponseSender& sender, uint64_t requestId, const JobPtr& job);

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
