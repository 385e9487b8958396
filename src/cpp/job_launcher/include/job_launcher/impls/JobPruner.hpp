/*
 * JobPruner.hpp
 *
 * Removes completed jobs once they have kept their final status for longer
 * than the expiry: each job is handed to the plugin's prune action, and
 * leaves the repository when the action reports success. Jobs are found by a
 * timer per completed job (scheduleJobPruning) and by a periodic pass over
 * every job (pruneJobs, repeated every interval once started).
 *
 * A job is handed to the action once at a time: a pass, timer or schedule
 * that comes while its pruning is under way leaves it to that one.
 *
 * A job has at most one prune timer: the first schedule of a completed job
 * arms it, later ones (every update of the job, every re-list) arm nothing,
 * and the timer, when it expires early because the job was updated since,
 * re-arms itself at the new prune time. A pruned job's timer is cancelled;
 * one whose job is gone ends at its expiry.
 *
 * Owned by a boost::shared_ptr. pruningMutex_ guards pruning_, the ids of
 * the jobs whose action is under way, and timers_, the prune timers by job
 * id (the table is their only owner); the other fields but the periodic
 * timer never change after construction, and the periodic timer is replaced
 * only by start, which runs at initialisation and then only from that
 * timer's own handler. pruningMutex_ is taken inside a job's lock (a
 * schedule) and never the other way round. Job locks are held one at a time
 * and never while the prune action runs. Timers and posted prunes run on the
 * I/O context; the clock supplies the time and the timers.
 */
#ifndef JOB_LAUNCHER_IMPLS_JOB_PRUNER_HPP
#define JOB_LAUNCHER_IMPLS_JOB_PRUNER_HPP

#include <map>
#include <mutex>
#include <set>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <shared_core/Error.hpp>

#include <job_launcher/impls/Clock.hpp>
#include <job_launcher/impls/Job.hpp>
#include <job_launcher/impls/JobRepository.hpp>

namespace boost {
namespace asio {
class io_context;
} // namespace asio
} // namespace boost

namespace tavrind {
namespace job_launcher {
namespace impls {

class JobPruner : public boost::enable_shared_from_this<JobPruner>, boost::noncopyable
{
public:
   // Removes the job's back-end resources, then calls exactly one of the
   // callbacks, on any thread. It must accept a job that is gone already.
   typedef boost::function<void(const JobPtr&, const boost::function<void()>&,
                                const boost::function<void(const core::Error&)>&)>
      PruneAction;

   // An empty clock means the system clock on the I/O context.
   JobPruner(boost::asio::io_context& ioContext, const JobRepositoryPtr& repository,
             const boost::posix_time::time_duration& jobExpiry,
             const boost::posix_time::time_duration& pruneInterval, const PruneAction& pruneAction,
             const ClockPtr& clock = ClockPtr());

   // (Re)arms the periodic pass.
   void start();

   // One pass over every job.
   void pruneJobs();

   // Arms the job's prune timer, or posts its prune when the time has come;
   // a job whose timer is armed already is left to it. The caller holds the
   // job's lock and calls this for completed jobs.
   void scheduleJobPruning(const JobLock& jobLock, const JobPtr& job);

   // The prune timers armed now, one per job at most.
   std::size_t armedTimers() const;

private:
   bool shouldPruneJob(const JobLock& jobLock, const JobPtr& job) const;
   void pruneJob(const JobPtr& job);
   // Whether the job's action is under way; begins it when not.
   bool beginPruning(const std::string& jobId);
   void endPruning(const std::string& jobId);
   void pruneOrReschedule(const JobPtr& job);
   void onPruneTimer(const boost::system::error_code& error);
   // The table owns the timer; its handler knows it by a weak pointer.
   void onJobTimer(const std::string& jobId, const boost::weak_ptr<Job>& weakJob,
                   const boost::weak_ptr<Timer>& timer, const boost::system::error_code& error);
   // Takes the job's timer out of the table (only that timer, when given),
   // for the caller to release outside the lock.
   TimerPtr takeJobTimer(const std::string& jobId, const boost::shared_ptr<Timer>& only);

   struct JobTimer
   {
      boost::weak_ptr<Job> job;
      TimerPtr timer;
   };

   boost::asio::io_context& ioContext_;
   const JobRepositoryPtr repository_;
   const PruneAction pruneAction_;
   const boost::posix_time::time_duration jobExpiry_;
   const boost::posix_time::time_duration pruneInterval_;
   const ClockPtr clock_;
   TimerPtr pruneTimer_;
   mutable std::mutex pruningMutex_;
   std::set<std::string> pruning_;
   std::map<std::string, JobTimer> timers_;
};

typedef boost::shared_ptr<JobPruner> JobPrunerPtr;

} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
