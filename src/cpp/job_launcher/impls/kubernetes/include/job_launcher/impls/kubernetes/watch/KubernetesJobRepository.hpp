/*
 * KubernetesJobRepository.hpp
 *
 * The plugin's job repository: the framework's store of jobs by id, plus
 * what following jobs through watches needs. It maps pod names to jobs, so
 * that an event about a pod finds its job, and keeps per job (in the job's
 * pluginData) its pod names and the ids of the last pod update, event and
 * service update applied to it, so that a late, older update is dropped.
 *
 * Locks: the base's reader/writer lock guards podJobs_ as well as the job
 * table; the per-job values are read and written under the job's own lock,
 * which callers pass in (removeJob takes it itself). Order: a job's lock
 * first, then the repository's; the repository's is never held while
 * calling out.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_JOB_REPOSITORY_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_JOB_REPOSITORY_HPP

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <job_launcher/impls/Job.hpp>
#include <job_launcher/impls/JobRepository.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

class KubernetesJobRepository : public JobRepository
{
public:
   KubernetesJobRepository();
   ~KubernetesJobRepository() override;

   // Records that the pod belongs to the job; a pod recorded for another job
   // before moves to this one.
   void addJobPod(const JobLock& jobLock, const JobPtr& job, const std::string& podName);

   // The pods recorded for the job; none before its first pod is seen.
   std::set<std::string> getJobPods(const JobLock& jobLock, const JobPtr& job) const;

   // The job recorded for the pod, or null.
   JobPtr getJobForPod(const std::string& podName) const;

   // The ids of the last applied updates; 0 (then stored) when none was.
   uint_least64_t getLastPodUpdateId(const JobLock& jobLock, const JobPtr& job);
   uint_least64_t getLastEventId(const JobLock& jobLock, const JobPtr& job);
   uint_least64_t getLastServiceUpdateId(const JobLock& jobLock, const JobPtr& job);

   void setLastPodUpdateId(const JobLock& jobLock, const JobPtr& job, uint_least64_t id);
   void setLastEventId(const JobLock& jobLock, const JobPtr& job, uint_least64_t id);
   void setLastServiceUpdateId(const JobLock& jobLock, const JobPtr& job, uint_least64_t id);

   // Removes the job and forgets its pods; the caller must not hold the
   // job's lock.
   void removeJob(const JobPtr& job) override;

private:
   std::map<std::string, JobPtr> podJobs_;
};

typedef boost::shared_ptr<KubernetesJobRepository> KubernetesJobRepositoryPtr;

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
