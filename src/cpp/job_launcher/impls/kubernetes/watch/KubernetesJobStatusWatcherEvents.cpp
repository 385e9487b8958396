/*
 * Turns watch updates about cluster events and Services into changes to the jobs they concern. An
 * event supplies a job's status message and its time, while a Service supplies its ports. Both
 * handlers check the update, read the JSON, look up the job, then take its lock and compare the
 * update ID with the last one stored for that kind of update. When a named job is not in the
 * repository, the handler passes itself to fetchJobAndRepeat as a callback and runs again with
 * Origin::Repeat once the job is there.
 */
#include <job_launcher/impls/kubernetes/watch/KubernetesJobStatusWatcher.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/json/JsonReaders.hpp>

#include <core/StringUtils.hpp>

#include <job_launcher/impls/JobRepository.hpp>
#include <job_launcher/impls/kubernetes/watch/KubernetesJobRepository.hpp>
#include "client/DebugLog.hpp"
#include "objects/KubernetesObjectReaders.hpp"
#include "objects/KubernetesServiceObject.hpp"
#include "objects/ObjectNames.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

std::string idText(uint64_t id)
{
   return core::safe_convert::numberToString(id, true);
}

// The time of an event: "lastTimestamp", or, for events that newer cluster
// components write without it, "eventTime" less its fraction. Empty when
// the event has neither.
core::Error readEventTime(const core::json::Object& object, std::string& timeText)
{
   core::Error error = core::json::readObject(object, "lastTimestamp", std::string(), timeText);
   if (error || !timeText.empty())
      return error;

   std::string eventTime;
   error = core::json::readObject(object, "eventTime", std::string(), eventTime);
   if (error || eventTime.empty())
      return error;
   const std::size_t fraction = eventTime.find('.');
   // The cut at the dot also drops the trailing zone letter, so it is put back:
   // "2024-05-01T10:00:00.123456Z" becomes "2024-05-01T10:00:00Z". A text without a dot is taken
   // unchanged.
   timeText = fraction == std::string::npos ? eventTime : eventTime.substr(0, fraction) + "Z";
   return core::Success();
}

} // anonymous namespace

// Changes only the job's status message and update time, never its status. A read error is logged
// and drops the event without touching the job's last event ID.
void KubernetesJobStatusWatcher::onEvent(const core::json::Object& event, uint64_t updateId,
                                         Origin origin)
{
   if (!acceptUpdate(event, Event, origin))
      return;
   debugLogIfEnabled([updateId]() { return "Received event with ID " + idText(updateId); });

   core::json::Object object;
   std::string type, kind;
   core::Error error = core::json::readObject(event, "object", object);
   if (!error)
      error = core::json::readObject(event, "type", std::string(), type);
   if (!error)
      error = core::json::readObject(object, "kind", kind);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return;
   }
   // Must come before the reads below: a bookmark carries little more than a resource version, so
   // it has no involvedObject or message to read.
   if (handleBookmark(type, object, Event))
      return;
   if (kind != "Event")
   {
      core::log::logWarningMessage(
         "Received non event object while watching events: " + kind +
         ", json: " + core::string_utils::quoteUntrustedText(event.write()));
      return;
   }

   core::json::Object metadata, involvedObject;
   std::string message, timeText;
   error = core::json::readObject(object, "metadata", metadata, "involvedObject", involvedObject,
                                  "message", message);
   if (!error)
      error = readEventTime(object, timeText);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return;
   }
   // A repeat runs after its fetch, when newer events may already have stored their version;
   // storing its own would move the version back. This also stands before the skips below, so that
   // an event which changes no job still advances the version.
   if (origin == Origin::Watch)
      setResourceVersion(metadata, resourceVersions_[Event]);
   if (timeText.empty())
   {
      debugLogIfEnabled(
         [&event]() { return "Skipping event without a time: " + dumpedText(event.write()); });
      return;
   }

   std::string involvedKind, name;
   error = core::json::readObject(involvedObject, "kind", involvedKind);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return;
   }
   if (involvedKind != "Job" && involvedKind != "Pod")
      return;
   error = core::json::readObject(involvedObject, "name", name);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return;
   }
   if (!acceptObjectName(involvedKind == "Job" ? "job" : "pod", name))
      return;

   JobPtr job;
   if (involvedKind == "Job")
   {
      job = repository_->getJob(name, "*");
      if (!job)
      {
         debugLogIfEnabled(
            [&name]() { return "Job repo did not contain job mentioned by event watch: " + name; });
         // Its name tells a later state of this event from another event.
         std::string eventName;
         error = core::json::readObject(metadata, "name", std::string(), eventName);
         if (error)
         {
            core::log::logError(error, ERROR_LOCATION);
            return;
         }
         const core::json::Value involvedUid = involvedObject.memberValue("uid");
         // The callback holds its own copy of the event, because it runs after this call has
         // returned. It keeps the original updateId, so the repeat is still ordered by arrival.
         // The uid lets a job that was already removed be recognised and not fetched. The final
         // false keeps a failed fetch out of the error log, unless a pod update waits for the same
         // job.
         fetchJobAndRepeat(
            name, involvedUid.isString() ? involvedUid.getString() : std::string(), Event,
            eventName, updateId,
            [event, updateId](KubernetesJobStatusWatcher& self) {
               self.onEvent(event, updateId, Origin::Repeat);
            },
            false);
         return;
      }
   }
   else
   {
      job = repository_->getJobForPod(name);
      // No fetch here, unlike the branch above: the event names only the pod, and a fetch needs
      // the job's name.
      if (!job)
      {
         debugLogIfEnabled(
            [&name]() { return "Job repo did not contain pod mentioned by event watch: " + name; });
         return;
      }
   }

   boost::posix_time::ptime time;
   error = kubernetesTimeToPTime(timeText, &time);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return;
   }

   // Held to the end, so that no other update can come between the comparison of IDs and the
   // storing of the new one.
   JobLock jobLock = job->lock();
   const uint64_t lastId = repository_->getLastEventId(jobLock, job);
   // Only a strictly lower ID is dropped: with 7 stored, 6 is discarded while 7 and 8 are applied.
   if (updateId < lastId)
   {
      debugLogIfEnabled([updateId, lastId]() {
         return "Discarding event with ID " + idText(updateId) +
                " - already processed higher event with ID " + idText(lastId);
      });
      return;
   }
   // A copy, because updateJobStatus takes the status by reference and would otherwise be given
   // the very member of the job that is being updated. Passing the current status means an event
   // older than the last update is not treated there as a late status change.
   const std::string status = job->status;
   updateJobStatus(jobLock, job, status, message, time);
   repository_->setLastEventId(jobLock, job, updateId);
}

