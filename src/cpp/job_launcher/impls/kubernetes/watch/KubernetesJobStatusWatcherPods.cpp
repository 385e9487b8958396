#include <job_launcher/impls/kubernetes/watch/KubernetesJobStatusWatcher.hpp>

#include <algorithm>
#include <limits>
#include <chrono>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <boost/make_shared.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/WeakHandler.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/json/JsonReaders.hpp>

#include <core/StringUtils.hpp>

#include <job_launcher/Util.hpp>
#include <job_launcher/impls/JobPruner.hpp>
#include <job_launcher/impls/JobStatusNotifier.hpp>
#include <job_launcher/impls/kubernetes/watch/KubernetesJobRepository.hpp>
#include "client/DebugLog.hpp"
#include "client/KubernetesReplies.hpp"
#include <core/StringUtils.hpp>
#include "objects/KubernetesJobObject.hpp"
#include "objects/KubernetesObjectReaders.hpp"
#include "objects/ObjectNames.hpp"
#include "watch/RefusedJobDeleter.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

using boost::posix_time::ptime;

// What a pod object says about its job, read before the job's lock is
// taken. The pod's own members are read in place, through views.
struct PodState
{
   std::string eventType;
   std::string podName;
   std::string jobName;
   std::string jobUid; // of the Job that owns the pod, "" when it names none
   std::string phase;
   bool beingDeleted = false; // the pod has a deletionTimestamp
   // Its deletionTimestamp, and that less its grace period: when its
   // deletion began (the API server keeps that time when it cuts the
   // grace). Not-a-date-time when it is not being deleted, or either
   // cannot be read.
   ptime deletionTime;
   ptime deletionStart;
   ptime latestTime; // not-a-date-time when the pod names no time
   std::string latestMessage;
   boost::optional<int> exitCode; // set when a container has terminated
   ptime finishedAt;              // the last end of a terminated container
};

// A pod that has ended (Succeeded or Failed) ended by itself unless it was
// being deleted then: when it is being deleted now, its containers all
// ended before its deletion began.
bool endedByItself(const PodState& pod)
{
   if (std::string(podPhaseToJobStatus(pod.phase)) != Job::kFinished)
      return false;
   if (!pod.beingDeleted)
      return true;
   return !pod.finishedAt.is_not_a_date_time() && !pod.deletionStart.is_not_a_date_time() &&
          pod.finishedAt < pod.deletionStart;
}

// The time, or the job's last update's when it is not-a-date-time: what an
// update that names no time of its own counts as.
ptime orLastUpdate(const ptime& time, const Job& job)
{
   return time.is_not_a_date_time() ? job.lastUpdateTime : time;
}

// Takes the time when it is later than the latest so far.
void takeLaterTime(const ptime& time, ptime& latest)
{
   if (latest.is_not_a_date_time() || latest < time)
      latest = time;
}

core::Error readLatestCondition(const core::json::Array& conditions, PodState& pod)
{
   for (const core::json::Value& value : conditions)
   {
      if (!value.isObject())
         continue;
      const core::json::Object condition = value.getObject();
      std::string timeText;
      core::Error error =
         core::json::readObject(condition, "lastTransitionTime", std::string(), timeText);
      if (error)
         return error;
      if (timeText.empty())
         continue;
      std::string message;
      error = core::json::readObject(condition, "message", std::string(), message);
      if (error)
         return error;
      ptime time;
      error = kubernetesTimeToPTime(timeText, &time);
      if (error)
         return error;

      if (pod.latestTime.is_not_a_date_time() || pod.latestTime < time)
      {
         pod.latestTime = time;
         pod.latestMessage = message;
      }
      else if (pod.latestTime == time && !message.empty())
      {
         pod.latestMessage = message;
      }
   }
   return core::Success();
}

