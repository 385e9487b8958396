#include <job_launcher/impls/kubernetes/api/JobsRebuild.hpp>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <shared_core/Logger.hpp>

#include <core/StringUtils.hpp>

#include "objects/KubernetesJobObject.hpp"
#include "objects/KubernetesObjectReaders.hpp"
#include "objects/KubernetesServiceObject.hpp"
#include "objects/ObjectNames.hpp"
#include "watch/LeftServiceDeleter.hpp"
#include "watch/RefusedJobDeleter.hpp"
#include "watch/RefusedSubmissions.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

typedef void (KubernetesApi::*ListCall)(const KubernetesApi::GetListHandler&,
                                        const KubernetesApi::ErrorHandler&);

// Runs one synchronous list and hands each element that is an object to
// the handler, and the whole list with its version to onList when given;
// the list's own failure is returned.
core::Error forEachListed(KubernetesApi& kubernetesApi, ListCall list,
                          const boost::function<void(const core::json::Object&)>& handle,
                          const KubernetesApi::GetListHandler& onList = {})
{
   core::Error result;
   (kubernetesApi.*list)(
      [&handle, &onList](const core::json::Array& items, const std::string& version) {
         if (onList)
            onList(items, version);
         for (const core::json::Value& item : items)
         {
            if (!item.isObject())
            {
               core::log::logErrorMessage("Skipping a listed item that is not an object: " +
                                             core::string_utils::quoteUntrustedText(item.write()),
                                          ERROR_LOCATION);
               continue;
            }
            handle(item.getObject());
         }
      },
      [&result](const core::Error& error) { result = error; });
   return result;
}

// The job named by the object's "job-name" label, if the repository holds it.
JobPtr labelledJob(const core::json::Object& object, KubernetesJobRepository& repository)
{
   std::string jobName;
   core::Error error = getJobNameLabel(object, &jobName);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return JobPtr();
   }
   return repository.getJob(jobName, "*");
}

// A Service that the plugin made for a Job that is gone: named after a uid
// (jobServiceName) that no Job of a list taken after the Service's has, and
// labelled with a job's name. A Job is made before its Service, so its Job
// was there before the Service was listed and gone by the Job list. The
// prune, which deletes a job's Service with it, never comes for it, so it
// goes now. Any other Service is left alone.
void deleteIfLeft(const core::json::Object& service, const std::string& serviceName,
                  const std::set<std::string>& listedUids,
                  const KubernetesJobRepository& repository, LeftServiceDeleter& leftServices)
{
   const std::string uid = uidOfJobServiceName(serviceName);
   if (uid.empty() || listedUids.count(uid) != 0)
      return;
   std::string jobName;
   if (getJobNameLabel(service, &jobName) || jobName.empty())
      return;
   core::log::logInfoMessage(
      "Service " + serviceName + " of job " + jobName +
      " is deleted: no Job listed after it has the uid " + uid + " it is named after" +
      (repository.getJob(jobName, "*") ? "; a Job named " + jobName + " was listed with another uid"
                                       : ""));
   leftServices.deleteService(serviceName, jobName);
}

} // anonymous namespace

core::Error rebuildJobs(KubernetesApi& kubernetesApi, KubernetesJobRepository& repository,
                        JobPruner& pruner, const RebuiltJobFollowUp& followUp,
                        WatchStartState* watchStart, RefusedJobDeleter* refusedJobs,
                        LeftServiceDeleter* leftServices)
{
   // The pods of the jobs it knows, for the pod watch to go on from.
   WatchStartState listed;
   // Listed before the Jobs and read once the jobs and their pods are
   // known. A Job is made before its Service, so a Service whose uid this
   // later Job list lacks was left by a Job that is gone. The service watch
   // goes on from this list's version, so a Service made since still
   // reaches its job from there.
   std::vector<core::json::Object> services;
   core::Error error = forEachListed(
      kubernetesApi, &KubernetesApi::getServices,
      [&services](const core::json::Object& service) { services.push_back(service); },
      [&listed](const core::json::Array&, const std::string& version) {
         listed.servicesVersion = version;
      });
   if (error)
      return error;

   // Every listed Job's, the plugin's or not: a Service named after one of
   // them is not left behind.
   std::set<std::string> listedUids;
   error =
      forEachListed(kubernetesApi, &KubernetesApi::getJobs, [&](const core::json::Object& object) {
         listedUids.insert(uidOf(object));
         JobPtr job;
         core::Error conversionError = kubernetesJobObjectToJob(object, &job);
         if (conversionError)
         {
            core::log::logError(conversionError, ERROR_LOCATION);
            return;
         }
         // Its name goes into every later request for it (pods, deletion).
         if (!acceptObjectName("job", job->id))
            return;
         // The launcher was told such a submission failed: its Job goes.
         if (refusedJobs && refusedJobs->deleteIfRefused(job->id, object))
            return;
         repository.addJob(job);
      });
   if (error)
      return error;

   error = forEachListed(
      kubernetesApi, &KubernetesApi::getPods,
      [&](const core::json::Object& pod) {
         std::string podName;
         core::Error nameError = getObjectName(pod, &podName);
         if (nameError)
         {
            core::log::logError(nameError, ERROR_LOCATION);
            return;
         }
         if (!acceptObjectName("pod", podName))
            return;
         // Pods of jobs that the list did not return are not ours to track,
         // nor are those of an earlier Job of a listed job's name.
         JobPtr job = labelledJob(pod, repository);
         if (!job)
            return;
         const core::json::Value metadata = pod.memberValue("metadata");
         JobLock lock = job->lock();
         if (!isPodOfJob(*job, metadata.isObject() ? controllingJobUid(metadata.getObject())
                                                   : std::string()))
            return;
         repository.addJobPod(lock, job, podName);
         if (watchStart)
            listed.pods.push_back(pod);
      },
      [&listed](const core::json::Array&, const std::string& version) {
         listed.podsVersion = version;
      });
   if (error)
      return error;

   std::set<std::string> jobsWithService;
   for (const core::json::Object& service : services)
   {
      std::string serviceName;
      core::Error nameError = getObjectName(service, &serviceName);
      if (nameError)
      {
         core::log::logError(nameError, ERROR_LOCATION);
         continue;
      }
      // A Service of an earlier Job of a listed job's name is not the job's:
      // neither are its ports, nor does it keep the job from getting its own.
      JobPtr job = labelledJob(service, repository);
      if (!job || !isServiceOfJob(*job, serviceName))
      {
         if (leftServices)
            deleteIfLeft(service, serviceName, listedUids, repository, *leftServices);
         continue;
      }
      core::Error portsError = readServicePorts(job, service);
      if (portsError)
      {
         core::log::logError(portsError, ERROR_LOCATION);
         continue;
      }
      jobsWithService.insert(job->id);
   }

   // Nothing else reaches the jobs yet, so the decisions need no job lock.
   for (const JobPtr& job : repository.getJobs("*"))
   {
      JobFollowUpNeeds needs;
      needs.writeStdin = !job->standardIn.empty();
      // A job listed with its Service is not given another; one made since
      // the Service list is met by the creation's AlreadyExists.
      needs.createService = jobsWithService.count(job->id) == 0 && hasUnpublishedPort(*job);
      if (!needs.writeStdin && !needs.createService)
         continue;
      if (job->status == Job::kPending)
         followUp.whenRunning(job, needs);
      else if (job->status == Job::kRunning)
         followUp.now(job, needs);
   }

   pruner.pruneJobs();

   if (watchStart)
      *watchStart = std::move(listed);
   return core::Success();
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
