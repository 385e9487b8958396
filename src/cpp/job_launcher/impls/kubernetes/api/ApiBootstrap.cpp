#include "api/Api.hpp"

#include <shared_core/WeakHandler.hpp>

#include <job_launcher/impls/kubernetes/api/JobsRebuild.hpp>
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>
#include <job_launcher/impls/kubernetes/watch/KubernetesJobRepository.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

core::Error Api::bootstrap(WatchStartState* watchStart)
{
   RebuiltJobFollowUp followUp;
   followUp.whenRunning = [this](const JobPtr& job, const JobFollowUpNeeds& needs) {
      const std::string key = "BOOTSTRAP." + job->id;
      addJobSubscription(
         key, jobStatusNotifier_->subscribe(
                 job->id, core::weakHandler(self(), &Api::onRebuiltJobStatus, key, needs)));
   };
   followUp.now = [this](const JobPtr& job, const JobFollowUpNeeds& needs) {
      if (needs.writeStdin)
         writeJobStdin(job);
      if (needs.createService)
         createJobService(job);
   };

   // Ends with the pruning pass, so completed jobs past their expiry go
   // before the watches begin.
   return rebuildJobs(*kubernetesApi_, static_cast<KubernetesJobRepository&>(*jobRepository_),
                      *jobPruner_, followUp, watchStart, refusedJobs_.get(), leftServices_.get());
}

void Api::onRebuiltJobStatus(const std::string& key, const JobFollowUpNeeds& needs,
                             const JobPtr& job, const JobStatusChange&)
{
   JobLock jobLock = job->lock();
   // What the job needs was decided at start, from the job as the cluster
   // kept it.
   followUp(jobLock, job, key, needs.writeStdin, needs.createService);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