core::Error readContainerTimes(const core::json::Array& containerStatuses, PodState& pod)
{
   for (const core::json::Value& value : containerStatuses)
   {
      if (!value.isObject())
         continue;
      core::Error error;
      const core::json::Object state = objectMemberView(value.getObject(), "state", &error);
      if (error)
         return error;
      const core::json::Object running = optionalObjectMemberView(state, "running", &error);
      if (error)
         return error;
      const core::json::Object terminated = optionalObjectMemberView(state, "terminated", &error);
      if (error)
         return error;

      if (!running.isEmpty())
      {
         std::string startedAt;
         ptime time;
         error = core::json::readObject(running, "startedAt", startedAt);
         if (!error)
            error = kubernetesTimeToPTime(startedAt, &time);
         if (error)
            return error;
         takeLaterTime(time, pod.latestTime);
      }
      else if (!terminated.isEmpty())
      {
         int exitCode = 0;
         std::string finishedAt;
         error = core::json::readObject(terminated, "exitCode", exitCode);
         if (!error)
            error = core::json::readObject(terminated, "finishedAt", std::string(), finishedAt);
         if (error)
            return error;
         pod.exitCode = exitCode;

         ptime time = boost::posix_time::microsec_clock::universal_time();
         if (!finishedAt.empty())
         {
            error = kubernetesTimeToPTime(finishedAt, &time);
            if (error)
               return error;
         }
         takeLaterTime(time, pod.latestTime);
         takeLaterTime(time, pod.finishedAt);
      }
   }
   return core::Success();
}

core::Error readDeletionTimes(const core::json::Object& metadata, PodState& pod)
{
   std::string deletionText;
   core::Error error =
      core::json::readObject(metadata, "deletionTimestamp", std::string(), deletionText);
   if (error || deletionText.empty())
      return error;
   int grace = 0;
   ptime time;
   error = core::json::readObject(metadata, "deletionGracePeriodSeconds", 0, grace);
   if (!error)
      error = kubernetesTimeToPTime(deletionText, &time);
   if (error)
      return error;
   pod.deletionTime = time;
   pod.deletionStart = time - boost::posix_time::seconds(grace);
   return core::Success();
}

// "conditions" and "containerStatuses" of another type count as empty.
core::json::Array readOptionalArray(const core::json::Object& status, const char* name)
{
   core::Error error;
   core::json::Array array = optionalArrayMemberView(status, name, &error);
   if (error)
      core::log::logError(error, ERROR_LOCATION);
   return array;
}

// What a pod's metadata and status say of its end; a read error of its
// deletion's times is logged, and the pod then counts as deleted at an
// unknown time.
core::Error readPodState(const core::json::Object& metadata, const core::json::Object& status,
                         PodState& pod)
{
   pod.beingDeleted = isBeingDeleted(metadata);
   core::Error error = readDeletionTimes(metadata, pod);
   if (error)
      core::log::logError(error, ERROR_LOCATION);
   error = core::json::readObject(status, "phase", pod.phase);
   if (!error)
      error = readLatestCondition(readOptionalArray(status, "conditions"), pod);
   if (!error)
      error = readContainerTimes(readOptionalArray(status, "containerStatuses"), pod);
   return error;
}

} // anonymous namespace

