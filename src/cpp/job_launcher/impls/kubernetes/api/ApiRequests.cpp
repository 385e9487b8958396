/*
 * Answers cluster-info, job-control and job-network requests, handing the cluster work to free
 * functions that get what they need as arguments. Cluster info is answered at once, from the
 * user's profile. The other two pass on a ResponseSender, through which an answer can go out after
 * the method has returned. Both routes draw response ids from the one responseId_ counter.
 */
#include "api/Api.hpp"

#include <shared_core/WeakHandler.hpp>
#include <shared_core/system/User.hpp>

#include <job_launcher/impls/IFrameworkCommunicator.hpp>
#include "api/ClusterInfo.hpp"
#include "api/JobControl.hpp"
#include "api/JobNetwork.hpp"
#include "api/ResponseSender.hpp"
#include <job_launcher/impls/kubernetes/watch/KubernetesJobStatusWatcher.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

ResponseSender Api::responseSender()
{
   // Weakly: the Api lives for the whole run anyway, and a request still in
   // flight when the pool stops sits in the I/O context that the Api owns
   // through its communicator, so a strong hold would keep both for ever.
   boost::weak_ptr<Api> weakThis = self();
   ResponseSender sender;
   // With the counter at 7, this answer takes 7 and the next one 8. Once the Api is gone the id is
   // 0, which send below never delivers, as it then does nothing either.
   sender.nextResponseId = [weakThis]() -> uint64_t {
      boost::shared_ptr<Api> api = weakThis.lock();
      return api ? api->responseId_++ : 0;
   };
   sender.send = [weakThis](const plugins::PluginResponse& response) {
      if (boost::shared_ptr<Api> api = weakThis.lock())
         api->launcherCommunicator_->sendResponse(response);
   };
   return sender;
}

void Api::getClusterInfo(const boost::shared_ptr<plugins::ClusterInfoRequest>& request)
{
   const uint64_t requestId = request->getRequestId();
   core::system::User user;
   if (!getUser(requestId, request->getRequestUsername(), &user))
      return;
   launcherCommunicator_->sendResponse(
      clusterInfoResponse(requestId, responseId_++, *userProfiles_, user));
}

void Api::controlJob(const boost::shared_ptr<plugins::JobControlRequest>& request,
                     const JobPtr& job)
{
   // Deletion progress goes to the status watcher, not to the Api, and a Service left behind goes
   // to leftServices_. Each handler is bound weakly to the object it calls, so a pending deletion
   // keeps neither alive.
   JobDeletionHandlers deletion;
   deletion.onStarted =
      core::weakHandler(jobStatusWatcher_, &KubernetesJobStatusWatcher::startJobDeletion);
   deletion.onTaken =
      core::weakHandler(jobStatusWatcher_, &KubernetesJobStatusWatcher::applyJobDeleted);
   deletion.onFailed =
      core::weakHandler(jobStatusWatcher_, &KubernetesJobStatusWatcher::applyJobDeletionFailed);
   deletion.onServiceLeft = core::weakHandler(leftServices_, &LeftServiceDeleter::deleteService);
   deletion.onUnsettled =
      core::weakHandler(jobStatusWatcher_, &KubernetesJobStatusWatcher::applyJobDeletionUnsettled);
   deletion.onPodsRead =
      core::weakHandler(jobStatusWatcher_, &KubernetesJobStatusWatcher::notePodsAtDeletion);
   kubernetes::controlJob(kubernetesApi_, jobStatusNotifier_, responseSender(), deletion,
                          request->getRequestId(), request->getOperation(), job);
}

void Api::getJobNetwork(const boost::shared_ptr<plugins::JobNetworkRequest>& request,
                        const JobPtr& job)
{
   answerJobNetwork(kubernetesApi_, responseSender(), request->getRequestId(), job);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
