/*
 * JobControl.hpp
 *
 * The launcher's job control operations on the cluster. Suspend, resume and
 * stop signal every process of the job's first pod that may be signalled,
 * through a kill command run in the pod over the exec websocket; kill and
 * cancel delete the Kubernetes job with its pods and its Service. Both
 * choose the job's own Kubernetes job by its uid where it is known: a Job
 * that has been given the name since is left alone, and a job whose Job is
 * gone counts as deleted. A signal
 * counts as sent only when the server reports that the shell ended well;
 * suspend and resume then set the job's status, and any other end of the
 * exec changes nothing and is answered with error 9 naming the pod and
 * quoting the server. The other operations leave the status to the pod
 * watch, except that a deletion is reported to the deletion handlers (the
 * job ends "Killed" or "Canceled" once it is taken). A kill or cancel is
 * done once the cluster has taken the Job's deletion: the cluster removes
 * its pods. A Job deletion whose answer was lost is settled before the
 * answer by the same deletion sent again (KubernetesApi::fullyDeleteJob):
 * taken, or the Job found gone, is done, and a second deletion that fails
 * too is error 9 with the deletion reported as unsettled (the first may
 * still be carried out). A later step that fails (the Service,
 * the plugin's own pod deletions) is logged once as a warning and the
 * answer is still the job-control response; the garbage collector takes
 * the pods, and the Service named after the Job's uid is handed to
 * onServiceLeft, which deletes it until it is gone (one without a known
 * uid goes with the prune). Each request gets exactly one answer: the
 * job-control response, or an error response (8 for a job without pods, 9
 * for an operation that failed in the cluster, 2 for an unknown operation).
 *
 * Threads: called on a request thread, which holds the job's lock only while
 * the work starts; completions run on pool threads and take the job's lock
 * again around a status change and its response. Completions hold the job,
 * the client, the notifier and the sender.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_JOB_CONTROL_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_JOB_CONTROL_HPP

#include <cstdint>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <job_launcher/impls/Job.hpp>
#include <job_launcher/impls/JobStatusNotifier.hpp>
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>
#include "api/ResponseSender.hpp"
#include <job_launcher/plugins/PluginRequest.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

// Told of a kill's or a cancel's deletion of the job's Kubernetes job: as
// it starts (with the job's lock held), once the cluster has taken it
// (before the answer), when it failed, and when its outcome could not be
// told (its answer was lost, and the deletion sent again failed too).
// Each may be empty.
struct JobDeletionHandlers
{
   boost::function<void(const JobLock&, const JobPtr&)> onStarted;
   boost::function<void(const JobPtr&)> onTaken;
   boost::function<void(const JobPtr&)> onFailed;
   boost::function<void(const JobPtr&)> onUnsettled;
   // The job's pods as the deletion read them once its Job was gone, before
   // it deleted them.
   boost::function<void(const JobPtr&, const core::json::Array& pods)> onPodsRead;
   // A Service the job's Job left, as a step after its deletion failed: it
   // is deleted again until it is gone (by its name; the job's id is for the
   // log).
   boost::function<void(const std::string& serviceName, const std::string& jobId)> onServiceLeft;
};

void controlJob(const boost::shared_ptr<KubernetesApi>& kubernetesApi,
                const JobStatusNotifierPtr& notifier, const ResponseSender& sender,
                const JobDeletionHandlers& deletion, uint64_t requestId,
                plugins::JobControlOperation operation, const JobPtr& job);

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