void KubernetesJobStatusWatcher::onPodUpdate(const core::json::Object& event, uint64_t updateId,
                                             Origin origin)
{
   if (!acceptUpdate(event, Pod, origin))
      return;
   debugLogIfEnabled([updateId]() {
      return "Received pod update with ID " + core::safe_convert::numberToString(updateId, true);
   });

   PodState pod;
   core::Error error = core::json::readObject(event, "type", pod.eventType);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return;
   }
   const core::json::Object object = objectMemberView(event, "object", &error);
   std::string kind;
   if (!error)
      error = core::json::readObject(object, "kind", kind);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return;
   }
   if (handleBookmark(pod.eventType, object, Pod))
      return;
   if (kind != "Pod")
   {
      core::log::logWarningMessage(
         "Received non pod object while watching pods: " + kind +
         ", json: " + core::string_utils::quoteUntrustedText(event.write()));
      return;
   }

   const core::json::Object metadata = objectMemberView(object, "metadata", &error);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return;
   }
   if (origin == Origin::Watch)
      setResourceVersion(metadata, resourceVersions_[Pod]);

   const core::json::Object labels = objectMemberView(metadata, "labels", &error);
   if (!error)
      error = core::json::readObject(metadata, "name", pod.podName);
   if (!error)
      error = core::json::readObject(labels, "job-name", pod.jobName);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return;
   }
   // Both names go into request paths (the job's fetch, its pods' list, the
   // pod's log and deletion): a pod that names either badly is skipped.
   if (!acceptObjectName("pod", pod.podName) || !acceptObjectName("job", pod.jobName))
      return;
   pod.jobUid = controllingJobUid(metadata);

   JobPtr job = repository_->getJob(pod.jobName, "*");
   if (!job)
   {
      if (pod.eventType == "DELETED")
      {
         forgetPodOfUnknownJob(pod.jobName, pod.podName);
         return;
      }
      debugLogIfEnabled([&pod]() {
         return "Job repo did not contain job mentioned by pod watch: " + pod.jobName;
      });
      fetchJobAndRepeat(
         pod.jobName, pod.jobUid, Pod, pod.podName, updateId,
         [event, updateId](KubernetesJobStatusWatcher& self) {
            self.onPodUpdate(event, updateId, Origin::Repeat);
         },
         true);
      return;
   }

   const core::json::Object status = objectMemberView(object, "status", &error);
   if (!error)
      error = readPodState(metadata, status, pod);

   JobLock jobLock = job->lock();
   // The job's name may have been given to another Job, whose pods say
   // nothing of this job.
   if (!isPodOfJob(*job, pod.jobUid))
   {
      debugLogIfEnabled([&pod]() {
         return "Pod " + pod.podName + " is of another Job than the plugin's job " + pod.jobName +
                ", whose name it has now: it is not followed";
      });
      return;
   }
   // The pod counts for its job by its name alone: a pod list that holds it
   // keeps its job alive even when its status cannot be read.
   repository_->addJobPod(jobLock, job, pod.podName);
   if (error)
   {
      error.addProperty("pod", pod.podName);
      error.addProperty("job", pod.jobName);
      core::log::logError(error, ERROR_LOCATION);
      return;
   }
   const uint64_t lastId = repository_->getLastPodUpdateId(jobLock, job);
   if (updateId < lastId)
   {
      debugLogIfEnabled([updateId, lastId]() {
         return "Discarding pod update with ID " +
                core::safe_convert::numberToString(updateId, true) +
                " - already processed higher pod update with ID " +
                core::safe_convert::numberToString(lastId, true);
      });
      return;
   }

   job->exitCode = pod.exitCode;
   error = core::json::readObject(status, "hostIP", std::string(), job->host);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return;
   }

   const ptime time = orLastUpdate(pod.latestTime, *job);
   if (pod.eventType == "DELETED")
   {
      // The deleted pod's last state shows whether it had ended by itself
      // before it was deleted. A job that has ended keeps its end.
      if (endedByItself(pod))
         updateJobStatus(jobLock, job, Job::kFinished, std::string(), time);
      else
         applyPodDeletion(jobLock, job, orLastUpdate(pod.deletionTime, *job));
   }
   else
   {
      const std::string status = podPhaseToJobStatus(pod.phase);
      // A pod that ended while it was being deleted, by the plugin's own
      // deletion of its Job, was stopped by that deletion: the job was
      // killed. A pod that ended before its deletion began ended by itself,
      // even when this update comes after the kill.
      if (status == Job::kFinished && !endedByItself(pod) && isBeingKilled(jobLock, job))
         applyPodDeletion(jobLock, job, time);
      else
         updateJobStatus(jobLock, job, status, pod.latestMessage, time);
   }

   if (Job::isCompletedStatus(job->status))
      pruner_->scheduleJobPruning(jobLock, job);
   repository_->setLastPodUpdateId(jobLock, job, updateId);
}

