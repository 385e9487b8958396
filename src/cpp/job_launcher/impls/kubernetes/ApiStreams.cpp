/*
 * Creates the streams that deliver a job's output and resource use, wiring their callbacks to the
 * Api's handlers. Callbacks capture ids by value, so they keep neither the request nor the job
 * alive. Output streams are created whatever the job's status, resource streams only for a running
 * job.
 */
#include "Api.hpp"

#include <boost/make_shared.hpp>

#include <job_launcher/Util.hpp>
#include "KubernetesOutputStream.hpp"
#include "KubernetesResourceUtilizationStream.hpp"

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
   const boost::weak_ptr<ApiBase> weakThis = shared_from_this();
   const uint64_t requestId = request->getRequestId();
   const std::string jobId = job->id;

   OutputStream::OutputCallback onData = [weakThis, requestId, jobId](core::json::Object& output,
                                                                      bool complete) {
      // The locked pointer keeps the Api alive until the handler returns.
      if (boost::shared_ptr<ApiBase> api = weakThis.lock())
         api->onOutputData(requestId, jobId, output, complete);
   };
   OutputStream::ErrorCallback onNoOutput = [weakThis, requestId, jobId]() {
      ApiBase::onOutputErrorCallback(weakThis, requestId, jobId);
   };
   return boost::make_shared<KubernetesOutputStream>(jobId, kubernetesApi_, onData, onNoOutput);
}

ResourceUtilizationStreamPtr Api::createJobResourceUtilizationStream(
   const boost::shared_ptr<plugins::JobResourceUtilizationRequest>& request, const JobPtr& job)
{
   const uint64_t requestId = request->getRequestId();
   // Held from the status check until the stream has been built, so the status cannot change in
   // between for code that honours the job's lock.
   JobLock jobLock = job->lock();
   const std::string jobId = job->id;
   if (job->status != Job::kRunning)
   {
      // Released first, so that neither logging nor sending the error happens under the job's
      // lock. The caller gets an empty pointer and the request has its error answer.
      jobLock.unlock();
      util::debugLog(
         [&jobId] { return "Not creating stream for job " + jobId + " - job is not running"; });
      sendJobNotRunningError(requestId);
      return ResourceUtilizationStreamPtr();
   }

   util::debugLog([&jobId] { return "Creating stream for job " + jobId; });
   const boost::weak_ptr<ApiBase> weakThis = shared_from_this();
   ResourceUtilizationStream::DataCallback onSample =
      [weakThis, requestId, jobId](const std::vector<plugins::StreamSequence>& sequences,
                                   core::json::Object& sample, bool complete) {
         if (boost::shared_ptr<ApiBase> api = weakThis.lock())
            api->onResourceData(requestId, jobId, sequences, sample, complete);
      };
   return boost::make_shared<KubernetesResourceUtilizationStream>(jobId, requestId, kubernetesApi_,
                                                                  onSample);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
