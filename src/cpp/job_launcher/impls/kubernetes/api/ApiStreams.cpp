/*
 * Builds the streams that carry a job's output and its resource use back to the launcher. Both
 * methods copy the job's id and uid under its lock and release it before the stream is made, so
 * the streams are given these copies and not the job itself. Only the resource stream requires a
 * running job.
 */
#include "api/Api.hpp"

#include <boost/make_shared.hpp>

#include <shared_core/WeakHandler.hpp>

#include "objects/KubernetesJobObject.hpp"
#include "streams/KubernetesOutputStream.hpp"
#include "streams/KubernetesResourceUtilizationStream.hpp"
#include <job_launcher/Util.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

// The streams outlive their requests and may outlive the Api's last
// request thread, so their callbacks reach the Api weakly and do nothing
// once it is gone.

OutputStreamPtr Api::createJobOutputStream(
   const boost::shared_ptr<plugins::JobOutputRequest>& request, const JobPtr& job)
{
   const uint64_t requestId = request->getRequestId();
   std::string jobId, uid;
   {
      // The inner scope frees the lock before the stream is constructed.
      JobLock jobLock = job->lock();
      jobId = job->id;
      uid = kubernetesUidOf(*job);
   }
   return boost::make_shared<KubernetesOutputStream>(
      jobId, uid, kubernetesApi_,
      core::weakHandler(shared_from_this(), &ApiBase::onOutputData, requestId, jobId),
      core::weakHandler(shared_from_this(), &ApiBase::onOutputError, requestId, jobId),
      outputRoom());
}

ResourceUtilizationStreamPtr Api::createJobResourceUtilizationStream(
   const boost::shared_ptr<plugins::JobResourceUtilizationRequest>& request, const JobPtr& job)
{
   const uint64_t requestId = request->getRequestId();
   // Status, id and uid are read under a single hold, so the uid belongs to the job as it was seen
   // running.
   JobLock jobLock = job->lock();
   const std::string jobId = job->id;
   if (job->status != Job::kRunning)
   {
      // Released first, so the error is sent without holding the job's lock.
      jobLock.unlock();
      util::debugLog(
         [&jobId] { return "Not creating stream for job " + jobId + " - job is not running"; });
      sendJobNotRunningError(requestId);
      // The empty pointer means no stream exists; the request has already had its error.
      return ResourceUtilizationStreamPtr();
   }

   const std::string uid = kubernetesUidOf(*job);
   jobLock.unlock();

   util::debugLog([&jobId] { return "Creating stream for job " + jobId; });
   return boost::make_shared<KubernetesResourceUtilizationStream>(
      jobId, uid, requestId, kubernetesApi_,
      core::weakHandler(shared_from_this(), &ApiBase::onResourceData, requestId, jobId), ClockPtr(),
      sampleRoom());
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