void KubernetesJobStatusWatcher::applyPodDeletion(JobLock& jobLock, JobPtr& job, const ptime& time)
{
   if (job->status == Job::kPending)
      updateJobStatus(jobLock, job, Job::kCanceled, std::string(), time);
   else if (!Job::isCompletedStatus(job->status))
      updateJobStatus(jobLock, job, Job::kKilled, std::string(), time);
}

void KubernetesJobStatusWatcher::startJobDeletion(const JobLock& jobLock, const JobPtr& job)
{
   ++repository_->getJobDeletion(jobLock, job).underWay;
}

KubernetesJobRepository::JobDeletion& KubernetesJobStatusWatcher::finishJobDeletion(
   const JobLock& jobLock, const JobPtr& job)
{
   KubernetesJobRepository::JobDeletion& deletion = repository_->getJobDeletion(jobLock, job);
   if (deletion.underWay > 0)
      --deletion.underWay;
   return deletion;
}

bool KubernetesJobStatusWatcher::isBeingKilled(const JobLock& jobLock, const JobPtr& job)
{
   const KubernetesJobRepository::JobDeletion* deletion =
      repository_->findJobDeletion(jobLock, job);
   return deletion && (deletion->underWay > 0 || deletion->accepted || deletion->unsettled);
}

void KubernetesJobStatusWatcher::applyJobDeleted(const JobPtr& deleted)
{
   JobPtr job = deleted;
   JobLock jobLock = job->lock();
   KubernetesJobRepository::JobDeletion& deletion = finishJobDeletion(jobLock, job);
   deletion.accepted = true;
   if (Job::isCompletedStatus(job->status) || !repository_->getJobPods(jobLock, job).empty())
      return;
   core::log::logDebugMessage("Job " + job->id + " was deleted before any pod of it was seen");
   applyPodDeletion(jobLock, job, boost::posix_time::microsec_clock::universal_time());
   // Every later pod update counts as older than this.
   repository_->setLastPodUpdateId(jobLock, job, std::numeric_limits<uint64_t>::max());
   if (Job::isCompletedStatus(job->status))
      pruner_->scheduleJobPruning(jobLock, job);
}

void KubernetesJobStatusWatcher::applyJobDeletionFailed(const JobPtr& job)
{
   JobLock jobLock = job->lock();
   finishJobDeletion(jobLock, job);
}

void KubernetesJobStatusWatcher::applyJobDeletionUnsettled(const JobPtr& job)
{
   JobLock jobLock = job->lock();
   finishJobDeletion(jobLock, job).unsettled = true;
}

void KubernetesJobStatusWatcher::notePodsAtDeletion(const JobPtr& job,
                                                    const core::json::Array& pods)
{
   KubernetesJobRepository::OwnEnd end;
   for (const core::json::Value& value : pods)
   {
      PodState pod;
      core::Error error;
      const core::json::Object object = value.isObject() ? value.getObject() : core::json::Object();
      const core::json::Object metadata = objectMemberView(object, "metadata", &error);
      const core::json::Object status = objectMemberView(object, "status", &error);
      if (!error)
         error = readPodState(metadata, status, pod);
      if (error)
      {
         error.addProperty("job", job->id);
         core::log::logError(error, ERROR_LOCATION);
         return;
      }
      if (!endedByItself(pod))
         return;
      end.exitCode = pod.exitCode;
      end.time = pod.latestTime;
   }
   if (pods.isEmpty())
      return;
   JobLock jobLock = job->lock();
   repository_->getJobDeletion(jobLock, job).podsOwnEnd = end;
}

