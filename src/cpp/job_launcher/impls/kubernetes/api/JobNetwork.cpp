#include "api/JobNetwork.hpp"

#include <string>
#include <vector>

#include <shared_core/Logger.hpp>

#include "objects/KubernetesObjectReaders.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

void answerJobNetwork(const boost::shared_ptr<KubernetesApi>& kubernetesApi,
                      const ResponseSender& sender, uint64_t requestId, const JobPtr& job)
{
   kubernetesApi->getNodes(
      [sender, requestId, job](const core::json::Array& nodes) {
         JobLock lock = job->lock();
         sender.send(plugins::JobNetworkResponse(requestId, sender.nextResponseId(), job->host,
                                                 getIpAddressesForNode(nodes, job->host)));
      },
      [sender, requestId, job](const core::Error& error) {
         core::log::logError(error, ERROR_LOCATION);
         // The host stands in for the node's addresses; a job not yet placed
         // has none, and an empty text is no address.
         JobLock lock = job->lock();
         std::vector<std::string> addresses;
         if (!job->host.empty())
            addresses.push_back(job->host);
         sender.send(
            plugins::JobNetworkResponse(requestId, sender.nextResponseId(), job->host, addresses));
      });
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
