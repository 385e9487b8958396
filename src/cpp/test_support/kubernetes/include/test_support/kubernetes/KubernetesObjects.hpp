/*
 * KubernetesObjects.hpp
 *
 * Kubernetes objects for tests, made from the fixtures in the kubernetes
 * folder of fixturesDirectory() (every field that a real server may send)
 * with the fields that matter set to real values: names, labels that tie
 * pods, services and events to their job, a pod's phase and its one
 * container's state, a node's addresses, a pod's metrics. Server-owned
 * metadata (namespace, uid, resourceVersion, creation time) is left out, so
 * that FakeKubernetesApi::put fills it in as a server would.
 *
 * Plain functions; any thread. They throw std::runtime_error when a fixture
 * cannot be read.
 *
 * Link: tavrind_test_kubernetes.
 */
#ifndef TEST_SUPPORT_KUBERNETES_KUBERNETES_OBJECTS_HPP
#define TEST_SUPPORT_KUBERNETES_KUBERNETES_OBJECTS_HPP

#include <string>

#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace test {
namespace kubernetes {

// The folder that holds the fixtures' kubernetes folder: $TAVRIND_FIXTURES_DIR
// when it is set, else src/cpp/test_support/fixtures of this source tree.
std::string fixturesDirectory();

// A fixture file of the kubernetes folder, parsed, for example "core.v1.Pod.json".
core::json::Object fixtureObject(const std::string& file);

// The object's metadata.uid, "" when it has none.
std::string uidOfObject(const core::json::Object& object);

// A batch Job whose pods carry the label "job-name" = name.
core::json::Object jobObject(const std::string& name);

// A pod of the job with one container "c", in the phase "Pending",
// "Running", "Succeeded" or "Failed" (its container waiting, running, or
// terminated with exit code 0 or 1), on the node.
core::json::Object podObject(const std::string& name, const std::string& jobName,
                             const std::string& phase, const std::string& nodeName = "node-1");

// A NodePort service for the job: port and nodePort as given.
core::json::Object serviceObject(const std::string& name, const std::string& jobName, int port,
                                 int nodePort);

// An event about the pod, as the kubelet writes them ("Normal" or "Warning").
core::json::Object eventObject(const std::string& name, const std::string& podName,
                               const std::string& reason, const std::string& message,
                               const std::string& type = "Normal");

// A ready node with an internal address and its host name.
core::json::Object nodeObject(const std::string& name, const std::string& internalAddress);

// The metrics of a pod's container "c", for example "424260084n" and "35152Ki".
core::json::Object podMetricsObject(const std::string& podName, const std::string& cpu,
                                    const std::string& memory,
                                    const std::string& window = "20.055s");

} // namespace kubernetes
} // namespace test
} // namespace tavrind

#endif
