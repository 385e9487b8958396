/*
 * JobsRebuild.hpp
 *
 * The plugin keeps its jobs only in memory while they live on in the
 * cluster: at start the repository is rebuilt from the namespace's
 * Kubernetes jobs, pods and services, so that jobs of an earlier run are
 * known again with their pods and their published ports. Jobs that still
 * need their standard input written or a Service created are handed to the
 * follow-up: one still starting is followed until it runs, one already
 * running gets both at once. The Services are listed first, then the Jobs
 * and the pods: a Service that the plugin made for a Job that is gone
 * (named after a uid that no Job of the later Job list has, and labelled
 * with a job's name) is handed to the deleter of left Services, since no
 * prune ever comes for it; a Job is always made before its Service, so one
 * made meanwhile by another plugin process keeps its Service. Completed
 * jobs past their expiry are pruned last.
 *
 * Threads: runs once, on the main thread before the watches start and
 * before any request arrives; its list calls run to their end on private
 * I/O contexts on that thread, so nothing else touches the jobs meanwhile.
 * The deletions it starts (of refused Jobs, of left Services) are queued on
 * the shared I/O context and run once its pool does.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_JOBS_REBUILD_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_JOBS_REBUILD_HPP

#include <boost/function.hpp>

#include <shared_core/Error.hpp>

#include <job_launcher/impls/Job.hpp>
#include <job_launcher/impls/JobPruner.hpp>
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>
#include <job_launcher/impls/kubernetes/watch/KubernetesJobRepository.hpp>
#include <job_launcher/impls/kubernetes/watch/KubernetesJobStatusWatcher.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

class LeftServiceDeleter;

// What a rebuilt job still needs once it runs: its standard input written,
// a Service for its unpublished ports.
struct JobFollowUpNeeds
{
   bool writeStdin;
   bool createService;
};

struct RebuiltJobFollowUp
{
   // For a job found "Pending": follow it until it runs.
   boost::function<void(const JobPtr&, const JobFollowUpNeeds&)> whenRunning;
   // For a job found "Running": do what it needs now.
   boost::function<void(const JobPtr&, const JobFollowUpNeeds&)> now;
};

// The first failed list call ends the rebuild with its error; the jobs
// added before it stay, and no pruning pass runs. Objects that cannot be
// read are logged and skipped. When watchStart is given, it receives the
// listed pods of the jobs it knows and the versions of the pod and service
// lists, from which the status watcher goes on.
// A Job of a refused submission is deleted through refusedJobs, when given,
// instead of being taken in; a Service left by a gone Job through
// leftServices, when given, with one INFO line each saying why.
core::Error rebuildJobs(KubernetesApi& kubernetesApi, KubernetesJobRepository& repository,
                        JobPruner& pruner, const RebuiltJobFollowUp& followUp,
                        WatchStartState* watchStart = nullptr,
                        RefusedJobDeleter* refusedJobs = nullptr,
                        LeftServiceDeleter* leftServices = nullptr);

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
