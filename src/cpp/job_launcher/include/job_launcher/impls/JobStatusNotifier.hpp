/*
 * JobStatusNotifier.hpp
 *
 * The one place where a job's status changes, and the hub through which the
 * rest of the plugin learns of it: subscribers to every job and subscribers
 * to one job id are handed the job and the change as it was made (taken
 * under the job's lock), all-jobs subscribers first, each kind in the order
 * it subscribed.
 *
 * Every subscriber hears a job's changes one at a time and in the order
 * they were made: a change made while an earlier one of the same job is
 * being told (by a subscriber, or on another thread) is queued on the job
 * and told next by the thread telling the earlier one, and the call that
 * made it returns at once.
 *
 * Owned by a boost::shared_ptr (subscriptions keep a weak reference to it).
 * Any thread may subscribe, unsubscribe and update. mutex_ guards only the
 * per-job table; it is never held while subscribers run, nor while a job's
 * lock is taken. The job's lock guards its queue of changes; updateJobStatus
 * releases the caller's job lock while the subscribers run, so a subscriber
 * may lock the job, change its status, subscribe and destroy subscriptions,
 * its own included.
 */
#ifndef JOB_LAUNCHER_IMPLS_JOB_STATUS_NOTIFIER_HPP
#define JOB_LAUNCHER_IMPLS_JOB_STATUS_NOTIFIER_HPP

#include <map>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <job_launcher/impls/Job.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

class JobStatusNotifier : public boost::enable_shared_from_this<JobStatusNotifier>,
                          boost::noncopyable
{
public:
   typedef boost::function<void(const JobPtr&, const JobStatusChange&)> Callback;

   // Called under the job's lock for every update that is not stale.
   typedef boost::function<void(JobLock&, JobPtr)> UpdateHook;

   // Cancels its subscription when the last shared pointer to it goes.
   class Subscription : boost::noncopyable
   {
   public:
      Subscription(const boost::weak_ptr<JobStatusNotifier>& notifier, const std::string& jobId,
                   const boost::signals2::connection& connection);
      virtual ~Subscription();

   private:
      boost::weak_ptr<JobStatusNotifier> notifier_;
      std::string jobId_; // empty for a subscription to every job
      boost::signals2::connection connection_;
   };
   typedef boost::shared_ptr<Subscription> SubscriptionPtr;

   explicit JobStatusNotifier(UpdateHook updateHook = UpdateHook());

   SubscriptionPtr subscribe(const std::string& jobId, const Callback& callback);
   SubscriptionPtr subscribeAll(const Callback& callback);

   // Applies the update unless the job has ended (a completed status is
   // final: nothing changes it, its message or its time) or the update is
   // older than the job's last one, and notifies the subscribers when the
   // status or its message changed, with the change numbered one higher
   // than the job's last. The caller holds jobLock on the job; it is
   // released while subscribers run and held again on return (unless a
   // subscriber threw: the exception passes to the caller with the lock
   // released, and the job's queued changes wait for its next one).
   void updateJobStatus(JobLock& jobLock, JobPtr job, const std::string& status,
                        const std::string& statusMessage, boost::posix_time::ptime updateTime);

private:
   typedef boost::signals2::signal<void(const JobPtr&, const JobStatusChange&)> Signal;

   // Tells the job's queued changes, in order, until none is left, with the
   // job marked as being told meanwhile. The caller holds jobLock.
   void tellQueuedChanges(JobLock& jobLock, const JobPtr& job);
   void tell(const JobPtr& job, const JobStatusChange& change);
   void removeEmptySignal(const std::string& jobId);

   UpdateHook updateHook_;
   Signal allJobs_;
   std::map<std::string, boost::shared_ptr<Signal>> jobSignals_;
   boost::mutex mutex_;
};

typedef boost::shared_ptr<JobStatusNotifier> JobStatusNotifierPtr;

} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
