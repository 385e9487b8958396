#include "watch/RefusedJobDeleter.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/WeakHandler.hpp>

#include <core/StringUtils.hpp>

#include <job_launcher/Util.hpp>
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>
#include "client/KubernetesReplies.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

RefusedJobDeleter::Retries RefusedJobDeleter::standardRetries()
{
   return Retries{std::chrono::seconds(1), std::chrono::minutes(5)};
}

RefusedJobDeleter::RefusedJobDeleter(const boost::shared_ptr<KubernetesApi>& kubernetesApi,
                                     const boost::shared_ptr<RefusedSubmissions>& refused,
                                     const Retries& retries)
   : kubernetesApi_(kubernetesApi), refused_(refused), retries_(retries)
{}

bool RefusedJobDeleter::take(const JobKey& job, const RefusedSubmissions::Refusal& refusal)
{
   std::lock_guard<std::mutex> lock(mutex_);
   auto inserted = jobs_.emplace(job, RefusedJob());
   if (inserted.second)
      inserted.first->second.refusal = refusal;
   return inserted.second;
}

void RefusedJobDeleter::refuseCopy(const std::string& jobName, const std::string& uid)
{
   refused_->rememberJob(jobName, uid);
   deleteJob(jobName, uid, RefusedSubmissions::Refusal{std::string(), uid});
}

void RefusedJobDeleter::deleteJob(const std::string& jobName, const std::string& uid,
                                  const RefusedSubmissions::Refusal& refusal)
{
   const JobKey job(jobName, uid);
   if (take(job, refusal))
      startDeletion(job);
}

bool RefusedJobDeleter::deleteIfRefused(const std::string& jobName,
                                        const core::json::Object& jobObject)
{
   const RefusedSubmissions::Refusal refusal = refused_->refusalOf(jobObject);
   if (refusal.empty())
      return false;
   const JobKey job(jobName, uidOf(jobObject));
   if (!take(job, refusal))
      return true;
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
   std::lock_guard<std::mutex> lock(mutex_);
   jobs_.erase(job);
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
   unsigned failures = 0;
   {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = jobs_.find(job);
      if (found == jobs_.end())
         return;
      failures = ++found->second.failures;
      const boost::shared_ptr<boost::asio::steady_timer> timer =
         boost::make_shared<boost::asio::steady_timer>(kubernetesApi_->getIoService(),
                                                       retries_.waitAfter(failures));
      auto retry = core::weakHandler(shared_from_this(), &RefusedJobDeleter::onRetry, job);
      // The handler keeps its timer; a stopped I/O context drops both.
      timer->async_wait([timer, retry](const boost::system::error_code& ec) { retry(ec); });
   }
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
   if (ec)
      return;
   RefusedSubmissions::Refusal refusal;
   {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = jobs_.find(job);
      if (found == jobs_.end())
         return;
      refusal = found->second.refusal;
   }
   // Only this timer starts the entry's next try, so nothing else runs for
   // it between the two looks.
   if (refused_->isRefused(refusal))
   {
      startDeletion(job);
      return;
   }
   onDeleted(job);
   core::log::logWarningMessage("Job " + job.first +
                                " of a refused submission is no longer deleted: its refusal has "
                                "aged out");
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
