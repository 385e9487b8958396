#include "watch/RefusedJobDeleter.hpp"

#include <algorithm>

#include <boost/make_shared.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/WeakHandler.hpp>

#include <core/StringUtils.hpp>

#include <job_launcher/Util.hpp>
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>
#include "client/KubernetesReplies.hpp"
#include "watch/RefusedSubmissions.hpp"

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

bool RefusedJobDeleter::take(const std::string& jobName, const std::string& key, bool* pIsNew)
{
   std::lock_guard<std::mutex> lock(mutex_);
   auto inserted = jobs_.emplace(jobName, RefusedJob());
   RefusedJob& job = inserted.first->second;
   *pIsNew = inserted.second;
   if (inserted.second)
      job.key = key;
   if (job.inFlight)
      return false;
   job.inFlight = true;
   stopRetry(job);
   return true;
}

void RefusedJobDeleter::stopRetry(RefusedJob& job)
{
   if (!job.retryTimer)
      return;
   job.retryTimer->cancel();
   job.retryTimer.reset();
}

void RefusedJobDeleter::deleteJob(const std::string& jobName, const std::string& key)
{
   bool isNew = false;
   if (take(jobName, key, &isNew))
      startDeletion(jobName);
}

bool RefusedJobDeleter::deleteIfRefused(const std::string& jobName,
                                        const core::json::Object& jobObject)
{
   const std::string key = refused_->refusalOf(jobName, jobObject);
   if (key.empty())
      return false;
   bool isNew = false;
   const bool start = take(jobName, key, &isNew);
   if (isNew)
   {
      core::log::logWarningMessage(
         "Job " + jobName + " belongs to the submission with id " +
         core::string_utils::quoteUntrustedText(submissionIdOf(jobObject)) +
         ", whose launcher was told that it failed or that another job is its own: deleting it");
   }
   if (start)
      startDeletion(jobName);
   return true;
}

void RefusedJobDeleter::onSeen(const std::string& jobName)
{
   {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = jobs_.find(jobName);
      // Only a Job whose deletion failed waits for a sighting.
      if (found == jobs_.end() || found->second.inFlight)
         return;
      found->second.inFlight = true;
      stopRetry(found->second);
   }
   startDeletion(jobName);
}

void RefusedJobDeleter::startDeletion(const std::string& jobName)
{
   kubernetesApi_->fullyDeleteJob(
      jobName, core::weakHandler(shared_from_this(), &RefusedJobDeleter::onDeleted, jobName),
      core::weakHandler(shared_from_this(), &RefusedJobDeleter::onDeleteFailed, jobName));
}

void RefusedJobDeleter::onDeleted(const std::string& jobName)
{
   std::lock_guard<std::mutex> lock(mutex_);
   jobs_.erase(jobName);
}

void RefusedJobDeleter::onDeleteFailed(const std::string& jobName, const core::Error& error)
{
   // Not found is what a deletion wants.
   if (isNotFound(error))
   {
      onDeleted(jobName);
      return;
   }
   unsigned failures = 0;
   {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = jobs_.find(jobName);
      if (found == jobs_.end())
         return;
      RefusedJob& job = found->second;
      job.inFlight = false;
      failures = ++job.failures;
      std::chrono::milliseconds wait = retries_.first;
      for (unsigned i = 1; i < failures && wait < retries_.longest; ++i)
         wait *= 2;
      const boost::shared_ptr<boost::asio::steady_timer> timer =
         boost::make_shared<boost::asio::steady_timer>(kubernetesApi_->getIoService(),
                                                       std::min(wait, retries_.longest));
      job.retryTimer = timer;
      auto retry = core::weakHandler(shared_from_this(), &RefusedJobDeleter::onRetry, jobName);
      timer->async_wait([timer, retry](const boost::system::error_code& ec) { retry(ec); });
   }
   if (failures > 1)
   {
      util::debugLogError(error);
      return;
   }
   core::log::logError(error, ERROR_LOCATION);
   core::log::logErrorMessage("Job " + jobName +
                              " of a refused submission could not be deleted: it is tried again "
                              "until it is gone");
}

void RefusedJobDeleter::onRetry(const std::string& jobName, const boost::system::error_code& ec)
{
   if (ec)
      return;
   std::string key;
   {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = jobs_.find(jobName);
      if (found == jobs_.end() || found->second.inFlight)
         return;
      key = found->second.key;
   }
   const bool refused = refused_->isRefused(key);
   {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = jobs_.find(jobName);
      if (found == jobs_.end() || found->second.inFlight)
         return;
      if (refused)
         found->second.inFlight = true;
      else
         jobs_.erase(found);
   }
   if (refused)
   {
      startDeletion(jobName);
      return;
   }
   core::log::logWarningMessage("Job " + jobName +
                                " of a refused submission is no longer deleted: its refusal has "
                                "aged out");
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
