/*
 * ClusterInfo.hpp
 *
 * What a user may run on the cluster, as the launcher asks for it: images,
 * resource limits with their maxima and defaults, placement constraints and
 * the one extra job configuration entry, "secret". All of it comes from the
 * user's profile; the cluster is not asked. A pure function of the
 * read-only profiles; any thread.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_CLUSTER_INFO_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_CLUSTER_INFO_HPP

#include <cstdint>

#include <job_launcher/plugins/PluginResponse.hpp>

namespace tavrind {
namespace core {
namespace system {
class User;
} // namespace system
} // namespace core

namespace job_launcher {
namespace impls {
namespace kubernetes {

class UserProfiles;

plugins::ClusterInfoResponse clusterInfoResponse(uint64_t requestId, uint64_t responseId,
                                                 const UserProfiles& profiles,
                                                 const core::system::User& user);

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
