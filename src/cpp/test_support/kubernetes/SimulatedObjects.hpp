/*
 * SimulatedObjects.hpp
 *
 * The objects that the simulated cluster writes, as the job controller, the
 * scheduler, the kubelet and the metrics server of a real cluster write
 * them: a job's pod made from its template, the pod's conditions and
 * container statuses in each phase, events, nodes and pod metrics. Built
 * from code alone (no fixtures), so that the program runs anywhere.
 * Internal to tavrind_test_kubernetes; plain functions without state.
 */
#ifndef TEST_SUPPORT_KUBERNETES_SIMULATED_OBJECTS_HPP
#define TEST_SUPPORT_KUBERNETES_SIMULATED_OBJECTS_HPP

#include <string>

#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace test {
namespace kubernetes {

// The phases a simulated pod goes through.
enum class PodStage
{
   Created,   // Pending, not yet placed on a node
   Scheduled, // Pending on its node
   Starting,  // Pending, its containers being created
   Running,
   Ended // Succeeded or Failed
};

// The exit codes of a container that the kubelet stops: with SIGTERM (128 +
// 15), and with SIGKILL (128 + 9) once the grace period has run out.
constexpr int kTerminatedExitCode = 143;
constexpr int kKilledExitCode = 137;

// The finalizer that the job controller puts on the pods it makes, and takes
// off once it has counted the pod's end.
constexpr const char* kJobTrackingFinalizer = "batch.kubernetes.io/job-tracking";

// What changes from one stage of a pod to the next.
struct PodProgress
{
   PodStage stage = PodStage::Created;
   std::string nodeName;
   std::string hostIP;
   std::string podIP;
   std::string containerId; // "containerd://" and 64 hexadecimal digits
   std::string scheduledAt;
   std::string startTime; // when the kubelet took the pod
   std::string startedAt; // when its containers started
   std::string finishedAt;
   int exitCode = 0;
};

// A new pod of the job (the job as stored, with its uid), named `podName`.
core::json::Object podForJob(const core::json::Object& job, const std::string& podName);

// The pod's "spec.nodeName" and "status" for the progress.
void setPodProgress(core::json::Object& pod, const PodProgress& progress);

// What the job controller writes into a job's "status".
struct JobProgress
{
   std::string startTime;
   std::string completionTime; // when it has succeeded
   int active = 0;
   int ready = 0;
   int succeeded = 0;
   int failed = 0;
   std::string condition; // "Complete" or "Failed" once it has ended
   std::string conditionTime;
};

void setJobStatus(core::json::Object& job, const JobProgress& progress);

// An event about an object ("Pod" or "Job") by a component ("kubelet",
// "default-scheduler", "job-controller") on a host (empty for none).
core::json::Object simulatedEvent(const core::json::Object& subject, const std::string& fieldPath,
                                  const std::string& reason, const std::string& message,
                                  const std::string& type, const std::string& component,
                                  const std::string& host);

// A ready node with its addresses, capacity and system information, and
// the parts of its status that every node shows: its internal address and
// host name, and its Ready condition.
core::json::Object simulatedNode(const std::string& name, const std::string& address);
core::json::Array nodeAddresses(const std::string& name, const std::string& address);
core::json::Array nodeConditions();

// The reference of a pod to the job that controls it (without a uid when
// `uid` is empty).
core::json::Object jobOwnerReference(const std::string& jobName, const std::string& uid);

// Takes the owner references that name the uid out of the object's
// metadata, as the garbage collector orphans an owner's dependents.
void dropOwnerReferences(core::json::Object& object, const std::string& uid);

// The metrics of every container of the pod.
core::json::Object simulatedPodMetrics(const core::json::Object& pod, const std::string& cpu,
                                       const std::string& memory, const std::string& window);

// A new name: the prefix and random letters and digits, as a server's
// generateName gives ("job-1-x7k2p"); `hexadecimal` gives event name suffixes.
std::string randomSuffix(size_t length, bool hexadecimal = false);

} // namespace kubernetes
} // namespace test
} // namespace tavrind

#endif
