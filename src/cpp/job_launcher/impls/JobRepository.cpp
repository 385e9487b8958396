/*
 * Keeps the jobs in a map by id behind a reader-writer lock: lookups share it, while adding and
 * removing hold it alone. Callers get shared pointers, so a job they hold outlives its removal
 * from the map.
 */
#include <job_launcher/impls/JobRepository.hpp>

#include <boost/thread/lock_types.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

typedef boost::shared_lock<boost::shared_mutex> ReadLock;
typedef boost::unique_lock<boost::shared_mutex> WriteLock;

JobRepository::JobRepository() = default;

JobRepository::~JobRepository() = default;

// A job that does not match the user gives the same null pointer as an unknown id.
JobPtr JobRepository::getJob(const std::string& id, const std::string& user) const
{
   ReadLock lock(mutex_);
   auto entry = jobs_.find(id);
   if (entry == jobs_.end() || !entry->second->matchesUser(user))
      return JobPtr();
   return entry->second;
}

std::vector<JobPtr> JobRepository::getJobs(const std::string& user) const
{
   std::vector<JobPtr> jobs;
   ReadLock lock(mutex_);
   for (const auto& entry : jobs_)
      if (entry.second->matchesUser(user))
         jobs.push_back(entry.second);
   return jobs;
}

uint64_t JobRepository::getJobCount() const
{
   ReadLock lock(mutex_);
   return jobs_.size();
}

// An id already present keeps its first job, and the result is false.
bool JobRepository::addJob(const JobPtr& job)
{
   WriteLock lock(mutex_);
   return jobs_.emplace(job->id, job).second;
}

void JobRepository::removeJob(const JobPtr& job)
{
   WriteLock lock(mutex_);
   jobs_.erase(job->id);
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
