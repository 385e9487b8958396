/*
 * Answers cluster information, job control and job network requests. The first is answered
 * directly; the other two go to free functions, which get the client and a ResponseSender to reply
 * through. Both routes draw response ids from the same responseId_ counter and send through the
 * same communicator.
 */
#include <job_launcher/impls/kubernetes/Api.hpp>

#include <shared_core/system/User.hpp>

#include <job_launcher/impls/IFrameworkCommunicator.hpp>
#include <job_launcher/impls/kubernetes/ClusterInfo.hpp>
#include <job_launcher/impls/kubernetes/JobControl.hpp>
#include <job_launcher/impls/kubernetes/JobNetwork.hpp>
#include <job_launcher/impls/kubernetes/ResponseSender.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

ResponseSender Api::responseSender()
{
   boost::shared_ptr<Api> api = self();
   ResponseSender sender;
   // Drawing an id and sending are separate steps, so whoever builds a response takes its id here
   // first and then passes the response to send.
   sender.nextResponseId = [api]() -> uint64_t { return api->responseId_++; };
   sender.send = [api](const plugins::PluginResponse& response) {
      api->launcherCommunicator_->sendResponse(response);
   };
   return sender;
}

void Api::getClusterInfo(const boost::shared_ptr<plugins::ClusterInfoRequest>& request)
{
   const uint64_t requestId = request->getRequestId();
   core::system::User user;
   // Without a resolved user this method sends nothing further and draws no response id.
   if (!getUser(requestId, request->getRequestUsername(), &user))
      return;
   launcherCommunicator_->sendResponse(clusterInfoResponse(requestId, responseId_++, *userProfiles_, user));
}

void Api::controlJob(const boost::shared_ptr<plugins::JobControlRequest>& request, const JobPtr& job)
{
   // The qualifier is needed: inside this class, plain controlJob would find the member and hide
   // the free function.
   kubernetes::controlJob(kubernetesApi_, jobStatusNotifier_, responseSender(), request->getRequestId(),
                          request->getOperation(), job);
}

void Api::getJobNetwork(const boost::shared_ptr<plugins::JobNetworkRequest>& request, const JobPtr& job)
{
   answerJobNetwork(kubernetesApi_, responseSender(), request->getRequestId(), job);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