void KubernetesJobStatusWatcher::onServiceUpdate(const core::json::Object& event, uint64_t updateId,
                                                 Origin origin)
{
   if (!acceptUpdate(event, Service, origin))
      return;
   debugLogIfEnabled(
      [updateId]() { return "Received service update with ID " + idText(updateId); });

   std::string type, kind;
   core::json::Object object;
   core::Error error = core::json::readObject(event, "type", type, "object", object);
   if (!error)
      error = core::json::readObject(object, "kind", kind);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return;
   }
   if (handleBookmark(type, object, Service))
      return;
   if (kind != "Service")
   {
      core::log::logWarningMessage(
         "Received non service object while watching services: " + kind +
         ", json: " + core::string_utils::quoteUntrustedText(event.write()));
      return;
   }
   // Returns before the job is looked up, so a deletion changes neither the job's ports nor its
   // last service update ID.
   if (type == "DELETED")
      return;

   core::json::Object metadata;
   error = core::json::readObject(object, "metadata", metadata);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return;
   }
   if (origin == Origin::Watch)
      setResourceVersion(metadata, resourceVersions_[Service]);

   core::json::Object labels;
   std::string jobName, serviceName;
   error = core::json::readObject(metadata, "labels", labels);
   if (!error)
      error = core::json::readObject(labels, "job-name", jobName);
   if (!error)
      error = core::json::readObject(metadata, "name", serviceName);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return;
   }
   if (!acceptObjectName("job", jobName))
      return;

   JobPtr job = repository_->getJob(jobName, "*");
   if (!job)
   {
      debugLogIfEnabled([&jobName]() {
         return "Job repo did not contain job mentioned by service watch: " + jobName;
      });
      // With an empty object name, the service updates of one job share a single waiting slot,
      // where the highest ID wins: if 5 and then 9 arrive during the fetch, only 9 is repeated.
      fetchJobAndRepeat(
         jobName, std::string(), Service, std::string(), updateId,
         [event, updateId](KubernetesJobStatusWatcher& self) {
            self.onServiceUpdate(event, updateId, Origin::Repeat);
         },
         false);
      return;
   }

   JobLock jobLock = job->lock();
   // The job's name may have been given to another Job, whose Service has
   // none of this job's ports.
   if (!isServiceOfJob(*job, serviceName))
   {
      debugLogIfEnabled([&serviceName, &jobName]() {
         return "Service " + serviceName + " is of another Job than the plugin's job " + jobName +
                ", whose name it has now: its ports are not the job's";
      });
      return;
   }
   const uint64_t lastId = repository_->getLastServiceUpdateId(jobLock, job);
   if (updateId < lastId)
   {
      debugLogIfEnabled([updateId, lastId]() {
         return "Discarding service update with ID " + idText(updateId) +
                " - already processed higher service update with ID " + idText(lastId);
      });
      return;
   }
   error = readServicePorts(job, object);
   if (error)
      core::log::logError(error, ERROR_LOCATION);
   // Reached even when the ports could not be read: if update 12 fails, 11 arriving afterwards is
   // still discarded as older.
   repository_->setLastServiceUpdateId(jobLock, job, updateId);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
