/*
 * Carries each refused Job from its first delete request to the end of its entry in deletions_.
 * deleteJob and deleteIfRefused enter the Job there, and only when take accepts it does
 * startDeletion send a request. The answer comes back either to onDeleted, which closes the entry,
 * or to onDeleteFailed, which leaves it to a timer; onRetry then sends the next request or closes
 * the entry. Requests and timers bind shared_from_this(), so the object must already be owned by a
 * boost::shared_ptr when a deletion starts.
 */
#include "watch/RefusedJobDeleter.hpp"

#include <shared_core/Logger.hpp>
#include <shared_core/WeakHandler.hpp>

#include <core/StringUtils.hpp>

#include <job_launcher/Util.hpp>
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>
#include "client/KubernetesReplies.hpp"
#include "objects/KubernetesObjectReaders.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

// kubernetesApi must not be null: its I/O service is fetched here for the retry timers.
RefusedJobDeleter::RefusedJobDeleter(const boost::shared_ptr<KubernetesApi>& kubernetesApi,
                                     const boost::shared_ptr<RefusedSubmissions>& refused,
                                     const RetryBackoff& retries)
   : kubernetesApi_(kubernetesApi), refused_(refused),
     deletions_(kubernetesApi->getIoService(), retries)
{}

void RefusedJobDeleter::refuseCopy(const std::string& jobName, const std::string& uid)
{
   // With an empty uid nothing is remembered and the refusal below is empty: the first request
   // still goes out by name, but after a failure onRetry finds no refusal and ends the entry.
   refused_->rememberJob(jobName, uid);
   deleteJob(jobName, uid, RefusedSubmissions::Refusal{std::string(), uid});
}

void RefusedJobDeleter::deleteJob(const std::string& jobName, const std::string& uid,
                                  const RefusedSubmissions::Refusal& refusal)
{
   const JobKey job(jobName, uid);
   if (deletions_.take(job, refusal))
      startDeletion(job);
}

bool RefusedJobDeleter::deleteIfRefused(const std::string& jobName,
                                        const core::json::Object& jobObject)
{
   const RefusedSubmissions::Refusal refusal = refused_->refusalOf(jobObject);
   if (refusal.empty())
      return false;
   const JobKey job(jobName, uidOf(jobObject));
   // True although nothing is started here: the Job is still refused, and the caller must not take
   // it as its own. Returning before the log keeps repeated sightings from repeating the warning.
   if (!deletions_.take(job, refusal))
      return true;
   // The id is read from the object because a refusal by uid carries none.
   core::log::logWarningMessage(
      "Job " + jobName + " belongs to the submission with id " +
      core::string_utils::quoteUntrustedText(submissionIdOf(jobObject)) +
      ", whose launcher was told that it failed or that another job is its own: deleting it");
   startDeletion(job);
   return true;
}

void RefusedJobDeleter::startDeletion(const JobKey& job)
{
   kubernetesApi_->fullyDeleteJob(
      job.first, core::weakHandler(shared_from_this(), &RefusedJobDeleter::onDeleted, job),
      core::weakHandler(shared_from_this(), &RefusedJobDeleter::onDeleteFailed, job),
      KubernetesApi::Order(), job.second);
}

void RefusedJobDeleter::onDeleted(const JobKey& job)
{
   deletions_.done(job);
}

void RefusedJobDeleter::onDeleteFailed(const JobKey& job, const core::Error& error)
{
   // Not found is what a deletion wants. A Job of the name with another uid
   // is not a failure: the deletion completes without touching it.
   if (isNotFound(error))
   {
      onDeleted(job);
      return;
   }
   // The count picks the log: 1 gives the error and the message below, 2 or more only the debug
   // line, 0 nothing.
   const unsigned failures = deletions_.failed(
      job, core::weakHandler(shared_from_this(), &RefusedJobDeleter::onRetry, job));
   if (failures == 0)
      return;
   if (failures > 1)
   {
      util::debugLogError(error);
      return;
   }
   core::log::logError(error, ERROR_LOCATION);
   core::log::logErrorMessage("Job " + job.first +
                              " of a refused submission could not be deleted: it is tried again "
                              "until it is gone");
}

void RefusedJobDeleter::onRetry(const JobKey& job, const boost::system::error_code& ec)
{
   // A cancelled timer also arrives here, with an error, and must not send a request.
   if (ec)
      return;
   RefusedSubmissions::Refusal refusal;
   if (!deletions_.find(job, &refusal))
      return;
   // Only this timer starts the entry's next try, so nothing else runs for
   // it between the two looks.
   if (refused_->isRefused(refusal))
   {
      startDeletion(job);
      return;
   }
   // Closes the entry although the Job may still exist: with its refusal forgotten, nothing
   // justifies deleting it any more.
   onDeleted(job);
   core::log::logWarningMessage("Job " + job.first +
                                " of a refused submission is no longer deleted: its refusal has "
                                "aged out");
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