void KubernetesJobStatusWatcher::applyPodsGone(const std::set<std::string>& listedPods,
                                               const ptime& listTime)
{
   forgetUnlistedPodsOfUnknownJobs(listedPods);
   for (JobPtr job : repository_->getJobs("*"))
   {
      JobLock jobLock = job->lock();
      if (Job::isCompletedStatus(job->status))
         continue;
      // A job none of whose pods has been seen yet may still be starting.
      const std::set<std::string> pods = repository_->getJobPods(jobLock, job);
      const bool anyListed = std::any_of(pods.begin(), pods.end(), [&](const std::string& pod) {
         return listedPods.count(pod) > 0;
      });
      if (pods.empty() || anyListed)
         continue;

      const uint64_t updateId = nextUpdateId();
      const uint64_t lastId = repository_->getLastPodUpdateId(jobLock, job);
      if (updateId < lastId)
         continue;
      core::log::logDebugMessage("No pod of job " + job->id +
                                 " is left in the pod list: its pods were deleted");
      // A pod that is not listed carries no deletion time: the list's time
      // stands for it. Pods that a kill found ended by themselves ended
      // the job.
      const KubernetesJobRepository::JobDeletion* deletion =
         repository_->findJobDeletion(jobLock, job);
      if (deletion && deletion->podsOwnEnd)
      {
         const KubernetesJobRepository::OwnEnd end = *deletion->podsOwnEnd;
         job->exitCode = end.exitCode;
         updateJobStatus(jobLock, job, Job::kFinished, std::string(), orLastUpdate(end.time, *job));
      }
      else
      {
         applyPodDeletion(jobLock, job, listTime);
      }
      if (Job::isCompletedStatus(job->status))
         pruner_->scheduleJobPruning(jobLock, job);
      repository_->setLastPodUpdateId(jobLock, job, updateId);
   }
}

void KubernetesJobStatusWatcher::fetchJobAndRepeat(const std::string& jobName,
                                                   const std::string& jobUid, WatchType type,
                                                   const std::string& objectName, uint64_t updateId,
                                                   const Repeat& repeat, bool logFailureAsError)
{
   // A job the plugin has pruned can still be shown by a list page, an event
   // or a fetch that was under way at its removal: it is not taken back.
   // Known by its uid, as its name may be another Job's by now.
   if (repository_->wasRemoved(jobUid))
   {
      debugLogIfEnabled(
         [&jobName]() { return "Job " + jobName + " was removed: it is not fetched again"; });
      return;
   }
   std::unique_lock<boost::mutex> lock(fetchMutex_);
   JobFetch& fetch = jobFetches_[jobName];
   if (type == Pod)
   {
      fetch.pods.insert(objectName);
      fetch.forPods = true;
   }
   if (fetch.remembered)
   {
      if (fetch.pods.empty())
         jobFetches_.erase(jobName);
      return;
   }
   std::pair<uint64_t, Repeat>& waiting = fetch.updates[std::make_pair(type, objectName)];
   if (waiting.second.empty() || waiting.first <= updateId)
      waiting = std::make_pair(updateId, repeat);
   fetch.logFailureAsError = fetch.logFailureAsError || logFailureAsError;
   if (fetch.active)
      return;
   fetch.active = true;
   fetchQueue_.push_back(jobName);
   startJobFetches(lock);
}

void KubernetesJobStatusWatcher::startJobFetches(std::unique_lock<boost::mutex>& lock)
{
   std::vector<std::string> started;
   while (fetchesInFlight_ < kMaxJobFetches && !fetchQueue_.empty())
   {
      started.push_back(fetchQueue_.front());
      fetchQueue_.pop_front();
      ++fetchesInFlight_;
   }
   lock.unlock();
   // Strongly: a fetch in flight counts until its reply, which must come.
   boost::shared_ptr<KubernetesJobStatusWatcher> self = shared_from_this();
   for (const std::string& jobName : started)
   {
      kubernetesApi_->getJob(
         jobName,
         [self, jobName](const core::json::Object& jobObject) {
            self->onJobFetched(jobName, jobObject);
         },
         [self, jobName](const core::Error& error) { self->onJobFetchFailed(jobName, error); },
         KubernetesApi::background());
   }
   lock.lock();
}

