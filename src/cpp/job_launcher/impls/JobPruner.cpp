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

   // The handler holds the only reference to its timer; nothing cancels it.
   TimerPtr timer = clock_->createTimer();
   timer->asyncWait(pruneTime - now, core::weakHandler(shared_from_this(), &JobPruner::onJobTimer,
                                                       boost::weak_ptr<Job>(job), timer));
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
      core::log::logErrorMessage("Could not prune job: " + job->id, ERROR_LOCATION);
      core::log::logError(error, ERROR_LOCATION);
   };
   auto onSuccess = [self, job] {
      util::debugLog([&job] { return "Pruned job " + job->id; });
      self->repository_->removeJob(job);
      self->endPruning(job->id);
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

void JobPruner::onJobTimer(const boost::weak_ptr<Job>& weakJob, const TimerPtr&,
                           const boost::system::error_code& error)
{
   if (isCancelled(error))
      return;
   JobPtr job = weakJob.lock();
   if (job)
      pruneOrReschedule(job);
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
