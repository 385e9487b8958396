#include <job_launcher/impls/JobStatusNotifier.hpp>

#include <boost/assert.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include <shared_core/ErrorCategories.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

typedef boost::lock_guard<boost::mutex> TableLock;

JobStatusNotifier::Subscription::Subscription(const boost::weak_ptr<JobStatusNotifier>& notifier,
                                              const std::string& jobId,
                                              const boost::signals2::connection& connection)
   : notifier_(notifier), jobId_(jobId), connection_(connection)
{}

JobStatusNotifier::Subscription::~Subscription()
{
   // The signals went with the notifier.
   boost::shared_ptr<JobStatusNotifier> notifier = notifier_.lock();
   if (!notifier)
      return;
   // Nothing may leave a destructor: a failure to take the table's lock is
   // logged and the empty signal stays.
   try
   {
      connection_.disconnect();
      if (!jobId_.empty())
         notifier->removeEmptySignal(jobId_);
   }
   catch (...)
   {
      core::logCurrentException(ERROR_LOCATION);
   }
}

JobStatusNotifier::JobStatusNotifier(UpdateHook updateHook) : updateHook_(std::move(updateHook)) {}

JobStatusNotifier::SubscriptionPtr JobStatusNotifier::subscribe(const std::string& jobId,
                                                                const Callback& callback)
{
   TableLock lock(mutex_);
   boost::shared_ptr<Signal>& signal = jobSignals_[jobId];
   if (!signal)
      signal = boost::make_shared<Signal>();
   return boost::make_shared<Subscription>(shared_from_this(), jobId, signal->connect(callback));
}

JobStatusNotifier::SubscriptionPtr JobStatusNotifier::subscribeAll(const Callback& callback)
{
   return boost::make_shared<Subscription>(shared_from_this(), std::string(),
                                           allJobs_.connect(callback));
}

// The job is taken by value: it must outlive the subscribers, which may drop
// the pointer the caller passed.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void JobStatusNotifier::updateJobStatus(JobLock& jobLock, JobPtr job, const std::string& status,
                                        const std::string& statusMessage,
                                        boost::posix_time::ptime updateTime)
{
   BOOST_ASSERT(jobLock.owns_lock());

   // A job ends once: the launcher is told one final status, and whatever
   // its pods, events or the cluster post after it (a kubelet posts several
   // updates of an ended pod) changes neither it, its message nor its time.
   if (job->isCompleted())
      return;
   if (!job->lastUpdateTime.is_not_a_date_time() && job->lastUpdateTime > updateTime)
      return;
   job->lastUpdateTime = updateTime;

   const std::string oldStatus = job->status;
   const std::string oldMessage = job->statusMessage;
   job->status = status;
   job->statusMessage = statusMessage;

   if (updateHook_)
      updateHook_(jobLock, job);

   if (status == oldStatus && statusMessage == oldMessage)
      return;

   ++job->statusRevision;
   job->untoldStatusChanges.push_back(job->lastStatusChange(jobLock));
   // Else the thread telling the job's earlier change tells this one next.
   if (!job->statusChangesBeingTold)
      tellQueuedChanges(jobLock, job);
}

void JobStatusNotifier::tellQueuedChanges(JobLock& jobLock, const JobPtr& job)
{
   job->statusChangesBeingTold = true;
   while (!job->untoldStatusChanges.empty())
   {
      const JobStatusChange change = job->untoldStatusChanges.front();
      job->untoldStatusChanges.pop_front();
      try
      {
         jobLock.unlock();
         tell(job, change);
      }
      catch (...)
      {
         // The job's next change tells the changes still queued.
         jobLock.lock();
         job->statusChangesBeingTold = false;
         jobLock.unlock();
         throw;
      }
      jobLock.lock();
   }
   job->statusChangesBeingTold = false;
}

void JobStatusNotifier::tell(const JobPtr& job, const JobStatusChange& change)
{
   allJobs_(job, change);

   boost::shared_ptr<Signal> jobSignal;
   {
      TableLock lock(mutex_);
      auto entry = jobSignals_.find(change.jobId);
      if (entry != jobSignals_.end())
         jobSignal = entry->second;
   }
   // The shared reference keeps the signal alive while a subscriber removes
   // its own subscription, and with it possibly the table entry.
   if (jobSignal)
      (*jobSignal)(job, change);
}

void JobStatusNotifier::removeEmptySignal(const std::string& jobId)
{
   TableLock lock(mutex_);
   auto entry = jobSignals_.find(jobId);
   if (entry != jobSignals_.end() && entry->second->empty())
      jobSignals_.erase(entry);
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
