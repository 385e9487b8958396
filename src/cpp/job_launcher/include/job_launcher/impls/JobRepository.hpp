/*
 * JobRepository.hpp
 *
 * The plugin's in-memory store of the jobs it knows, by id, with look-ups
 * filtered by user ("*" sees every job). Shared by all pool threads through a
 * boost::shared_ptr; a plugin may derive from it to keep bookkeeping of its
 * own under the same lock.
 *
 * mutex_ guards jobs_: look-ups share it, adding and removing hold it alone.
 * The repository reads only a job's id and user (without the job's lock) and
 * never changes a job. Callers may hold a job's lock while calling in; nobody
 * calls in while holding mutex_, which is not recursive.
 */
#ifndef JOB_LAUNCHER_IMPLS_JOB_REPOSITORY_HPP
#define JOB_LAUNCHER_IMPLS_JOB_REPOSITORY_HPP

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <job_launcher/impls/Job.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

class JobRepository : boost::noncopyable
{
public:
   JobRepository();
   virtual ~JobRepository();

   // The job of that id when it matches the user, else null (a missing id and
   // another user's job look the same).
   JobPtr getJob(const std::string& id, const std::string& user) const;

   // Every job that matches the user, in ascending id order.
   std::vector<JobPtr> getJobs(const std::string& user) const;

   uint64_t getJobCount() const;

   // False, and the stored job kept, when a job of that id is stored already.
   bool addJob(const JobPtr& job);

   // Erases the entry of the job's id, whichever job it holds. An override
   // calls this exactly once, without holding mutex_, and does its own
   // clean-up afterwards; the caller holds neither the repository's nor the
   // job's lock.
   virtual void removeJob(const JobPtr& job);

protected:
   mutable boost::shared_mutex mutex_;

private:
   std::map<std::string, JobPtr> jobs_;
};

typedef boost::shared_ptr<JobRepository> JobRepositoryPtr;

} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
