/*
 * Repeats the deletion of a Service until it succeeds. deleteService starts a call only if the
 * deletions' book takes the name; the answer reaches onDeleted, which closes the entry, or
 * onDeleteFailed, which gives the book onRetry as the handler for the next try. onRetry starts the
 * same call again.
 */
#include "watch/LeftServiceDeleter.hpp"

#include <shared_core/Logger.hpp>
#include <shared_core/WeakHandler.hpp>

#include <job_launcher/Util.hpp>
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>
#include "client/KubernetesReplies.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

// The client must not be null: its I/O service is taken here for the book.
LeftServiceDeleter::LeftServiceDeleter(const boost::shared_ptr<KubernetesApi>& kubernetesApi,
                                       const RetryBackoff& retries)
   : kubernetesApi_(kubernetesApi), deletions_(kubernetesApi->getIoService(), retries)
{}

void LeftServiceDeleter::deleteService(const std::string& serviceName, const std::string& jobId)
{
   if (deletions_.take(serviceName, jobId))
      startDeletion(serviceName);
}

// A boost::shared_ptr must already own this object, or shared_from_this() throws.
void LeftServiceDeleter::startDeletion(const std::string& serviceName)
{
   // Clean-up, which no launcher request waits for.
   kubernetesApi_->deleteService(
      serviceName,
      core::weakHandler(shared_from_this(), &LeftServiceDeleter::onDeleted, serviceName),
      core::weakHandler(shared_from_this(), &LeftServiceDeleter::onDeleteFailed, serviceName),
      KubernetesApi::background());
}

void LeftServiceDeleter::onDeleted(const std::string& serviceName)
{
   // Not found is a deletion done, too: the client answers it so.
   deletions_.done(serviceName);
}

void LeftServiceDeleter::onDeleteFailed(const std::string& serviceName, const core::Error& error)
{
   std::string jobId;
   const unsigned failures = deletions_.failed(
      serviceName, core::weakHandler(shared_from_this(), &LeftServiceDeleter::onRetry, serviceName),
      &jobId);
   if (failures == 0)
      return;
   // A count of 1 goes on to the warning below; 2, 3 and later ones end here, so a long outage
   // does not repeat it.
   if (failures > 1)
   {
      util::debugLogError(error);
      return;
   }
   core::log::logWarningMessage("Service " + serviceName + " of job " + jobId +
                                " could not be deleted (" + describeServerAnswer(error) +
                                "): it is deleted again until it is gone");
}

void LeftServiceDeleter::onRetry(const std::string& serviceName,
                                 const boost::system::error_code& ec)
{
   // A cancelled timer also calls its handler, with an error, and must not start a deletion.
   if (ec)
      return;
   // Only this timer starts the next try: the entry is still there.
   startDeletion(serviceName);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
