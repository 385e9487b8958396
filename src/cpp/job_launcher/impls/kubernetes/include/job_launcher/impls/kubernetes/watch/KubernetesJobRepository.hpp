/*
 * KubernetesJobRepository.hpp
 *
 * The plugin's job repository: the framework's store of jobs by id, plus
 * what following jobs through watches needs. It maps pod names to jobs, so
 * that an event about a pod finds its job, and keeps per job (in the job's
 * pluginData) its pod names and the ids of the last pod update, event and
 * service update applied to it, so that a late, older update is dropped.
 *
 * It also remembers the jobs it has removed (the last
 * kRemovedJobsRemembered of them) by the uids of their Kubernetes jobs: a
 * list page, watch event or fetch that was under way when a job was pruned
 * may still show it or its pods, and such a job must not be taken back. Not
 * by name: the cluster may give a removed job's name to another Job (a later
 * one of the plugin's, or another client's), which is followed as any Job
 * of a name the repository does not hold. A fetched job of a refused submission
 * or a refused copy (RefusedSubmissions) is not taken in either, and the
 * fetched jobs of a submission refused since, or a copy refused since, can
 * be found to be ended and taken out.
 *
 * Locks: the base's reader/writer lock guards podJobs_ as well as the job
 * table; removedMutex_ guards removed_, removedOrder_ and fetched_ and is
 * held across a removal, a fetched job's addition and the look-up of a
 * refused submission's or copy's fetched jobs, so that they never cross
 * (the refused submissions' own lock is taken inside it); the
 * per-job values are read and written under the job's own lock, which
 * callers pass in (removeJob takes it itself). Order: a job's lock first,
 * then removedMutex_, then the base's; none is held while calling out.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_JOB_REPOSITORY_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_JOB_REPOSITORY_HPP

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <job_launcher/impls/Job.hpp>
#include <job_launcher/impls/JobRepository.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

class RefusedSubmissions;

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

   // The plugin's own deletions of the job's Kubernetes job (kill and
   // cancel): how many are under way, whether the cluster has taken one,
   // whether one ended without telling whether the cluster took it, and the
   // end of the job's pods when a deletion's read of them found that each
   // had ended by itself (the last one's exit code and time, not-a-date-time
   // for none).
   struct OwnEnd
   {
      boost::optional<int> exitCode;
      boost::posix_time::ptime time;
   };
   struct JobDeletion
   {
      unsigned underWay = 0;
      bool accepted = false;
      bool unsettled = false;
      boost::optional<OwnEnd> podsOwnEnd;
   };
   // The job's record, made on first use.
   JobDeletion& getJobDeletion(const JobLock& jobLock, const JobPtr& job);
   // The job's record, or null when no deletion of the plugin's was started.
   JobDeletion* findJobDeletion(const JobLock& jobLock, const JobPtr& job);

   // Removes the job, forgets its pods and remembers the uid of its
   // Kubernetes job (a job without one is not remembered); the caller must
   // not hold the job's lock.
   void removeJob(const JobPtr& job) override;

   // Whether the job of the Kubernetes job with that uid has been removed
   // (among the last ones); false for "".
   bool wasRemoved(const std::string& uid) const;

   // Adds a job that the cluster has shown and that nobody else holds yet,
   // unless its Kubernetes job's uid has been removed or its submission (or
   // its uid) is refused; false when it is not added.
   bool addFetchedJob(const JobPtr& job);

   // Before the watches start: the refusals that addFetchedJob heeds.
   void setRefusedSubmissions(const boost::shared_ptr<RefusedSubmissions>& refused);

   // Every fetched job of the submission held; a refusal remembered before
   // this call keeps every later fetched job of the submission out.
   std::vector<JobPtr> fetchedJobsOfSubmission(const std::string& submissionId) const;

   // The fetched job of that name and uid, or null; the same holds for a
   // copy remembered before.
   JobPtr fetchedJob(const std::string& jobName, const std::string& uid) const;

   static constexpr std::size_t kRemovedJobsRemembered = 10000;

private:
   // With removedMutex_ held: out of the table, and its uid remembered.
   void removeAndRemember(const JobPtr& job, const std::string& uid);
   // Its pods' entries; takes the job's lock.
   void forgetPods(const JobPtr& job);

   std::map<std::string, JobPtr> podJobs_;
   boost::shared_ptr<RefusedSubmissions> refused_;
   mutable std::mutex removedMutex_;
   std::set<std::string> removed_;
   std::deque<std::string> removedOrder_; // oldest first, the uids in removed_
   // What the fetched jobs held were fetched as, by job name.
   struct FetchedJob
   {
      std::string submissionId;
      std::string uid;
   };
   std::map<std::string, FetchedJob> fetched_;
};

typedef boost::shared_ptr<KubernetesJobRepository> KubernetesJobRepositoryPtr;

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