void KubernetesJobStatusWatcher::onJobFetched(const std::string& jobName,
                                              const core::json::Object& jobObject)
{
   if (deleteIfRefused(jobName, jobObject))
   {
      std::unique_lock<boost::mutex> lock(fetchMutex_);
      // Remembered while its pods exist, so that it is neither fetched nor
      // deleted again; the updates that waited for it are dropped.
      finishJobFetch(lock, jobName, true);
      return;
   }

   JobPtr job;
   core::Error error = kubernetesJobObjectToJob(jobObject, &job);
   const bool notOurs = static_cast<bool>(error);
   if (notOurs)
   {
      core::log::logError(error, ERROR_LOCATION);
      core::log::logWarningMessage("Job " + jobName +
                                   " is not one of the plugin's: it is not fetched again while "
                                   "its pods exist");
   }
   // Added under its other name, the job would never be found by this one,
   // and every update would fetch it again.
   const bool otherName = !notOurs && job->id != jobName;
   if (otherName)
   {
      core::log::logWarningMessage("The API server returned job " + jobName + " as " +
                                   core::string_utils::quoteUntrustedText(job->id) +
                                   ": it is not fetched again while its pods exist");
   }
   // Refused when the job was removed while the fetch was under way; a job
   // already known (the plugin's own submission) is kept as it is.
   const bool removed = !notOurs && !otherName && !repository_->addFetchedJob(job) &&
                        repository_->wasRemoved(kubernetesUidOf(*job));
   if (removed)
      core::log::logDebugMessage("Job " + jobName +
                                 " was removed while it was fetched: it is not taken back");

   std::unique_lock<boost::mutex> lock(fetchMutex_);
   std::vector<Repeat> repeats = finishJobFetch(lock, jobName, notOurs || otherName || removed);
   lock.unlock();
   for (const Repeat& repeat : repeats)
      repeat(*this);
}

bool KubernetesJobStatusWatcher::deleteIfRefused(const std::string& jobName,
                                                 const core::json::Object& jobObject)
{
   return refusedJobs_ && refusedJobs_->deleteIfRefused(jobName, jobObject);
}

void KubernetesJobStatusWatcher::onJobFetchFailed(const std::string& jobName,
                                                  const core::Error& error)
{
   std::unique_lock<boost::mutex> lock(fetchMutex_);
   auto found = jobFetches_.find(jobName);
   const bool logAsError = found != jobFetches_.end() && found->second.logFailureAsError;
   if (isNotFound(error) || found == jobFetches_.end())
   {
      finishJobFetch(lock, jobName, true);
      lock.unlock();
      util::debugLogError(error);
      return;
   }

   JobFetch& fetch = found->second;
   // Once per job, not once per retry.
   const bool firstFailure = fetch.failures == 0;
   const boost::posix_time::time_duration wait =
      jitteredDelay(retryDelay(fetch.failures++), randomFraction_());
   fetch.retryTimer = boost::make_shared<boost::asio::steady_timer>(
      kubernetesApi_->getIoService(), std::chrono::microseconds(wait.total_microseconds()));
   fetch.retryTimer->async_wait(
      core::weakHandler(shared_from_this(), &KubernetesJobStatusWatcher::onJobFetchRetry, jobName));
   --fetchesInFlight_;
   startJobFetches(lock);
   lock.unlock();
   if (logAsError && firstFailure)
      core::log::logError(error, ERROR_LOCATION);
   else
      util::debugLogError(error);
}

