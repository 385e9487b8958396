/*
 * KubernetesJobStatusWatcher.hpp
 *
 * Keeps the plugin's jobs in step with the cluster through three watches of
 * the namespace: pods (status, message, time, exit code, host and pods of a
 * job), events (status messages) and services (published ports). Every
 * object a watch delivers gets an update id from one counter; an update
 * older by id than one already applied to the same job is dropped. Each
 * watch remembers the resource version of its last object or bookmark as
 * they arrive, so a restarted watch resumes there; an update repeated after
 * its job's fetch leaves it alone, so that it never moves back. A watch without a usable version (at start,
 * after a 410 or a failure that lost it) lists its resource first and
 * applies the list as the namespace's whole current state: a job whose pods
 * are all gone from the pod list ends as if their deletion had been watched,
 * or as its pods ended by themselves when a kill's read of them showed that.
 * It then watches from the list's version, so nothing that changed while no
 * watch ran is lost. A watch that ends or fails starts again after a
 * back-off that grows while it delivers nothing (100 ms doubling to 3.2 s,
 * then 5 s), each wait drawn from half to one and a half of its step so that
 * many plugins do not reconnect in step. Only the server's end of a watch
 * and the idle limit of a live one are normal ends; a server that cannot be
 * reached, or does not answer, is an error logged once per outage and per
 * watch, and retried all the same.
 *
 * Threads: every handler runs on a pool thread. Watch objects arrive one at
 * a time under the Kubernetes client's watch mutex; lists, an update
 * repeated after a job fetch, the stream errors and the retry timers run
 * outside it (initialize applies the rebuild's pod list on its caller's
 * thread). setRandomFraction is called before initialize. mutex_
 * guards the resource versions and the watch handles and is never held while
 * a job's lock is taken; fetchMutex_ guards the follow-up fetches of jobs
 * the repository lacks and is taken alone. Lock order: the client's watch mutex, mutex_ (only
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
#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <job_launcher/impls/Job.hpp>
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>
#include <job_launcher/impls/kubernetes/watch/KubernetesJobRepository.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

class JobPruner;
class JobStatusNotifier;

namespace kubernetes {

class RefusedJobDeleter;

// Where the watches begin after the start-up rebuild: the pods it listed and
// the versions its pod and service lists were taken at. An empty version
// makes that watch list its resource itself.
struct WatchStartState
{
   core::json::Array pods;
   std::string podsVersion;
   std::string servicesVersion;
};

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

   // Where an update comes from: its watch, a list applied as the whole
   // current state, or a repeat of either once the job it names has been
   // fetched. Only an update as it arrives from the watch moves the watch's
   // version and its retry count: a repeat's version is older than what the
   // watch has reached since, and resuming from it would replay changes.
   enum class Origin
   {
      Watch,
      List,
      Repeat
   };

   // A number drawn evenly from [0, 1); called from any thread.
   typedef boost::function<double()> RandomFraction;

   // "Pod", "Event", "Service", or "Unknown".
   static std::string watchTypeName(int type);

   KubernetesJobStatusWatcher(const boost::shared_ptr<KubernetesJobRepository>& repository,
                              const boost::shared_ptr<KubernetesApi>& kubernetesApi,
                              const boost::shared_ptr<JobStatusNotifier>& notifier,
                              const boost::shared_ptr<JobPruner>& pruner,
                              uint32_t watchTimeoutSeconds);
   ~KubernetesJobStatusWatcher();

   // Where the retry waits draw their jitter from; a thread's own random
   // engine unless set (before initialize).
   void setRandomFraction(const RandomFraction& randomFraction);

   // The submissions answered as failed: a fetched Job that carries one of
   // their ids (or the uid of a Job deleted as a submission's second copy)
   // is deleted by name and not added; one whose deletion failed is tried
   // again at the deleter's pace, not at each update that names it. None
   // unless set (before initialize).
   void setRefusedJobDeleter(const boost::shared_ptr<RefusedJobDeleter>& refusedJobs);

   // Starts the pod, event and service watches, each listing its resource
   // first, or from the rebuild's lists where the start state has them; a
   // watch that cannot start reports later, through its error handler.
   core::Error initialize();
   core::Error initialize(const WatchStartState& start);

   void initPodWatch();
   void initEventWatch();
   void initServiceWatch();
   void retryWatch(WatchType type);

   uint64_t nextUpdateId();

   // The update handlers, given the watch object and its update id.
   void onPodUpdate(const core::json::Object& event, uint64_t updateId,
                    Origin origin = Origin::Watch);
   void onEvent(const core::json::Object& event, uint64_t updateId, Origin origin = Origin::Watch);
   void onServiceUpdate(const core::json::Object& event, uint64_t updateId,
                        Origin origin = Origin::Watch);

   // Applies a list of the type's objects as the namespace's whole current
   // state: each object as a watch would deliver it when added, and, for
   // pods, a job that is not completed and none of whose recorded pods is
   // listed ends as the deletion of its last pod would end it, at the time
   // the list was taken, unless a kill found its pods ended by themselves
   // (notePodsAtDeletion): it then ends "Finished" as they did.
   void applyList(WatchType type, const core::json::Array& items,
                  const boost::posix_time::ptime& listTime);

   // A kill or a cancel deletes the job's Kubernetes job. The cluster then
   // takes the pods away its own way too: gracefully, so that a pod may end
   // Succeeded or Failed before it goes. A pod's end is the job's kill
   // ("Killed", or "Canceled" while "Pending") when the pod was being
   // deleted as it ended (its containers ended no earlier than its
   // deletionTimestamp less its grace period) while such a deletion was
   // under way, had been taken or ended unsettled; an end of a pod before
   // its deletion began is the job's own ("Finished"), even while a kill is
   // on its way or when the update that shows it comes after the kill.
   // startJobDeletion is called as the deletion starts, with the job's lock
   // held.
   void startJobDeletion(const JobLock& jobLock, const JobPtr& job);
   // The deletion has been taken. A job none of whose pods was ever seen
   // ends now, and no pod update applies to it afterwards (a pod that
   // appears late is of a job that is gone); a job with pods is left to
   // them.
   void applyJobDeleted(const JobPtr& job);
   // The deletion failed: the job goes on as it was.
   void applyJobDeletionFailed(const JobPtr& job);
   // The deletion's outcome could not be told: it may have been taken, so a
   // pod that is deleted as it ends still ends the job as killed.
   void applyJobDeletionUnsettled(const JobPtr& job);
   // The job's pods as the deletion read them once its Job was gone. A pod
   // that had ended before its deletion began ended by itself; when each
   // of them had, that end is the job's should its pods be gone by the time
   // a pod list is next applied (which cannot tell then how they went).
   void notePodsAtDeletion(const JobPtr& job, const core::json::Array& pods);

   // The rule through which the watcher changes a job's status (a completed
   // status is final, which the notifier keeps): a late update (earlier
   // than the job's last) lands at the job's own time when it moves the job
   // forward, and is dropped otherwise.
   void updateJobStatus(JobLock& jobLock, JobPtr& job, const std::string& status,
                        const std::string& statusMessage, const boost::posix_time::ptime& time);

   // An "ERROR" watch event: true when it was one and the watch restarts.
   bool handleWatchError(const core::json::Object& event, WatchType type);

   // The start of every update: an "ERROR" event of the watch is handled
   // and ends the update (false); any other object of the watch resets the
   // type's retry count. A listed object does neither.
   bool acceptUpdate(const core::json::Object& event, WatchType type, Origin origin);

   // A "BOOKMARK" watch event: true when it was one; it only moves the
   // type's resource version.
   bool handleBookmark(const std::string& eventType, const core::json::Object& object,
                       WatchType type);

   // Logs, optionally forgets the version, ends the stream and schedules its
   // restart; a stream that simply ended (ECONNRESET) is only noted, and a
   // server that did not answer is logged as an error once per outage (until
   // it answers a list or a watch of the type again).
   void onError(const core::Error& error, WatchType type, bool forgetResourceVersion,
                bool logAsError);

   // The step of the wait before a restart after the given number of
   // restarts in a row, and the wait itself for a fraction drawn from [0, 1):
   // from half the step (0) to one and a half of it (1).
   static boost::posix_time::time_duration retryDelay(uint64_t retries);
   static boost::posix_time::time_duration jitteredDelay(
      const boost::posix_time::time_duration& step, double fraction);

   // The resource version a watch of the type would resume from.
   std::string getResourceVersion(WatchType type);

private:
   typedef KubernetesApi::StreamHandle (KubernetesApi::*WatchOperation)(
      const boost::optional<uint32_t>&, const boost::optional<std::string>&,
      const KubernetesApi::OnWatchUpdateHandler&, const KubernetesApi::ErrorHandler&);
   typedef void (KubernetesApi::*ListOperation)(const KubernetesApi::GetListHandler&,
                                                const KubernetesApi::ErrorHandler&,
                                                const KubernetesApi::GetPageHandler&);
   typedef void (KubernetesJobStatusWatcher::*UpdateHandler)(const core::json::Object&, uint64_t,
                                                             Origin);

   // What tells the three watches apart.
   struct WatchKind
   {
      const char* startMessage;
      const char* listMessage;
      const char* itemKind; // list items carry no kind of their own
      WatchOperation watch;
      ListOperation list;
      UpdateHandler handler;
   };
   static const WatchKind& watchKind(WatchType type);

   // Watches from the stored version, or lists first when there is none.
   void startWatch(WatchType type);
   void listThenWatch(WatchType type);
   // The names of the pods one list has given so far.
   typedef std::set<std::string> ListedPods;
   // A page of a list has arrived: its objects are applied at once, so that
   // a large namespace's list is never held whole.
   void onListPage(WatchType type, const std::shared_ptr<ListedPods>& listed,
                   const core::json::Array& items);
   // A list has ended: applies what is left of it and, for pods, the rule
   // for the jobs none of whose pods it gave; keeps its version and watches
   // from it.
   void onListed(WatchType type, const std::shared_ptr<ListedPods>& listed,
                 const core::json::Array& items, const std::string& version);
   // Applies the objects as a watch would deliver them when added, and
   // notes the pods' names.
   void applyListItems(WatchType type, const core::json::Array& items, ListedPods& listed);
   // The watch hands each object to the type's handler while the watcher
   // lives.
   void openWatch(WatchType type);
   // What a watch's stream hands on: each object with the next update id,
   // and the stream's end or failure (also a failed list's).
   void onWatchObject(UpdateHandler handler, const core::json::Object& object);
   void onWatchError(WatchType type, const core::Error& error);
   // onWatchError for the type while the watcher lives; a warning after.
   KubernetesApi::ErrorHandler watchErrorHandler(WatchType type);

   // The jobs of the pod list's rule: not completed, with recorded pods and
   // none of them listed.
   void applyPodsGone(const std::set<std::string>& listedPods,
                      const boost::posix_time::ptime& listTime);
   // Whether a deletion of the plugin's of the job's Kubernetes job is
   // under way, was taken or ended unsettled.
   bool isBeingKilled(const JobLock& jobLock, const JobPtr& job);
   // One of the plugin's deletions of the job's Kubernetes job is over; the
   // job's record of them.
   KubernetesJobRepository::JobDeletion& finishJobDeletion(const JobLock& jobLock,
                                                           const JobPtr& job);
   // What the deletion of its last pod does to a job: "Canceled" while it is
   // "Pending", "Killed" while it is not completed, nothing after.
   void applyPodDeletion(JobLock& jobLock, JobPtr& job, const boost::posix_time::ptime& time);

   void setResourceVersion(const core::json::Object& metadata, std::string& version);
   void setResourceVersion(const std::string& value, std::string& version);
   void clearResourceVersion(std::string& version);

   // Fetches a job the repository lacks, adds it and repeats the update.
   // At most kMaxJobFetches fetches are in flight; the others wait in the
   // order they were asked for, and the updates of one job wait for its one
   // fetch however long it takes, the latest of each object only (see
   // WaitingUpdates; objectName is the pod's or the event's name, "" for a
   // service). A job that is not the plugin's, is missing or comes back
   // under another name is remembered while a pod names it and not fetched
   // again; a failed fetch is tried again after the watches' back-off.
   // jobUid is the uid of the Kubernetes job that the object names ("" when
   // it names none): a removed job's is not fetched again.
   typedef boost::function<void(KubernetesJobStatusWatcher&)> Repeat;
   void fetchJobAndRepeat(const std::string& jobName, const std::string& jobUid, WatchType type,
                          const std::string& objectName, uint64_t updateId, const Repeat& repeat,
                          bool logFailureAsError);
   // A pod of a job the repository lacks is gone: its job is remembered no
   // longer once no pod names it.
   void forgetPodOfUnknownJob(const std::string& jobName, const std::string& podName);
   // Every pod not in a pod list taken as the whole state is gone.
   void forgetUnlistedPodsOfUnknownJobs(const std::set<std::string>& listedPods);
   void startJobFetches(std::unique_lock<boost::mutex>& lock);
   void onJobFetched(const std::string& jobName, const core::json::Object& jobObject);
   void onJobFetchFailed(const std::string& jobName, const core::Error& error);
   // True when the fetched Job is one of a refused submission: it is
   // deleted (once) and must not be added.
   bool deleteIfRefused(const std::string& jobName, const core::json::Object& jobObject);
   void onJobFetchRetry(const std::string& jobName, const boost::system::error_code& ec);
   // Ends the job's fetch: the updates that waited for it, in the order they
   // arrived, to run without the lock, and the next fetches started.
   std::vector<Repeat> finishJobFetch(std::unique_lock<boost::mutex>& lock,
                                      const std::string& jobName, bool remember);

   boost::shared_ptr<KubernetesJobRepository> repository_;
   boost::shared_ptr<KubernetesApi> kubernetesApi_;
   boost::shared_ptr<JobStatusNotifier> notifier_;
   boost::shared_ptr<JobPruner> pruner_;
   const uint32_t watchTimeoutSeconds_;
   RandomFraction randomFraction_;
   boost::shared_ptr<RefusedJobDeleter> refusedJobs_;
   std::atomic<uint64_t> retryCounts_[3];
   // Whether the type's last attempt got no answer from the server: the
   // first such failure of an outage is logged as an error, the others of
   // it only at debug level.
   std::atomic<bool> unanswered_[3];
   std::atomic<uint64_t> updateIdCounter_;
   boost::mutex mutex_;
   std::string resourceVersions_[3];
   KubernetesApi::StreamHandle watchHandles_[3];

   // The updates waiting for a job's fetch, with their ids, by their watch
   // and object name (a pod's or an event's; "" for the job's service). A
   // later update of the same object supersedes the one waiting, as it would
   // once applied: it carries the object's whole state. So one job keeps at
   // most one update per pod and per event that names it, plus one service
   // update.
   typedef std::map<std::pair<WatchType, std::string>, std::pair<uint64_t, Repeat>> WaitingUpdates;

   // A job that the repository lacks and that the watches have asked for.
   struct JobFetch
   {
      std::set<std::string> pods; // the pods that name it
      WaitingUpdates updates;     // the updates waiting for it
      bool forPods = false;       // a pod has named it
      bool active = false;        // queued, in flight or waiting to retry
      bool remembered = false;    // looked up: not to be fetched again
      bool logFailureAsError = false;
      uint64_t failures = 0;
      boost::shared_ptr<boost::asio::steady_timer> retryTimer;
   };
   static constexpr std::size_t kMaxJobFetches = 8;
   // Guards the three members after it; never held while calling out.
   boost::mutex fetchMutex_;
   std::map<std::string, JobFetch> jobFetches_;
   std::deque<std::string> fetchQueue_;
   std::size_t fetchesInFlight_ = 0;
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
