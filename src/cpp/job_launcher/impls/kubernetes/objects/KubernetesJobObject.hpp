/*
 * KubernetesJobObject.hpp
 *
 * The conversion between a launcher job and the Kubernetes batch/v1 Job
 * that runs it: one pod with one container that is never restarted, with
 * the job's data that Kubernetes has no field for kept in annotations of the
 * pod template, and the conversion back from a Job object the API server
 * returns, and the uid of its Kubernetes job that the job keeps. Also the
 * sanitiser of free text into a Kubernetes name prefix.
 *
 * No state and no lock: both conversions work on a job that no other thread
 * sees yet (the one being submitted, or the one being rebuilt). Any thread
 * may call them.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_JOB_OBJECT_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_JOB_OBJECT_HPP

#include <cstddef>
#include <string>

#include <job_launcher/impls/Job.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

// Spaces and underscores become "-", A-Z lower case, anything else but a-z,
// 0-9 and "-" is removed; then cut to maxLength characters.
std::string toKubernetesName(const std::string& name, std::size_t maxLength);

// Writes the Job object of a job whose container is set into *pObject, with
// CPU and memory requests at the given ratios of the limits. Fails, with a
// "description" to quote to the launcher, on a mount or secret that cannot
// be written.
core::Error jobToKubernetesJobObject(const JobPtr& job, double cpuRequestRatio,
                                     double memoryRequestRatio, core::json::Object* pObject);

// The uid of the job's Kubernetes job, which its plugin data keeps; "" when
// it is not known. The caller holds the job's lock, or nobody else has the
// job yet.
std::string kubernetesUidOf(const Job& job);

// Whether a pod that names the job by its name, and whose owning Job has
// the uid (controllingJobUid, "" when it names none), is one of the job's:
// not when both uids are known and differ, as for a pod of another Job that
// has been given the name. The caller holds the job's lock.
bool isPodOfJob(const Job& job, const std::string& podJobUid);

// Rebuilds a job from a Job object; its status is "Finished" when the Job
// completed or failed, else "Pending". On failure *pJob is left unchanged.
core::Error kubernetesJobObjectToJob(const core::json::Object& object, JobPtr* pJob);

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