void KubernetesJobStatusWatcher::onJobFetchRetry(const std::string& jobName,
                                                 const boost::system::error_code& ec)
{
   if (ec)
      return;
   // The repository may have the job by now (the plugin's own submission):
   // the updates then run without a fetch.
   const bool known = static_cast<bool>(repository_->getJob(jobName, "*"));
   std::unique_lock<boost::mutex> lock(fetchMutex_);
   auto found = jobFetches_.find(jobName);
   if (found == jobFetches_.end())
      return;
   found->second.retryTimer.reset();
   // Once every pod that named it is gone, nobody waits for the job.
   const bool abandoned = found->second.forPods && found->second.pods.empty();
   if (known || abandoned)
   {
      ++fetchesInFlight_;
      std::vector<Repeat> repeats = finishJobFetch(lock, jobName, false);
      lock.unlock();
      if (known)
      {
         for (const Repeat& repeat : repeats)
            repeat(*this);
      }
      return;
   }
   fetchQueue_.push_back(jobName);
   startJobFetches(lock);
}

std::vector<KubernetesJobStatusWatcher::Repeat> KubernetesJobStatusWatcher::finishJobFetch(
   std::unique_lock<boost::mutex>& lock, const std::string& jobName, bool remember)
{
   --fetchesInFlight_;
   WaitingUpdates updates;
   auto found = jobFetches_.find(jobName);
   if (found != jobFetches_.end())
   {
      updates.swap(found->second.updates);
      found->second.active = false;
      found->second.remembered = remember;
      if (!remember || found->second.pods.empty())
         jobFetches_.erase(found);
   }
   startJobFetches(lock);
   // A remembered job's updates have nothing to apply to.
   if (remember)
      return std::vector<Repeat>();
   // Update ids are unique, and they rise in the order the updates arrived.
   std::map<uint64_t, Repeat> inOrder;
   for (auto& update : updates)
      inOrder.insert(std::move(update.second));
   std::vector<Repeat> repeats;
   repeats.reserve(inOrder.size());
   for (auto& update : inOrder)
      repeats.push_back(std::move(update.second));
   return repeats;
}

void KubernetesJobStatusWatcher::forgetPodOfUnknownJob(const std::string& jobName,
                                                       const std::string& podName)
{
   std::lock_guard<boost::mutex> lock(fetchMutex_);
   auto found = jobFetches_.find(jobName);
   if (found == jobFetches_.end())
      return;
   found->second.pods.erase(podName);
   if (found->second.pods.empty() && !found->second.active)
      jobFetches_.erase(found);
}

void KubernetesJobStatusWatcher::forgetUnlistedPodsOfUnknownJobs(
   const std::set<std::string>& listedPods)
{
   std::lock_guard<boost::mutex> lock(fetchMutex_);
   for (auto it = jobFetches_.begin(); it != jobFetches_.end();)
   {
      std::set<std::string>& pods = it->second.pods;
      for (auto pod = pods.begin(); pod != pods.end();)
         pod = listedPods.count(*pod) ? std::next(pod) : pods.erase(pod);
      if (pods.empty() && !it->second.active)
         it = jobFetches_.erase(it);
      else
         ++it;
   }
}

void KubernetesJobStatusWatcher::updateJobStatus(JobLock& jobLock, JobPtr& job,
                                                 const std::string& status,
                                                 const std::string& statusMessage,
                                                 const boost::posix_time::ptime& time)
{
   std::string message = statusMessage;
   ptime updateTime = time;

   // A job that has never been updated takes any time: not-a-date-time
   // must not make every update look late.
   const std::string& current = job->status;
   if (!job->lastUpdateTime.is_not_a_date_time() && time < job->lastUpdateTime && status != current)
   {
      const bool fromPending = current == Job::kPending;
      const bool movesForward =
         ((status == Job::kRunning || status == Job::kCanceled) && fromPending) ||
         ((status == Job::kFinished || status == Job::kKilled) &&
          (fromPending || current == Job::kRunning || current == Job::kSuspended));
      if (movesForward)
      {
         message = job->statusMessage;
         updateTime = job->lastUpdateTime;
      }
   }

   if (Job::isCompletedStatus(status))
      message.clear();

   notifier_->updateJobStatus(jobLock, job, status, message, updateTime);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
