/*
 * Builds in-memory Kubernetes objects for tests by loading a JSON fixture from disk and
 * overwriting the parts a test depends on. Each builder starts from namedFixture, which reads the
 * file through fixtureObject and strips the recorded identity, then sets its own labels, spec and
 * status. The objects refer to one another by convention: a shared job-name label ties pods and
 * services to a job, and the container name "c" ties pod specs, statuses, events and metrics
 * together. Fixture members not touched here keep the values in the file.
 */
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ObjectAccess.hpp"
#include "SimulatedObjects.hpp"

namespace tavrind {
namespace test {
namespace kubernetes {

namespace json = core::json;

namespace {

// A true result from setValueAtPointerPath means failure. Throwing makes a fixture whose shape no
// longer fits a pointer stop the test at setup instead of yielding a half-edited object.
template<typename T>
void set(json::Object& object, const std::string& pointer, const T& value)
{
   if (object.setValueAtPointerPath(pointer, value))
      throw std::runtime_error("cannot set " + pointer + " in a fixture object");
}

// The single source of the label that links objects: jobObject puts it on the pod template,
// podObject on the pod, and serviceObject uses it as both label and selector. Changing the key
// here keeps them in step.
json::Object labelsOf(const std::string& jobName)
{
   json::Object labels;
   labels.insert("job-name", jobName);
   return labels;
}

// A fixture with its metadata made that of a new object of the name: the
// server-owned members and a pending deletion's marks removed.
json::Object namedFixture(const std::string& file, const std::string& name)
{
   json::Object object = fixtureObject(file);
   // The edits below are never inserted back into object, so they depend on childObject returning
   // a handle onto the member itself. With a copy, the returned object would keep the fixture's
   // old metadata.
   json::Object metadata = childObject(object, "metadata");
   for (const char* member :
        {"namespace", "uid", "resourceVersion", "creationTimestamp", "selfLink", "generateName",
         "deletionTimestamp", "deletionGracePeriodSeconds", "finalizers", "ownerReferences",
         "generation"})
      (void)metadata.erase(member); // absent members are fine
   metadata.insert("name", name);
   // Labels start empty rather than absent. Jobs, events and pod metrics leave them so; the pod,
   // service and node builders replace them.
   metadata.insert("labels", json::Object());
   return object;
}

} // namespace

// An empty TAVRIND_FIXTURES_DIR counts as unset, so both cases fall back to the directory compiled
// in through the macro.
std::string fixturesDirectory()
{
   const char* directory = std::getenv("TAVRIND_FIXTURES_DIR");
   return directory && *directory ? directory : TAVRIND_SOURCE_FIXTURES_DIR;
}

// Reads the file again on every call, so callers can change the result without affecting later
// ones. A file that can't be opened and one that doesn't parse raise the same exception, which
// carries the full path.
json::Object fixtureObject(const std::string& file)
{
   std::string path = fixturesDirectory() + "/kubernetes/" + file;
   std::ifstream in(path);
   std::stringstream text;
   text << in.rdbuf();
   json::Object object;
   if (!in || object.parse(text.str()))
      throw std::runtime_error("cannot read the fixture " + path);
   return object;
}

json::Object jobObject(const std::string& name)
{
   json::Object job = namedFixture("batch.v1.Job.json", name);
   set(job, "/spec/template/metadata/labels", labelsOf(name));
   // The fixture's template keeps a submitted job's annotations; a job made
   // here carries none until a test gives it some.
   set(job, "/spec/template/metadata/annotations", json::Object());
   set(job, "/spec/template/spec/containers/0/name", "c");
   set(job, "/spec/template/spec/restartPolicy", "Never");
   (void)job.erase("status"); // a new job's status is the server's to fill
   // Built from an empty object, so no completion time or succeeded or failed count survives from
   // the fixture: the job looks just started, with one active pod.
   json::Object status;
   status.insert("active", 1);
   status.insert("startTime", nowTimestamp());
   job.insert("status", status);
   return job;
}

// The phase decides the container state as well as status.phase, so the two agree. For example,
// "Failed" gives a terminated state with exit code 1 and reason "Error", with ready and started
// both false.
json::Object podObject(const std::string& name, const std::string& jobName,
                       const std::string& phase, const std::string& nodeName)
{
   json::Object pod = namedFixture("core.v1.Pod.json", name);
   set(pod, "/metadata/labels", labelsOf(jobName));
   set(pod, "/metadata/generateName", jobName + "-");
   json::Array owners;
   // namedFixture removed the recorded owners and generateName; the pod gets new ones that point
   // to jobName.
   owners.push_back(jobOwnerReference(jobName, ""));
   set(pod, "/metadata/ownerReferences", owners);
   set(pod, "/spec/containers/0/name", "c");
   set(pod, "/spec/nodeName", nodeName);
   set(pod, "/spec/restartPolicy", "Never");
   set(pod, "/spec/initContainers", json::Array());
   set(pod, "/spec/ephemeralContainers", json::Array());

   // Edited in place through the handle, like the metadata in namedFixture. Status members not
   // named here stay as in the fixture.
   json::Object status = childObject(pod, "status");
   status.insert("phase", phase);
   status.insert("hostIP", "127.0.0.1");
   status.insert("podIP", "127.0.0.1");
   status.insert("startTime", nowTimestamp());
   status.insert("conditions", json::Array());
   status.insert("initContainerStatuses", json::Array());
   status.insert("ephemeralContainerStatuses", json::Array());
   (void)status.erase("message");
   (void)status.erase("reason");
   (void)status.erase("nominatedNodeName");

   // Holds exactly one of waiting, running or terminated, as Kubernetes expects of a container
   // state. It replaces the fixture's whole state below, so no second key can linger.
   json::Object state;
   if (phase == "Pending")
   {
      json::Object waiting;
      waiting.insert("reason", "ContainerCreating");
      state.insert("waiting", waiting);
   }
   else if (phase == "Running")
   {
      json::Object running;
      running.insert("startedAt", nowTimestamp());
      state.insert("running", running);
   }
   else
   {
      // Any phase other than "Pending" or "Running" arrives here, and all but "Succeeded" count as
      // failures, including a misspelled one.
      bool succeeded = phase == "Succeeded";
      json::Object terminated;
      terminated.insert("exitCode", succeeded ? 0 : 1);
      terminated.insert("reason", succeeded ? "Completed" : "Error");
      terminated.insert("startedAt", nowTimestamp());
      terminated.insert("finishedAt", nowTimestamp());
      terminated.insert("containerID", "containerd://" + name);
      state.insert("terminated", terminated);
   }
   set(pod, "/status/containerStatuses/0/name", "c");
   set(pod, "/status/containerStatuses/0/state", state);
   set(pod, "/status/containerStatuses/0/lastState", json::Object());
   set(pod, "/status/containerStatuses/0/ready", phase == "Running");
   set(pod, "/status/containerStatuses/0/started", phase == "Running");
   set(pod, "/status/containerStatuses/0/restartCount", 0);
   return pod;
}

// Returns an empty string when metadata is missing or not an object, or when uid is missing or not
// a string. Objects fresh from the builders give that result, since namedFixture erases uid.
std::string uidOfObject(const json::Object& object)
{
   const json::Value metadata = object.memberValue("metadata");
   if (!metadata.isObject())
      return std::string();
   const json::Value uid = metadata.getObject().memberValue("uid");
   return uid.isString() ? uid.getString() : std::string();
}

// The selector equals the labels podObject gives its pods, so the service selects the pods of
// jobName. The one port replaces the fixture's list: port 8080 becomes "port-8080" with target
// port 8080, while nodePort is taken as passed.
json::Object serviceObject(const std::string& name, const std::string& jobName, int port,
                           int nodePort)
{
   json::Object service = namedFixture("core.v1.Service.json", name);
   set(service, "/metadata/labels", labelsOf(jobName));
   json::Object servicePort;
   servicePort.insert("name", "port-" + std::to_string(port));
   servicePort.insert("protocol", "TCP");
   servicePort.insert("port", port);
   servicePort.insert("targetPort", port);
   servicePort.insert("nodePort", nodePort);
   json::Array ports;
   ports.push_back(servicePort);
   set(service, "/spec/ports", ports);
   set(service, "/spec/selector", labelsOf(jobName));
   set(service, "/spec/type", "NodePort");
   set(service, "/status", json::Object());
   return service;
}

json::Object eventObject(const std::string& name, const std::string& podName,
                         const std::string& reason, const std::string& message,
                         const std::string& type)
{
   json::Object event = namedFixture("core.v1.Event.json", name);
   // Identifies the pod by name alone, with no uid or namespace. The field path names container
   // "c", matching what podObject creates.
   json::Object involved;
   involved.insert("kind", "Pod");
   involved.insert("name", podName);
   involved.insert("apiVersion", "v1");
   involved.insert("fieldPath", "spec.containers{c}");
   event.insert("involvedObject", involved);
   event.insert("reason", reason);
   event.insert("message", message);
   event.insert("type", type);
   json::Object source;
   source.insert("component", "kubelet");
   source.insert("host", "node-1");
   event.insert("source", source);
   event.insert("firstTimestamp", nowTimestamp());
   event.insert("lastTimestamp", nowTimestamp());
   event.insert("count", 1);
   event.insert("eventTime", json::Value());
   (void)event.erase("series");
   (void)event.erase("related");
   return event;
}

// The name also becomes the hostname label, the usual key for matching a node by host. Addresses
// and conditions are replaced whole, so none from the fixture remain.
json::Object nodeObject(const std::string& name, const std::string& internalAddress)
{
   json::Object node = namedFixture("core.v1.Node.json", name);
   json::Object labels;
   labels.insert("kubernetes.io/hostname", name);
   set(node, "/metadata/labels", labels);
   set(node, "/status/addresses", nodeAddresses(name, internalAddress));
   set(node, "/status/conditions", nodeConditions());
   (void)childObject(node, "status").erase("phase");
   return node;
}

// The metrics object takes the pod's own name, which is how a reader pairs the two. The cpu,
// memory and window strings are stored unchanged, so callers pass Kubernetes notation, such as
// "250m" for a quarter of a core.
json::Object podMetricsObject(const std::string& podName, const std::string& cpu,
                              const std::string& memory, const std::string& window)
{
   json::Object metrics = namedFixture("metrics.k8s.io.v1beta1.PodMetrics.json", podName);
   set(metrics, "/timestamp", nowTimestamp());
   set(metrics, "/window", window);
   set(metrics, "/containers/0/name", "c");
   set(metrics, "/containers/0/usage/cpu", cpu);
   set(metrics, "/containers/0/usage/memory", memory);
   return metrics;
}

} // namespace kubernetes
} // namespace test
} // namespace tavrind
