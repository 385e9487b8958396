/*
 * KubernetesConstants.hpp
 *
 * Names that the conversions between jobs and Kubernetes objects share: the
 * keys of the pod template annotations that keep the job's own data (a
 * stored format: jobs are rebuilt from them after a restart), the job's
 * plugin-data key for its Kubernetes uid, the labels the plugin reads or
 * sets, and the resource types of a job's
 * limits with the Kubernetes resource names they become. Constants only.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_CONSTANTS_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_CONSTANTS_HPP

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

// Pod template annotations; a tag's key is the prefix and the tag's position.
constexpr const char* kUserTagAnnotationPrefix = "USER_TAG_";
constexpr const char* kStdinAnnotation = "stdin";
constexpr const char* kUserAnnotation = "user";
constexpr const char* kNameAnnotation = "name";
constexpr const char* kServicePortsAnnotation = "service_ports";

// The uid of a job's Kubernetes job, a std::string in Job::pluginData.
constexpr const char* kKubernetesUidKey = "kubernetes-uid";

// The label by which a job's pods and Service name its Kubernetes job.
constexpr const char* kJobNameLabel = "job-name";

// The labels by which the job controller ties a pod to its Job's uid: the
// first on every cluster, the second as well since Kubernetes 1.27. A name
// may be given to another Job once its Job is gone; a uid never is.
constexpr const char* kControllerUidLabel = "controller-uid";
constexpr const char* kBatchControllerUidLabel = "batch.kubernetes.io/controller-uid";

// The label of a Kubernetes job that holds the random id of the submission
// that created it, by which a creation whose answer was lost is found again.
constexpr const char* kSubmissionIdLabel = "submission-id";
// That label's value as a job read from the cluster keeps it, a std::string
// in Job::pluginData (absent when the Kubernetes job has none).
constexpr const char* kSubmissionIdKey = "submission-id";

// Resource limit types of a job.
constexpr const char* kCpuCountResource = "cpuCount";
constexpr const char* kMemoryResource = "memory";
constexpr const char* kNvidiaGpuResource = "NVIDIA GPUs";
constexpr const char* kAmdGpuResource = "AMD GPUs";

// The Kubernetes resource names of those limits.
constexpr const char* kKubernetesCpu = "cpu";
constexpr const char* kKubernetesMemory = "memory";
constexpr const char* kKubernetesNvidiaGpu = "nvidia.com/gpu";
constexpr const char* kKubernetesAmdGpu = "amd.com/gpu";

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
