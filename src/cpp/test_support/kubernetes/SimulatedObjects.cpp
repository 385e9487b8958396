/*
 * Builds the JSON of Kubernetes pods, job statuses, events, nodes and pod metrics for a simulated
 * cluster. A pod starts as a pending object made from a job's template, and later calls replace
 * its whole status with one derived from a progress record. Job status is rebuilt the same way, so
 * a caller passes the full current progress each time, not a change. Times in pod and job statuses
 * come from those records, while events, node conditions and metrics read the clock themselves.
 * The random generator is the only state kept between calls.
 */
#include "SimulatedObjects.hpp"

#include <mutex>
#include <random>

#include "ObjectAccess.hpp"

namespace tavrind {
namespace test {
namespace kubernetes {

namespace json = core::json;

namespace {

// Builds one entry of a status "conditions" list. The status is the string "True" or "False", not
// a JSON boolean, and lastProbeTime starts as null; callers that need something else overwrite or
// erase it afterwards. An empty reason or message leaves its member out.
json::Object condition(const std::string& type, bool status, const std::string& time,
                       const std::string& reason = {}, const std::string& message = {})
{
   json::Object entry;
   entry.insert("type", type);
   entry.insert("status", status ? "True" : "False");
   entry.insert("lastProbeTime", json::Value());
   entry.insert("lastTransitionTime", time);
   if (!reason.empty())
      entry.insert("reason", reason);
   if (!message.empty())
      entry.insert("message", message);
   return entry;
}

// Yields an empty array when the spec has no "containers" member or it is not an array, so callers
// can loop without checking. It takes a mutable pod, which is why a caller holding a const one
// copies it first.
json::Array containersOf(json::Object& pod)
{
   json::Object spec = childObject(pod, "spec");
   auto found = spec.find("containers");
   return found != spec.end() && found->getValue().isArray() ? found->getValue().getArray()
                                                             : json::Array();
}

// Maps the pod's stage to one container's state: Starting gives "waiting", Running gives
// "running", and any other stage gives "terminated". A stage before Starting would therefore look
// terminated, so setPodProgress calls this only from Starting onwards. All containers of a pod
// share the same progress, including its times, exit code and container ID.
json::Object containerStatus(const json::Object& container, const PodProgress& progress)
{
   std::string name = stringMember(container, "name");
   std::string image = stringMember(container, "image");
   json::Object state;
   json::Object detail;
   bool running = progress.stage == PodStage::Running;
   if (progress.stage == PodStage::Starting)
   {
      detail.insert("reason", "ContainerCreating");
      state.insert("waiting", detail);
   }
   else if (running)
   {
      detail.insert("startedAt", progress.startedAt);
      state.insert("running", detail);
   }
   else
   {
      detail.insert("exitCode", progress.exitCode);
      detail.insert("reason", progress.exitCode == 0 ? "Completed" : "Error");
      detail.insert("startedAt", progress.startedAt);
      detail.insert("finishedAt", progress.finishedAt);
      detail.insert("containerID", progress.containerId);
      state.insert("terminated", detail);
   }
   json::Object status;
   status.insert("name", name);
   status.insert("state", state);
   status.insert("lastState", json::Object());
   status.insert("ready", running);
   status.insert("restartCount", 0);
   status.insert("image", image);
   if (progress.stage == PodStage::Starting)
      status.insert("imageID", "");
   else
   {
      status.insert("imageID", image + "@sha256:" +
                                  progress.containerId.substr(progress.containerId.size() - 64));
      status.insert("containerID", progress.containerId);
   }
   status.insert("started", running);
   return status;
}

json::Array addressList(const std::string& address)
{
   json::Array list;
   json::Object entry;
   entry.insert("ip", address);
   list.push_back(entry);
   return list;
}

} // namespace

// Draws each character independently, so a suffix is likely but not guaranteed to be unique.
// Length 0 gives an empty string. The non-hexadecimal alphabet has no vowels and leaves out 0, 1
// and 3.
std::string randomSuffix(size_t length, bool hexadecimal)
{
   static std::mutex mutex;
   static std::mt19937_64 random{std::random_device{}()};
   static const std::string letters = "bcdfghjklmnpqrstvwxz2456789";
   static const std::string digits = "0123456789abcdef";
   const std::string& alphabet = hexadecimal ? digits : letters;
   // The generator is shared by all threads and each draw changes its state, so the lock must
   // cover the whole loop.
   std::lock_guard<std::mutex> lock(mutex);
   std::string suffix;
   for (size_t i = 0; i < length; ++i)
      suffix += alphabet[random() % alphabet.size()];
   return suffix;
}

// Combines the job's pod template with the identity of the job. The pod name is used as given;
// generateName only records the prefix, such as "build-" for a job named "build". The result has
// no namespace, uid or node yet.
json::Object podForJob(const json::Object& job, const std::string& podName)
{
   json::Object source = job;
   json::Object jobMetadata = childObject(source, "metadata");
   json::Object podTemplate = childObject(childObject(source, "spec"), "template");
   json::Object templateMetadata = childObject(podTemplate, "metadata");
   std::string jobName = stringMember(jobMetadata, "name");
   std::string uid = stringMember(jobMetadata, "uid");

   json::Object labels = childObject(templateMetadata, "labels");
   // The job's uid and name go in under both the prefixed and the plain keys, so selectors using
   // either form find the pod. They are inserted after the template's own labels and so win over
   // equal keys there.
   labels.insert("batch.kubernetes.io/controller-uid", uid);
   labels.insert("batch.kubernetes.io/job-name", jobName);
   labels.insert("controller-uid", uid);
   labels.insert("job-name", jobName);
   json::Array owners;
   owners.push_back(jobOwnerReference(jobName, uid));

   json::Object metadata;
   metadata.insert("name", podName);
   metadata.insert("generateName", jobName + "-");
   metadata.insert("labels", labels);
   if (templateMetadata.hasMember("annotations"))
      metadata.insert("annotations", templateMetadata["annotations"]);
   metadata.insert("ownerReferences", owners);

   json::Object pod;
   pod.insert("metadata", metadata);
   pod.insert("spec", childObject(podTemplate, "spec"));
   json::Object status;
   status.insert("phase", "Pending");
   status.insert("qosClass", "BestEffort");
   pod.insert("status", status);
   return pod;
}

// Rebuilds the pod's status for the given stage. The >= tests depend on PodStage being declared in
// life cycle order, with Scheduled before Starting and both before Running and Ended; reordering
// the enum would change which members appear.
void setPodProgress(json::Object& pod, const PodProgress& progress)
{
   // An empty node name leaves an earlier assignment alone. The insert acts on the result of
   // childObject, so it reaches the pod only because that result refers to the spec inside it.
   if (!progress.nodeName.empty())
      childObject(pod, "spec").insert("nodeName", progress.nodeName);

   PodStage stage = progress.stage;
   json::Object status;
   status.insert("phase", stage == PodStage::Running ? "Running"
                          : stage == PodStage::Ended
                             ? (progress.exitCode == 0 ? "Succeeded" : "Failed")
                             : "Pending");
   json::Array conditions;
   if (stage >= PodStage::Starting)
   {
      bool ended = stage == PodStage::Ended;
      // Readiness last changed at a different moment in each stage: when the pod started, when its
      // containers began running, or when they finished. An ended pod thus reports Ready as False
      // since finishedAt.
      std::string readyTime = stage == PodStage::Starting  ? progress.startTime
                              : stage == PodStage::Running ? progress.startedAt
                                                           : progress.finishedAt;
      std::string notReady = ended ? "PodCompleted" : "ContainersNotReady";
      std::string unready;
      // Only a starting pod lists its unready containers. With containers "main" and "log" the
      // message is "containers with unready status: [main log]". In later stages the text stays
      // empty and condition() omits it.
      if (stage == PodStage::Starting)
      {
         unready = "containers with unready status: [";
         json::Array containers = containersOf(pod);
         for (unsigned i = 0; i < containers.getSize(); ++i)
            unready += (i ? " " : "") + stringMember(containers[i].getObject(), "name");
         unready += "]";
      }
      bool ready = stage == PodStage::Running;
      conditions.push_back(
         condition("Initialized", true, progress.startTime, ended ? "PodCompleted" : ""));
      conditions.push_back(condition("Ready", ready, readyTime, ready ? "" : notReady, unready));
      conditions.push_back(
         condition("ContainersReady", ready, readyTime, ready ? "" : notReady, unready));
   }
   // A pod that is scheduled but not yet starting has this as its only condition; before that, the
   // conditions member is absent altogether.
   if (stage >= PodStage::Scheduled)
      conditions.push_back(condition("PodScheduled", true, progress.scheduledAt));
   if (!conditions.isEmpty())
      status.insert("conditions", conditions);
   if (stage >= PodStage::Starting)
   {
      status.insert("hostIP", progress.hostIP);
      status.insert("hostIPs", addressList(progress.hostIP));
      // The host address is known as soon as the pod starts, but the pod's own address is reported
      // only once its containers have run.
      if (stage != PodStage::Starting)
      {
         status.insert("podIP", progress.podIP);
         status.insert("podIPs", addressList(progress.podIP));
      }
      status.insert("startTime", progress.startTime);
      json::Array statuses;
      json::Array containers = containersOf(pod);
      for (unsigned i = 0; i < containers.getSize(); ++i)
         if (containers[i].isObject())
            statuses.push_back(containerStatus(containers[i].getObject(), progress));
      status.insert("containerStatuses", statuses);
   }
   // Repeated from podForJob because the insert below replaces the earlier status as a whole.
   status.insert("qosClass", "BestEffort");
   pod.insert("status", status);
}

// An empty condition means the job is still going, and no conditions are written. Any condition
// other than "Complete" is reported with the backoff limit reason and message.
void setJobStatus(json::Object& job, const JobProgress& progress)
{
   json::Object status;
   if (!progress.condition.empty())
   {
      bool complete = progress.condition == "Complete";
      json::Object entry = condition(progress.condition, true, progress.conditionTime,
                                     complete ? "" : "BackoffLimitExceeded",
                                     complete ? "" : "Job has reached the specified backoff limit");
      // Replaces the null that condition() put there, as job conditions carry a real probe time.
      entry.insert("lastProbeTime", progress.conditionTime);
      json::Array conditions;
      conditions.push_back(entry);
      status.insert("conditions", conditions);
   }
   status.insert("startTime", progress.startTime);
   if (!progress.completionTime.empty())
      status.insert("completionTime", progress.completionTime);
   // Zero counts of active, succeeded and failed pods are left out, so a reader must take a
   // missing member as 0. In contrast, terminating and ready are written even when they are 0.
   if (progress.active > 0)
      status.insert("active", progress.active);
   if (progress.succeeded > 0)
      status.insert("succeeded", progress.succeeded);
   if (progress.failed > 0)
      status.insert("failed", progress.failed);
   status.insert("terminating", 0);
   status.insert("uncountedTerminatedPods", json::Object());
   status.insert("ready", progress.ready);
   job.insert("status", status);
}

// Describes an event about the subject, whose kind, apiVersion and metadata are copied into
// involvedObject. An empty fieldPath or host is omitted, and without a host the component also
// serves as reportingInstance.
json::Object simulatedEvent(const json::Object& subject, const std::string& fieldPath,
                            const std::string& reason, const std::string& message,
                            const std::string& type, const std::string& component,
                            const std::string& host)
{
   json::Object source = subject;
   json::Object subjectMetadata = childObject(source, "metadata");
   std::string name = stringMember(subjectMetadata, "name");
   json::Object involved;
   involved.insert("kind", stringMember(source, "kind"));
   involved.insert("namespace", stringMember(subjectMetadata, "namespace"));
   involved.insert("name", name);
   involved.insert("uid", stringMember(subjectMetadata, "uid"));
   involved.insert("apiVersion", stringMember(source, "apiVersion"));
   std::string version = stringMember(subjectMetadata, "resourceVersion");
   if (!version.empty())
      involved.insert("resourceVersion", version);
   if (!fieldPath.empty())
      involved.insert("fieldPath", fieldPath);

   json::Object metadata;
   // The random part lets several events about one subject have different names; 16 hex digits
   // give 64 random bits.
   metadata.insert("name", name + "." + randomSuffix(16, true));
   json::Object eventSource;
   eventSource.insert("component", component);
   if (!host.empty())
      eventSource.insert("host", host);
   // Read once so that the first and last timestamps are identical, which fits a count of 1.
   std::string now = nowTimestamp();
   json::Object event;
   event.insert("metadata", metadata);
   event.insert("involvedObject", involved);
   event.insert("reason", reason);
   event.insert("message", message);
   event.insert("source", eventSource);
   event.insert("firstTimestamp", now);
   event.insert("lastTimestamp", now);
   event.insert("count", 1);
   event.insert("type", type);
   event.insert("eventTime", json::Value());
   event.insert("reportingComponent", component);
   event.insert("reportingInstance", host.empty() ? component : host);
   return event;
}

// Marks the job as the controlling owner. The uid written here is what dropOwnerReferences
// compares against, so it must be the same one the job carries in its metadata.
json::Object jobOwnerReference(const std::string& jobName, const std::string& uid)
{
   json::Object owner;
   owner.insert("apiVersion", "batch/v1");
   owner.insert("kind", "Job");
   owner.insert("name", jobName);
   if (!uid.empty())
      owner.insert("uid", uid);
   owner.insert("controller", true);
   owner.insert("blockOwnerDeletion", true);
   return owner;
}

// Removes the references to one owner by uid, not by name, so an owner recreated under the same
// name is not affected. Entries that are not objects are kept untouched, and if nothing remains
// the member stays as an empty array.
void dropOwnerReferences(json::Object& object, const std::string& uid)
{
   json::Object metadata = childObject(object, "metadata");
   auto found = metadata.find("ownerReferences");
   if (found == metadata.end() || !found->getValue().isArray())
      return;
   json::Array kept;
   for (const json::Value& owner : found->getValue().getArray())
   {
      if (!owner.isObject() || stringMember(owner.getObject(), "uid") != uid)
         kept.push_back(owner);
   }
   // The local metadata must refer to the object's own member for this to take effect, as with the
   // spec in setPodProgress.
   metadata.insert("ownerReferences", kept);
}

json::Array nodeAddresses(const std::string& name, const std::string& address)
{
   json::Array addresses;
   // The pair type is spelled out because a range-for cannot deduce an element type from bare
   // nested braces.
   for (const auto& [kind, value] : {std::pair<std::string, std::string>{"InternalIP", address},
                                     std::pair<std::string, std::string>{"Hostname", name}})
   {
      json::Object entry;
      entry.insert("type", kind);
      entry.insert("address", value);
      addresses.push_back(entry);
   }
   return addresses;
}

// Reports a node that is always ready. One clock reading serves both the transition and the
// heartbeat, so each call makes the node look as if it had just become ready.
json::Array nodeConditions()
{
   std::string now = nowTimestamp();
   json::Object ready =
      condition("Ready", true, now, "KubeletReady", "kubelet is posting ready status");
   (void)ready.erase("lastProbeTime"); // nodes report heartbeats instead
   ready.insert("lastHeartbeatTime", now);
   json::Array conditions;
   conditions.push_back(ready);
   return conditions;
}

json::Object simulatedNode(const std::string& name, const std::string& address)
{
   json::Object labels;
   labels.insert("kubernetes.io/arch", "amd64");
   labels.insert("kubernetes.io/hostname", name);
   labels.insert("kubernetes.io/os", "linux");
   json::Object metadata;
   metadata.insert("name", name);
   metadata.insert("labels", labels);
   json::Object capacity;
   capacity.insert("cpu", "4");
   capacity.insert("memory", "8129448Ki");
   capacity.insert("pods", "110");
   json::Object info;
   info.insert("architecture", "amd64");
   info.insert("operatingSystem", "linux");
   info.insert("kubeletVersion", "v1.20.2");
   info.insert("containerRuntimeVersion", "containerd://1.4.3");

   json::Object status;
   status.insert("addresses", nodeAddresses(name, address));
   status.insert("conditions", nodeConditions());
   status.insert("capacity", capacity);
   // Equal to the capacity, so nothing is held back for the system and pods may use all 4 CPUs.
   status.insert("allocatable", capacity);
   status.insert("nodeInfo", info);
   json::Object node;
   node.insert("metadata", metadata);
   node.insert("spec", json::Object());
   node.insert("status", status);
   return node;
}

// Gives each container the full cpu and memory passed in, without dividing them: two containers at
// "100m" add up to 200m for the pod. A pod without containers gets an empty list.
json::Object simulatedPodMetrics(const json::Object& pod, const std::string& cpu,
                                 const std::string& memory, const std::string& window)
{
   json::Object source = pod;
   json::Object podMetadata = childObject(source, "metadata");
   json::Object metadata;
   metadata.insert("name", stringMember(podMetadata, "name"));
   metadata.insert("labels", childObject(podMetadata, "labels"));
   json::Object usage;
   usage.insert("cpu", cpu);
   usage.insert("memory", memory);
   json::Array containers;
   json::Array specContainers = containersOf(source);
   // Unlike setPodProgress when it gathers container statuses, this loop does not skip entries
   // that are not objects, so the spec must hold only objects.
   for (unsigned i = 0; i < specContainers.getSize(); ++i)
   {
      json::Object entry;
      entry.insert("name", stringMember(specContainers[i].getObject(), "name"));
      entry.insert("usage", usage);
      containers.push_back(entry);
   }
   json::Object metrics;
   metrics.insert("metadata", metadata);
   metrics.insert("timestamp", nowTimestamp());
   metrics.insert("window", window);
   metrics.insert("containers", containers);
   return metrics;
}

} // namespace kubernetes
} // namespace test
} // namespace tavrind
