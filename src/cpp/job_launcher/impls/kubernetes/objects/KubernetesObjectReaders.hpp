/*
 * KubernetesObjectReaders.hpp
 *
 * Single facts read out of the objects that the Kubernetes API server sends:
 * an object's name, uid, creation time, "job-name" label and owning Job, a pod phase as
 * a job status, timestamps, a node's addresses, quantity suffixes and
 * durations. Member readers return the JSON layer's read errors unchanged.
 *
 * No state but the built-once table of quantity multipliers and no locks:
 * any thread may call them on objects the caller guards.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_OBJECT_READERS_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_OBJECT_READERS_HPP

#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

// "Running" for a running pod, "Finished" for one that succeeded or failed,
// "Pending" for every other phase.
const char* podPhaseToJobStatus(const std::string& phase);

// Reads "%Y-%m-%dT%H:%M:%SZ" as UTC; on failure a system error 22 and
// *pTime unchanged.
core::Error kubernetesTimeToPTime(const std::string& time, boost::posix_time::ptime* pTime);

// The form the API server writes, "2026-12-15T10:00:00Z" (a fraction of a
// second may stand before the Z), with every field within its calendar range,
// read without a stream: the same time as kubernetesTimeToPTime gives, whose
// fast path it is. false, with *pTime unchanged, for any other text, which
// kubernetesTimeToPTime then reads the general way.
bool readCanonicalKubernetesTime(const std::string& time, boost::posix_time::ptime* pTime);

// Views of a required object or array member, read in place: the object,
// its metadata and status of a watch event, a job's pod template, a list's
// items, where the copy that readObject makes would cost as much as the
// object itself. A missing, null or other member gives readObject's error in
// *pError and an empty result; *pError is left alone otherwise.
core::json::Object objectMemberView(const core::json::Object& object, const std::string& name,
                                    core::Error* pError);
core::json::Array arrayMemberView(const core::json::Object& object, const std::string& name,
                                  core::Error* pError);

// The same for a member that may be missing: a missing or null member gives
// an empty result and leaves *pError alone.
core::json::Object optionalObjectMemberView(const core::json::Object& object,
                                            const std::string& name, core::Error* pError);
core::json::Array optionalArrayMemberView(const core::json::Object& object, const std::string& name,
                                          core::Error* pError);

// metadata.name
core::Error getObjectName(const core::json::Object& object, std::string* pName);

// metadata.labels["job-name"]
core::Error getJobNameLabel(const core::json::Object& object, std::string* pJobName);

// The uid of the Job that the object's metadata ties it to: its
// controller-uid label (either form), else the uid of its controlling owner
// reference of kind Job. "" when it names none. A pod keeps the label when
// its Job is deleted without it, which takes the owner reference away.
std::string controllingJobUid(const core::json::Object& metadata);

// metadata.uid, or "" when the object has none.
std::string uidOf(const core::json::Object& object);

// Whether the metadata has a deletionTimestamp: the object is being deleted,
// held by its grace period or its finalizers until it goes.
bool isBeingDeleted(const core::json::Object& metadata);

// metadata.name, .uid and .creationTimestamp, each required, in that order;
// earlier outputs may be written when a later step fails.
core::Error readObjectMetadata(const core::json::Object& object, std::string* pName,
                               std::string* pUid, boost::posix_time::ptime* pCreationTime);

// The non-"Hostname" addresses of the node in the list that reports
// nodeAddress among them; only nodeAddress when no node does.
std::vector<std::string> getIpAddressesForNode(const core::json::Array& nodes,
                                               const std::string& nodeAddress);

// The multiplier of a quantity suffix ("Ki" 1024, "M" 10^6, ...), 0.0 for
// any other text.
double quantityMultiplier(const std::string& suffix);

// Seconds of a duration written as optional minutes ("1m") followed by
// seconds ("30s", or with a fraction such as "20.055s", which is truncated);
// 30 for any other text.
int parseKubernetesDuration(const std::string& duration);

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
