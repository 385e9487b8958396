/*
 * SimulatedCluster.hpp
 *
 * Plays the controllers and the nodes of a cluster on a FakeKubernetesApi,
 * so that a client sees jobs run: for every batch Job that a client
 * creates, a pod named after the job goes through Pending, Running and
 * Succeeded or Failed over time, with the Job's status kept in step, the
 * events that the job controller, the scheduler and the kubelet write, the
 * pod's log and its metrics while it runs. The container's command is read
 * as a tiny shell script: `echo WORDS` prints its words, `sleep SECONDS`
 * lets time pass, `exit CODE` ends it with that code, `trap '' TERM` makes
 * it ignore SIGTERM; a script that never sleeps runs for one step. Pod exec
 * runs "kill -SIGSTOP -1" (the pod's time stands still), "kill -SIGCONT -1"
 * (it goes on) and "kill -SIGTERM -1" (the pod fails with exit code 143,
 * unless it ignores SIGTERM); attach writes what it is given on standard
 * input into the pod's log. Deleting a Job deletes its pods as its
 * propagation policy says; a pod being deleted is ended here, as its
 * kubelet would (this object claims the kubelet of the pods it runs, so
 * the server leaves their end to it): after the server's podStopDelay a
 * running pod gets SIGTERM and fails with exit code 143 (one that ignores
 * SIGTERM is killed with 137 once the grace of its deletion has run out;
 * a deletion with grace 0 kills it with 137 after podStopDelay, also one
 * under way), one whose containers never started just stops, and after the
 * server's podRemovalDelay more the kubelet's last deletion with grace 0
 * follows (FakeKubernetesApi::finishPodDeletion); the server's job
 * controller then takes the pod's tracking finalizer off, and the pod goes.
 * A pod that ends on its own loses that finalizer the same way and stays.
 * Once it has claimed a pod, it writes no other phase over it.
 *
 * Threads: a timer thread of its own moves the pods on; the server's
 * change observer, kubelet claim and pod-stream hooks only take note under
 * this object's mutex, and the timer thread calls the server without
 * holding it. The server must outlive this object; the destructor takes the
 * hooks back and joins the thread.
 *
 * Link: tavrind_test_kubernetes.
 */
#ifndef TEST_SUPPORT_KUBERNETES_SIMULATED_CLUSTER_HPP
#define TEST_SUPPORT_KUBERNETES_SIMULATED_CLUSTER_HPP

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <test_support/kubernetes/FakeKubernetesApi.hpp>

namespace tavrind {
namespace test {
namespace kubernetes {

struct SimulationOptions
{
   // The time between a pod's phases, and between its metrics samples.
   std::chrono::milliseconds step{500};
   // The nodes (name, internal address) that pods are placed on in turn.
   std::vector<std::pair<std::string, std::string>> nodes = {{"node-1", "127.0.0.11"},
                                                             {"node-2", "127.0.0.12"}};
};

class SimulatedCluster
{
public:
   explicit SimulatedCluster(FakeKubernetesApi& api, const SimulationOptions& options = {});
   ~SimulatedCluster();
   SimulatedCluster(const SimulatedCluster&) = delete;
   SimulatedCluster& operator=(const SimulatedCluster&) = delete;

   struct State;

private:
   std::shared_ptr<State> state_;
};

} // namespace kubernetes
} // namespace test
} // namespace tavrind

#endif
