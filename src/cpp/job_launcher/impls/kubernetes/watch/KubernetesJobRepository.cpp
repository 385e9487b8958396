/*
 * Keeps what the Kubernetes plugin knows about its jobs beyond the base JobRepository: which pod
 * belongs to which job, the last update ids, the state of a deletion, and which Kubernetes uids
 * were fetched or removed. Per-job data sits in the job's pluginData and is used under the job's
 * lock, podJobs_ is guarded by mutex_, and the fetched, removed and refused records by
 * removedMutex_. Where a job's lock and mutex_ are both needed, the job's lock is taken first.
 * Removing a job and adding a fetched one both run under removedMutex_, so a late fetch cannot
 * bring a removed job back in between.
 */
#include <job_launcher/impls/kubernetes/watch/KubernetesJobRepository.hpp>

#include <set>

#include <boost/any.hpp>
#include <boost/assert.hpp>
#include <boost/thread/lock_types.hpp>

#include "objects/KubernetesConstants.hpp"
#include "objects/KubernetesJobObject.hpp"
#include "watch/RefusedSubmissions.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

const char* const kPods = "pods";
const char* const kPodUpdateId = "podid";
const char* const kEventId = "eventid";
const char* const kServiceUpdateId = "serviceid";
const char* const kDeletion = "deletion";

typedef std::set<std::string> PodNames;

// The first read of a key also stores a zero, so even a read changes pluginData and needs the
// job's lock.
uint_least64_t getId(const JobLock& jobLock, const JobPtr& job, const char* key)
{
   BOOST_ASSERT(jobLock.owns_lock());
   auto found = job->pluginData.find(key);
   if (found == job->pluginData.end())
   {
      // The explicit type matters: a plain 0 would be stored as an int, and the any_cast below
      // would throw at the next read.
      job->pluginData[key] = uint_least64_t(0);
      return 0;
   }
   return boost::any_cast<uint_least64_t>(found->second);
}

// A text value of the job's plugin data, or "" when it has none.
std::string fetchedPluginText(const Job& job, const char* key)
{
   auto found = job.pluginData.find(key);
   return found == job.pluginData.end() ? std::string()
                                        : boost::any_cast<std::string>(found->second);
}

void setId(const JobLock& jobLock, const JobPtr& job, const char* key, uint_least64_t id)
{
   BOOST_ASSERT(jobLock.owns_lock());
   job->pluginData[key] = id;
}

} // anonymous namespace

KubernetesJobRepository::KubernetesJobRepository() = default;

KubernetesJobRepository::~KubernetesJobRepository() = default;

// Records the pair in both directions: podJobs_ leads from pod to job, and the set in pluginData
// lets forgetPods find the job's entries again. Adding the same pod twice changes nothing in the
// set, and a pod name known for another job now leads to this one.
void KubernetesJobRepository::addJobPod(const JobLock& jobLock, const JobPtr& job,
                                        const std::string& podName)
{
   BOOST_ASSERT(jobLock.owns_lock());
   boost::unique_lock<boost::shared_mutex> guard(mutex_);
   podJobs_[podName] = job;

   auto pods = job->pluginData.find(kPods);
   if (pods == job->pluginData.end())
      job->pluginData[kPods] = PodNames{podName};
   else
      boost::any_cast<PodNames&>(pods->second).insert(podName);
}

// Creates an empty JobDeletion on first use. The reference points into the job's pluginData, so it
// must be used only while the job's lock is held and the entry stays in place.
KubernetesJobRepository::JobDeletion& KubernetesJobRepository::getJobDeletion(
   const JobLock& jobLock, const JobPtr& job)
{
   BOOST_ASSERT(jobLock.owns_lock());
   boost::any& deletion = job->pluginData[kDeletion];
   if (deletion.empty())
      deletion = JobDeletion();
   return boost::any_cast<JobDeletion&>(deletion);
}

// Unlike getJobDeletion this creates nothing: null means that no deletion was recorded. The
// pointer form of any_cast also gives null, and does not throw, if the entry holds another type.
KubernetesJobRepository::JobDeletion* KubernetesJobRepository::findJobDeletion(
   const JobLock& jobLock, const JobPtr& job)
{
   BOOST_ASSERT(jobLock.owns_lock());
   auto found = job->pluginData.find(kDeletion);
   return found == job->pluginData.end() ? nullptr : boost::any_cast<JobDeletion>(&found->second);
}

// Returns a copy, which the caller may go on using after it has released the job's lock.
PodNames KubernetesJobRepository::getJobPods(const JobLock& jobLock, const JobPtr& job) const
{
   BOOST_ASSERT(jobLock.owns_lock());
   auto pods = job->pluginData.find(kPods);
   return pods == job->pluginData.end() ? PodNames()
                                        : boost::any_cast<const PodNames&>(pods->second);
}

// Needs no job lock, only a shared hold on mutex_, so lookups can run side by side. An unknown pod
// gives a null JobPtr, and so does each pod of a job once forgetPods has run.
JobPtr KubernetesJobRepository::getJobForPod(const std::string& podName) const
{
   boost::shared_lock<boost::shared_mutex> guard(mutex_);
   auto found = podJobs_.find(podName);
   return found == podJobs_.end() ? JobPtr() : found->second;
}

uint_least64_t KubernetesJobRepository::getLastPodUpdateId(const JobLock& jobLock,
                                                           const JobPtr& job)
{
   return getId(jobLock, job, kPodUpdateId);
}

uint_least64_t KubernetesJobRepository::getLastEventId(const JobLock& jobLock, const JobPtr& job)
{
   return getId(jobLock, job, kEventId);
}

