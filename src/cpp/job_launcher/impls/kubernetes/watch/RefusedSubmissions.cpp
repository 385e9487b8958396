#include "watch/RefusedSubmissions.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/Logger.hpp>

#include "objects/KubernetesConstants.hpp"
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

std::string submissionIdOf(const core::json::Object& jobObject)
{
   const core::json::Value metadata = jobObject.memberValue("metadata");
   if (!metadata.isObject())
      return std::string();
   const core::json::Value labels = metadata.getObject().memberValue("labels");
   if (!labels.isObject())
      return std::string();
   const core::json::Value value = labels.getObject().memberValue(kSubmissionIdLabel);
   return value.isString() ? value.getString() : std::string();
}

RefusedSubmissions::Limits RefusedSubmissions::standardLimits()
{
   return Limits{10000, boost::posix_time::hours(24)};
}

RefusedSubmissions::RefusedSubmissions() : RefusedSubmissions(standardLimits(), Now()) {}

RefusedSubmissions::RefusedSubmissions(const Limits& limits, const Now& now)
   : limits_(limits),
     now_(now ? now : Now([] { return boost::posix_time::microsec_clock::universal_time(); }))
{}

void RefusedSubmissions::remember(const std::string& key)
{
   const boost::posix_time::ptime now = now_();
   std::lock_guard<std::mutex> lock(mutex_);
   entries_[key] = Entry{now, false};
   order_.emplace_back(key, now);
   expire(now);
}

bool RefusedSubmissions::isRefused(const std::string& key)
{
   const boost::posix_time::ptime now = now_();
   std::lock_guard<std::mutex> lock(mutex_);
   expire(now);
   return entries_.count(key) > 0;
}

bool RefusedSubmissions::takeForDeletion(const std::string& key)
{
   const boost::posix_time::ptime now = now_();
   std::lock_guard<std::mutex> lock(mutex_);
   expire(now);
   auto found = entries_.find(key);
   if (found == entries_.end() || found->second.deletionTaken)
      return false;
   found->second.deletionTaken = true;
   return true;
}

void RefusedSubmissions::deletionFailed(const std::string& key)
{
   std::lock_guard<std::mutex> lock(mutex_);
   auto found = entries_.find(key);
   if (found != entries_.end())
      found->second.deletionTaken = false;
}

std::size_t RefusedSubmissions::size()
{
   const boost::posix_time::ptime now = now_();
   std::lock_guard<std::mutex> lock(mutex_);
   expire(now);
   return entries_.size();
}

void RefusedSubmissions::expire(const boost::posix_time::ptime& now)
{
   while (!order_.empty() &&
          (entries_.size() > limits_.count || now - order_.front().second > limits_.age ||
           order_.size() > 2 * limits_.count))
   {
      const std::pair<std::string, boost::posix_time::ptime> oldest = order_.front();
      order_.pop_front();
      auto found = entries_.find(oldest.first);
      // An entry remembered again later stays for its later place.
      if (found != entries_.end() && found->second.since == oldest.second)
         entries_.erase(found);
   }
}

void deleteRefusedJob(KubernetesApi& kubernetesApi,
                      const boost::shared_ptr<RefusedSubmissions>& refused,
                      const std::string& jobName, const std::string& key)
{
   kubernetesApi.fullyDeleteJob(
      jobName, []() {},
      [refused, key](const core::Error& error) {
         core::log::logError(error, ERROR_LOCATION);
         refused->deletionFailed(key);
      });
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
