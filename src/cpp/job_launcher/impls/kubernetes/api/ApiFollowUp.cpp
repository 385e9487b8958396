#include "api/Api.hpp"

#include <shared_core/Logger.hpp>
#include <shared_core/WeakHandler.hpp>

#include "client/KubernetesReplies.hpp"

#include "objects/KubernetesJobObject.hpp"
#include "objects/KubernetesServiceObject.hpp"
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

// The follow-up's steps are started by a status change that no request
// waits for, so their outcome is only logged.

void onJobStdinWritten(const std::string& jobId)
{
   core::log::logDebugMessage("Wrote stdin to job: " + jobId);
}

void onJobStdinWriteError(const core::Error& error, const std::string& jobId)
{
   core::log::logErrorMessage("Could not write stdin for job: " + jobId, ERROR_LOCATION);
   core::log::logError(error, ERROR_LOCATION);
}

// The job's Service, made here or found made, gives its ports their node
// ports; `done` and the job's id are logged once they are read.
void readJobServicePorts(const core::json::Object& service, const JobPtr& job,
                         const std::string& done)
{
   JobLock jobLock = job->lock();
   core::Error error = readServicePorts(job, service);
   if (error)
      core::log::logError(error, ERROR_LOCATION);
   else
      core::log::logDebugMessage(done + job->id);
}

void onJobServiceCreationError(const core::Error& error, const std::string& jobId)
{
   core::log::logErrorMessage("Could not create kubernetes service for job: " + jobId,
                              ERROR_LOCATION);
   core::log::logError(error, ERROR_LOCATION);
}

void onJobServiceReadError(const core::Error& error, const std::string& jobId)
{
   core::log::logErrorMessage("Could not read kubernetes service for job: " + jobId,
                              ERROR_LOCATION);
   core::log::logError(error, ERROR_LOCATION);
}

} // anonymous namespace

void Api::onCreatedJobStatus(const std::string& key, bool hadUnpublishedPorts, const JobPtr& job,
                             const JobStatusChange&)
{
   JobLock jobLock = job->lock();
   // Standard input given after submission is still written: the text is
   // read when the job starts running.
   followUp(jobLock, job, key, !job->standardIn.empty(), hadUnpublishedPorts);
}

void Api::followUp(const JobLock&, const JobPtr& job, const std::string& key, bool writeStdin,
                   bool createService)
{
   if (job->status == Job::kRunning)
   {
      if (writeStdin)
         writeJobStdin(job);
      if (createService)
         createJobService(job);
   }

   // Once the job has left "Pending" its follow-up is done, whether it ran
   // or ended before it could.
   if (job->status != Job::kPending)
      removeJobSubscription(key);
}

void Api::writeJobStdin(const JobPtr& job)
{
   const std::string jobId = job->id;
   kubernetesApi_->writeStdinToJob(
      jobId, job->standardIn, [jobId] { onJobStdinWritten(jobId); },
      [jobId](const core::Error& error) { onJobStdinWriteError(error, jobId); },
      kubernetesUidOf(*job));
}

void Api::createJobService(const JobPtr& job)
{
   core::json::Object service;
   jobToKubernetesServiceObject(job, &service);
   // The name that only this job's Service has; a job whose uid is unknown
   // has none.
   const std::string uid = kubernetesUidOf(*job);
   const std::string ownName = uid.empty() ? std::string() : jobServiceName(uid);
   kubernetesApi_->createService(
      service,
      [job](const core::json::Object& created) {
         readJobServicePorts(created, job, "Successfully created service for job: ");
      },
      core::weakHandler(self(), &Api::onJobServicePostFailed, job, job->id, ownName));
}

void Api::onJobServicePostFailed(const JobPtr& job, const std::string& jobId,
                                 const std::string& ownName, const core::Error& error)
{
   // Another plugin process that follows the job too (each takes in the
   // other's jobs at start) made the job's own Service first: the job has
   // it, and its ports are read from it.
   if (ownName.empty() || !isAlreadyExists(error))
   {
      onJobServiceCreationError(error, jobId);
      return;
   }
   core::log::logInfoMessage("Service " + ownName + " of job " + jobId +
                             " exists already: its ports are read from it");
   kubernetesApi_->getService(
      ownName,
      [job](const core::json::Object& found) {
         readJobServicePorts(found, job, "Read the existing service for job: ");
      },
      [jobId](const core::Error& readError) { onJobServiceReadError(readError, jobId); });
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
