#include <job_launcher/impls/JobPruner.hpp>

#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/assert.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/WeakHandler.hpp>

#include <job_launcher/Util.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

namespace {

bool isCancelled(const boost::system::error_code& error)
{
   return error == boost::asio::error::operation_aborted;
}

} // anonymous namespace

JobPruner::JobPruner(boost::asio::io_context& ioContext, const JobRepositoryPtr& repository,
                     const boost::posix_time::time_duration& jobExpiry,
                     const boost::posix_time::time_duration& pruneInterval,
                     const PruneAction& pruneAction, const ClockPtr& clock)
   : ioContext_(ioContext), repository_(repository), pruneAction_(pruneAction),
     jobExpiry_(jobExpiry), pruneInterval_(pruneInterval),
     clock_(clock ? clock : systemClock(ioContext))
{}

void JobPruner::start()
{
   // Replacing the timer ends the wait of the one before.
   pruneTimer_ = clock_->createTimer();
   pruneTimer_->asyncWait(pruneInterval_,
                          core::weakHandler(shared_from_this(), &JobPruner::onPruneTimer));
}

void JobPruner::pruneJobs()
{
   std::vector<JobPtr> expired;
   for (const JobPtr& job : repository_->getJobs("*"))
   {
      JobLock lock = job->lock();
      if (shouldPruneJob(lock, job))
         expired.push_back(job);
   }

   core::log::logInfoMessage("Pruning " + std::to_string(expired.size()) + " jobs");
   for (const JobPtr& job : expired)
      pruneJob(job);
}

void JobPruner::scheduleJobPruning(const JobLock& jobLock, const JobPtr& job)
{
   BOOST_ASSERT(jobLock.owns_lock());

   // A job whose last update was never set has no prune time: it is never
   // pruned, and no timer would ever wait for it.
   if (job->lastUpdateTime.is_not_a_date_time())
      return;

   const boost::posix_time::ptime now = clock_->now();
   const boost::posix_time::ptime pruneTime = job->lastUpdateTime + jobExpiry_;
   if (now >= pruneTime)
   {
      // Posted, so that the action never runs under the caller's job lock.
      boost::shared_ptr<JobPruner> self = shared_from_this();
      boost::asio::post(ioContext_, [self, job] { self->pruneJob(job); });
      return;
   }

   // Every update of a completed job comes here: one timer serves them all,
   // as it re-arms itself at the job's latest prune time when it expires.
   // A timer of an earlier job of the same id (gone since) is replaced.
   TimerPtr replaced;
   {
      std::lock_guard<std::mutex> lock(pruningMutex_);
      JobTimer& entry = timers_[job->id];
      if (entry.timer && entry.job.lock() == job)
         return;
      replaced.swap(entry.timer);
      TimerPtr timer = clock_->createTimer();
      entry.job = job;
      entry.timer = timer;
      timer->asyncWait(pruneTime - now,
                       core::weakHandler(shared_from_this(), &JobPruner::onJobTimer, job->id,
                                         boost::weak_ptr<Job>(job), boost::weak_ptr<Timer>(timer)));
   }
}

std::size_t JobPruner::armedTimers() const
{
   std::lock_guard<std::mutex> lock(pruningMutex_);
   return timers_.size();
}

TimerPtr JobPruner::takeJobTimer(const std::string& jobId, const boost::shared_ptr<Timer>& only)
{
   TimerPtr taken;
   std::lock_guard<std::mutex> lock(pruningMutex_);
   auto found = timers_.find(jobId);
   if (found != timers_.end() && (!only || found->second.timer == only))
   {
      taken.swap(found->second.timer);
      timers_.erase(found);
   }
   return taken;
}

bool JobPruner::shouldPruneJob(const JobLock& jobLock, const JobPtr& job) const
{
   BOOST_ASSERT(jobLock.owns_lock());
   if (!job->isCompleted() || job->lastUpdateTime.is_not_a_date_time())
      return false;

   // Ages are counted in whole seconds.
   const boost::posix_time::ptime now = clock_->now();
   const boost::posix_time::ptime nowSeconds(
      now.date(), boost::posix_time::seconds(now.time_of_day().total_seconds()));
   const boost::posix_time::time_duration age = nowSeconds - job->lastUpdateTime;
   return !age.is_special() && !jobExpiry_.is_special() && jobExpiry_ < age;
}

void JobPruner::pruneJob(const JobPtr& job)
{
   // A second deletion of the same job would only repeat the first one's
   // requests.
   if (!beginPruning(job->id))
      return;
   boost::shared_ptr<JobPruner> self = shared_from_this();
   auto onFailure = [self, job](const core::Error& error) {
      self->endPruning(job->id);
      // An expected failure (the plugin stops) leaves the job to the next
      // start's pass without an error line for each of thousands of jobs.
      if (error.isExpected())
      {
         util::debugLog([&job] { return "Pruning of job " + job->id + " stopped"; });
         return;
      }
      core::log::logErrorMessage("Could not prune job: " + job->id, ERROR_LOCATION);
      core::log::logError(error, ERROR_LOCATION);
   };
   auto onSuccess = [self, job] {
      util::debugLog([&job] { return "Pruned job " + job->id; });
      self->repository_->removeJob(job);
      self->endPruning(job->id);
      // Released here, outside the lock: its wait ends, cancelled.
      self->takeJobTimer(job->id, TimerPtr());
   };
   pruneAction_(job, onSuccess, onFailure);
}

bool JobPruner::beginPruning(const std::string& jobId)
{
   std::lock_guard<std::mutex> lock(pruningMutex_);
   return pruning_.insert(jobId).second;
}

void JobPruner::endPruning(const std::string& jobId)
{
   std::lock_guard<std::mutex> lock(pruningMutex_);
   pruning_.erase(jobId);
}

void JobPruner::pruneOrReschedule(const JobPtr& job)
{
   bool prune = false;
   bool completed = false;
   {
      JobLock lock = job->lock();
      prune = shouldPruneJob(lock, job);
      completed = job->isCompleted();
   }
   if (prune)
   {
      pruneJob(job);
      return;
   }
   // A job that is no longer completed is not pruned on its old timer; it is
   // scheduled again when it completes.
   if (!completed)
      return;
   // The job may have been updated since its timer was armed.
   JobLock lock = job->lock();
   scheduleJobPruning(lock, job);
}

void JobPruner::onPruneTimer(const boost::system::error_code& error)
{
   if (isCancelled(error))
      return;
   pruneJobs();
   start();
}

void JobPruner::onJobTimer(const std::string& jobId, const boost::weak_ptr<Job>& weakJob,
                           const boost::weak_ptr<Timer>& weakTimer,
                           const boost::system::error_code& error)
{
   if (isCancelled(error))
      return;
   // A timer cancelled or replaced after it came due is gone from the table.
   TimerPtr expired = weakTimer.lock();
   if (!expired)
      return;
   // It has done its work: the job's next schedule (the re-arming below
   // included) arms a new one. Released when this handler returns.
   takeJobTimer(jobId, expired);
   JobPtr job = weakJob.lock();
   if (job)
      pruneOrReschedule(job);
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