uint_least64_t KubernetesJobRepository::getLastServiceUpdateId(const JobLock& jobLock,
                                                               const JobPtr& job)
{
   return getId(jobLock, job, kServiceUpdateId);
}

void KubernetesJobRepository::setLastPodUpdateId(const JobLock& jobLock, const JobPtr& job,
                                                 uint_least64_t id)
{
   setId(jobLock, job, kPodUpdateId, id);
}

void KubernetesJobRepository::setLastEventId(const JobLock& jobLock, const JobPtr& job,
                                             uint_least64_t id)
{
   setId(jobLock, job, kEventId, id);
}

void KubernetesJobRepository::setLastServiceUpdateId(const JobLock& jobLock, const JobPtr& job,
                                                     uint_least64_t id)
{
   setId(jobLock, job, kServiceUpdateId, id);
}

// Works in three steps so that the job's lock is never held while removedMutex_ is taken: the uid
// is copied under the job's lock, the removal is done under removedMutex_, and the pods are
// dropped last under the job's lock again.
void KubernetesJobRepository::removeJob(const JobPtr& job)
{
   std::string uid;
   {
      JobLock jobLock = job->lock();
      uid = kubernetesUidOf(*job);
   }
   {
      std::lock_guard<std::mutex> removedLock(removedMutex_);
      removeAndRemember(job, uid);
   }
   forgetPods(job);
}

// The caller holds removedMutex_. removed_ answers lookups and removedOrder_ keeps the age of the
// same uids. A uid is queued only when it is new to the set; queued twice, its first eviction
// would forget it while a second entry was still waiting.
void KubernetesJobRepository::removeAndRemember(const JobPtr& job, const std::string& uid)
{
   // By the uid of its Kubernetes job: its name may be given to another Job,
   // which is not this one.
   if (!uid.empty() && removed_.insert(uid).second)
   {
      removedOrder_.push_back(uid);
      // Bounds the memory used: each new uid adds one entry, so dropping the single oldest one is
      // enough to return to the limit.
      if (removedOrder_.size() > kRemovedJobsRemembered)
      {
         removed_.erase(removedOrder_.front());
         removedOrder_.pop_front();
      }
   }
   fetched_.erase(job->id);
   JobRepository::removeJob(job);
}

// Follows the same lock order as addJobPod, the job first and then mutex_; the reverse order could
// deadlock against it. The set in pluginData is left as it is.
void KubernetesJobRepository::forgetPods(const JobPtr& job)
{
   JobLock jobLock = job->lock();
   boost::unique_lock<boost::shared_mutex> guard(mutex_);
   auto pods = job->pluginData.find(kPods);
   if (pods == job->pluginData.end())
      return;
   for (const std::string& podName : boost::any_cast<const PodNames&>(pods->second))
      podJobs_.erase(podName);
}

// An empty uid counts as not removed, since removeAndRemember does not record it.
bool KubernetesJobRepository::wasRemoved(const std::string& uid) const
{
   std::lock_guard<std::mutex> removedLock(removedMutex_);
   return !uid.empty() && removed_.count(uid) > 0;
}

// Returns false, and records nothing, when the job's uid was removed, when its submission id or
// its uid is refused, or when addJob turns it down. The checks and the addition share one hold of
// removedMutex_, so a removal comes either wholly before or wholly after them.
bool KubernetesJobRepository::addFetchedJob(const JobPtr& job)
{
   // Nobody else holds the job yet: its data is read without its lock.
   FetchedJob fetched{fetchedPluginText(*job, kSubmissionIdKey),
                      fetchedPluginText(*job, kKubernetesUidKey)};

   std::lock_guard<std::mutex> removedLock(removedMutex_);
   if (!fetched.uid.empty() && removed_.count(fetched.uid) > 0)
      return false;
   // The two ids are asked about separately, each with the other left empty, and a match on either
   // one keeps the job out. Without a refused list both questions are skipped.
   if (refused_ && refused_->isRefused(RefusedSubmissions::Refusal{fetched.submissionId, ""}))
      return false;
   if (refused_ && refused_->isRefused(RefusedSubmissions::Refusal{"", fetched.uid}))
      return false;
   if (!addJob(job))
      return false;
   fetched_[job->id] = std::move(fetched);
   return true;
}

void KubernetesJobRepository::setRefusedSubmissions(
   const boost::shared_ptr<RefusedSubmissions>& refused)
{
   // addFetchedJob reads refused_ under this same mutex.
   std::lock_guard<std::mutex> removedLock(removedMutex_);
   refused_ = refused;
}

// Walks all fetched entries, as they are keyed by job id and not by submission. An entry whose job
// getJob no longer finds is passed over, so the result holds no null pointers and may be empty.
std::vector<JobPtr> KubernetesJobRepository::fetchedJobsOfSubmission(
   const std::string& submissionId) const
{
   std::vector<JobPtr> jobs;
   std::lock_guard<std::mutex> removedLock(removedMutex_);
   for (const std::pair<const std::string, FetchedJob>& fetched : fetched_)
   {
      if (fetched.second.submissionId != submissionId)
         continue;
      if (JobPtr job = getJob(fetched.first, "*"))
         jobs.push_back(job);
   }
   return jobs;
}

// The name alone is not enough, because another Kubernetes Job may have taken it: the uid recorded
// at the fetch must match too. An empty uid matches nothing.
JobPtr KubernetesJobRepository::fetchedJob(const std::string& jobName, const std::string& uid) const
{
   std::lock_guard<std::mutex> removedLock(removedMutex_);
   auto found = fetched_.find(jobName);
   if (found == fetched_.end() || uid.empty() || found->second.uid != uid)
      return JobPtr();
   return getJob(jobName, "*");
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
