/*
 * RefusedJobDeleter.hpp
 *
 * Deletes by name the Jobs of refused submissions (RefusedSubmissions),
 * wherever the plugin comes upon one: the settlement of a creation, the
 * Api's jobs when a settlement ends as failed, a Job the watcher fetches and
 * the rebuild at start. The name is used (the "delete" verb, so a Role
 * without "deletecollection" is enough), with the Job's uid as the
 * deletion's precondition: a later Job that has been given the same name is
 * another object, which the API server then refuses to delete (409
 * Conflict); the refused one is gone, and the deletion ends without
 * touching the other's Service or pods (the refused one's own pods, chosen
 * by its uid, still go: KubernetesApi::fullyDeleteJob). One deletion per Job
 * is under way at a time; a failed one is tried again on a steady timer
 * whose wait doubles from `first` up to `longest`, and only then (a sighting
 * of the Job does not hurry it), until the Job is gone (deleted, not found,
 * or another object by now) or its refusal has aged out. A failure is logged as an
 * ERROR once per Job, the retries at DEBUG level.
 *
 * Threads: any; the deletions' book (RetriedDeletions) has its own lock.
 *
 * Ownership: held by the Api through a boost::shared_ptr and shared with the
 * watcher and the settlements; deletions and timers hold it weakly.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_REFUSED_JOB_DELETER_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_REFUSED_JOB_DELETER_HPP

#include <string>
#include <utility>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include "watch/RefusedSubmissions.hpp"
#include "watch/RetriedDeletions.hpp"
#include "watch/RetryBackoff.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

class KubernetesApi;

class RefusedJobDeleter : public boost::enable_shared_from_this<RefusedJobDeleter>,
                          boost::noncopyable
{
public:
   RefusedJobDeleter(const boost::shared_ptr<KubernetesApi>& kubernetesApi,
                     const boost::shared_ptr<RefusedSubmissions>& refused,
                     const RetryBackoff& retries = standardDeletionRetries());

   const boost::shared_ptr<RefusedSubmissions>& refused() const { return refused_; }

   // Deletes the Job of that name and uid (none known: "", the name alone),
   // trying again while the refusal holds; a Job whose deletion is under
   // way or waits for its retry is left to it.
   void deleteJob(const std::string& jobName, const std::string& uid,
                  const RefusedSubmissions::Refusal& refusal);

   // A Job that is not the launcher's, known by its uid (a later Job may be
   // given its name): remembered first, so that the watcher never takes it
   // in and deletes it should this deletion fail, then deleted.
   void refuseCopy(const std::string& jobName, const std::string& uid);

   // True when the Job object is of a refused submission or a refused copy:
   // its deletion has been started (with one WARNING per Job) or is under
   // way, and it is not the launcher's.
   bool deleteIfRefused(const std::string& jobName, const core::json::Object& jobObject);

private:
   // A Job by its name and uid.
   typedef std::pair<std::string, std::string> JobKey;

   void startDeletion(const JobKey& job);
   void onDeleted(const JobKey& job);
   void onDeleteFailed(const JobKey& job, const core::Error& error);
   void onRetry(const JobKey& job, const boost::system::error_code& ec);

   const boost::shared_ptr<KubernetesApi> kubernetesApi_;
   const boost::shared_ptr<RefusedSubmissions> refused_;
   // Each Job's refusal while its deletion is under way or waits.
   RetriedDeletions<JobKey, RefusedSubmissions::Refusal> deletions_;
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
