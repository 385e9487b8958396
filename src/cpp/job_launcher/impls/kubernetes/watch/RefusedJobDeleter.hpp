/*
 * RefusedJobDeleter.hpp
 *
 * Deletes by name the Jobs of refused submissions (RefusedSubmissions),
 * wherever the plugin comes upon one: the settlement of a creation, the
 * Api's jobs when a settlement ends as failed, a Job the watcher fetches and
 * the rebuild at start. The name alone is used (the "delete" verb), so a
 * Role without "deletecollection" is enough. One deletion per Job is under
 * way at a time; a failed one is tried again when the Job is seen again and
 * on a steady timer whose wait doubles from `first` up to `longest`, until
 * the Job is gone (deleted, or not found) or its refusal has aged out. A
 * failure is logged as an ERROR once per Job, the retries at DEBUG level.
 *
 * Threads: any; mutex_ guards jobs_ and is never held while calling out.
 *
 * Ownership: held by the Api through a boost::shared_ptr and shared with the
 * watcher and the settlements; deletions and timers hold it weakly.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_REFUSED_JOB_DELETER_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_REFUSED_JOB_DELETER_HPP

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

class KubernetesApi;
class RefusedSubmissions;

class RefusedJobDeleter : public boost::enable_shared_from_this<RefusedJobDeleter>,
                          boost::noncopyable
{
public:
   struct Retries
   {
      std::chrono::milliseconds first;
      std::chrono::milliseconds longest;
   };
   // 1 s, doubling up to 5 minutes.
   static Retries standardRetries();

   RefusedJobDeleter(const boost::shared_ptr<KubernetesApi>& kubernetesApi,
                     const boost::shared_ptr<RefusedSubmissions>& refused,
                     const Retries& retries = standardRetries());

   const boost::shared_ptr<RefusedSubmissions>& refused() const { return refused_; }

   // Deletes the Job, refused under the key (its submission id or its own
   // name); a Job whose deletion is under way is left to it, one whose
   // deletion failed is tried again now.
   void deleteJob(const std::string& jobName, const std::string& key);

   // True when the Job object is of a refused submission: its deletion has
   // been started (with one WARNING per Job), and it is not the launcher's.
   bool deleteIfRefused(const std::string& jobName, const core::json::Object& jobObject);

   // A Job whose deletion failed has been seen again: it is tried now.
   void onSeen(const std::string& jobName);

private:
   struct RefusedJob
   {
      std::string key;
      bool inFlight = false;
      unsigned failures = 0;
      // Kept by its handler as well, which may end the entry.
      boost::shared_ptr<boost::asio::steady_timer> retryTimer;
   };

   // With the entry made when new (*pIsNew): true when the caller starts
   // its deletion now.
   bool take(const std::string& jobName, const std::string& key, bool* pIsNew);
   // With mutex_ held: the retry's wait, if one runs, ends.
   static void stopRetry(RefusedJob& job);
   void startDeletion(const std::string& jobName);
   void onDeleted(const std::string& jobName);
   void onDeleteFailed(const std::string& jobName, const core::Error& error);
   void onRetry(const std::string& jobName, const boost::system::error_code& ec);

   const boost::shared_ptr<KubernetesApi> kubernetesApi_;
   const boost::shared_ptr<RefusedSubmissions> refused_;
   const Retries retries_;

   std::mutex mutex_;
   std::map<std::string, RefusedJob> jobs_;
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
