/*
 * KubernetesJobStatusWatcher.hpp
 *
 * Keeps the plugin's jobs in step with the cluster through three watches of
 * the namespace: pods (status, message, time, exit code, host and pods of a
 * job), events (status messages) and services (published ports). Every
 * object a watch delivers gets an update id from one counter; an update
 * older by id than one already applied to the same job is dropped. Each
 * watch remembers the resource version of its last object, so a restarted
 * watch resumes there, and a watch that ends or fails starts again after a
 * back-off that grows while it delivers nothing (100 ms doubling to 3.2 s,
 * then 5 s).
 *
 * Threads: every handler runs on a pool thread. Watch objects arrive one at
 * a time under the Kubernetes client's watch mutex; an update repeated after
 * a job fetch, the stream errors and the retry timers run outside it. mutex_
 * guards the resource versions and the watch handles and is never held while
 * a job's lock is taken. Lock order: the client's watch mutex, mutex_ (only
 * to store a version), a job's lock, the repository's lock.
 *
 * Ownership: held by the Api through a boost::shared_ptr; watch handlers and
 * retry timers hold it weakly, job fetches strongly until their reply.
 * Destruction releases the three watch handles, which ends the streams.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_JOB_STATUS_WATCHER_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_JOB_STATUS_WATCHER_HPP

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <job_launcher/impls/Job.hpp>
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

class JobPruner;
class JobStatusNotifier;

namespace kubernetes {

class KubernetesJobRepository;

class KubernetesJobStatusWatcher
   : public boost::enable_shared_from_this<KubernetesJobStatusWatcher>,
     boost::noncopyable
{
public:
   enum WatchType
   {
      Pod = 0,
      Event = 1,
      Service = 2
   };

   // "Pod", "Event", "Service", or "Unknown".
   static std::string watchTypeName(int type);

   KubernetesJobStatusWatcher(const boost::shared_ptr<KubernetesJobRepository>& repository,
                              const boost::shared_ptr<KubernetesApi>& kubernetesApi,
                              const boost::shared_ptr<JobStatusNotifier>& notifier,
                              const boost::shared_ptr<JobPruner>& pruner,
                              uint32_t watchTimeoutSeconds);
   ~KubernetesJobStatusWatcher();

   // Starts the pod, event and service watches; a watch that cannot start
   // reports later, through its error handler.
   core::Error initialize();

   void initPodWatch();
   void initEventWatch();
   void initServiceWatch();
   void retryWatch(WatchType type);

   uint64_t nextUpdateId();

   // The update handlers, given the watch object and its update id.
   void onPodUpdate(const core::json::Object& event, uint64_t updateId);
   void onEvent(const core::json::Object& event, uint64_t updateId);
   void onServiceUpdate(const core::json::Object& event, uint64_t updateId);

   // The one rule through which the watcher changes a job's status: a late
   // update (earlier than the job's last) lands at the job's own time when
   // it moves the job forward, and is dropped otherwise.
   void updateJobStatus(JobLock& jobLock, JobPtr& job, const std::string& status,
                        const std::string& statusMessage, const boost::posix_time::ptime& time);

   // An "ERROR" watch event: true when it was one and the watch restarts.
   bool handleWatchError(const core::json::Object& event, WatchType type);

   // A "BOOKMARK" watch event: true when it was one; it only moves the
   // type's resource version.
   bool handleBookmark(const std::string& eventType, const core::json::Object& object,
                       WatchType type);

   // Logs, optionally forgets the version, ends the stream and schedules its
   // restart; a stream that simply ended (ECONNRESET) is only noted.
   void onError(const core::Error& error, WatchType type, bool forgetResourceVersion,
                bool logAsError);

   // The wait before a restart after the given number of restarts in a row.
   static boost::posix_time::time_duration retryDelay(uint64_t retries);

   // The resource version a watch of the type would resume from.
   std::string getResourceVersion(WatchType type);

private:
   typedef KubernetesApi::StreamHandle (KubernetesApi::*WatchOperation)(
      const boost::optional<uint32_t>&, const boost::optional<std::string>&,
      const KubernetesApi::OnWatchUpdateHandler&, const KubernetesApi::ErrorHandler&);
   typedef void (KubernetesJobStatusWatcher::*UpdateHandler)(const core::json::Object&, uint64_t);

   // The watch hands each object to the handler while the watcher lives.
   void initWatch(WatchType type, const char* startMessage, WatchOperation operation,
                  UpdateHandler handler);
   // What a watch's stream hands on: each object with the next update id,
   // and the stream's end or failure.
   void onWatchObject(UpdateHandler handler, const core::json::Object& object);
   void onWatchError(WatchType type, const core::Error& error);

   void setResourceVersion(const core::json::Object& metadata, std::string& version);
   void setResourceVersion(const std::string& value, std::string& version);
   void clearResourceVersion(std::string& version);

   // Fetches a job the repository lacks, adds it and repeats the update.
   void fetchJobAndRepeat(const std::string& jobName,
                          const boost::function<void(KubernetesJobStatusWatcher&)>& repeat,
                          bool logFailureAsError);

   boost::shared_ptr<KubernetesJobRepository> repository_;
   boost::shared_ptr<KubernetesApi> kubernetesApi_;
   boost::shared_ptr<JobStatusNotifier> notifier_;
   boost::shared_ptr<JobPruner> pruner_;
   const uint32_t watchTimeoutSeconds_;
   std::atomic<uint64_t> retryCounts_[3];
   std::atomic<uint64_t> updateIdCounter_;
   boost::mutex mutex_;
   std::string resourceVersions_[3];
   KubernetesApi::StreamHandle watchHandles_[3];
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
