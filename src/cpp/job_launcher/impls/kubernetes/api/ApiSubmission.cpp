#include "api/Api.hpp"

#include <limits>
#include <set>
#include <vector>

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/WeakHandler.hpp>
#include <shared_core/system/User.hpp>

#include <core/system/SystemHelpers.hpp>

#include "client/KubernetesReplies.hpp"
#include "objects/KubernetesConstants.hpp"
#include "objects/KubernetesJobObject.hpp"
#include "objects/KubernetesObjectReaders.hpp"
#include "objects/KubernetesServiceObject.hpp"
#include "objects/UserProfiles.hpp"
#include <job_launcher/impls/IFrameworkCommunicator.hpp>
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>
#include <job_launcher/impls/kubernetes/watch/KubernetesJobRepository.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

// The resource limits the profile bounds, in the order their defaults are
// added.
struct LimitKind
{
   const char* type;
   const char* nameInMessages;
   bool zeroAccepted;
   bool wholeNumber;
};

const LimitKind kLimitKinds[] = {
   {kCpuCountResource, "CPU", false, false},
   {kMemoryResource, "Memory", false, false},
   {kNvidiaGpuResource, "NVIDIA GPUs", true, true},
   {kAmdGpuResource, "AMD GPUs", true, true},
};
constexpr std::size_t kLimitKindCount = sizeof(kLimitKinds) / sizeof(kLimitKinds[0]);

bool isAllowedConstraint(const PlacementConstraint& constraint,
                         const std::set<PlacementConstraint>& allowed)
{
   // An entry without a value accepts every value of its name.
   return allowed.count(constraint) > 0 || allowed.count(PlacementConstraint(constraint.name)) > 0;
}

std::string allowedConstraintsText(const std::set<PlacementConstraint>& allowed)
{
   std::vector<std::string> entries;
   entries.reserve(allowed.size());
   for (const PlacementConstraint& constraint : allowed)
      entries.push_back(constraint.value.empty() ? constraint.name
                                                 : constraint.name + ":" + constraint.value);
   return boost::algorithm::join(entries, ",");
}

bool isValidSecret(const std::string& value)
{
   std::vector<std::string> pieces;
   boost::algorithm::split(pieces, value, [](char c) { return c == ':'; });
   return pieces.size() == 3;
}

// Adds the submission's label to the job object's labels, keeping those
// the overrides may have set.
void labelSubmission(const std::string& submissionId, core::json::Object* pJobObject)
{
   core::json::Object metadata;
   if ((*pJobObject)["metadata"].isObject())
      metadata = (*pJobObject)["metadata"].getObject();
   core::json::Object labels;
   if (metadata["labels"].isObject())
      labels = metadata["labels"].getObject();
   labels[kSubmissionIdLabel] = submissionId;
   metadata["labels"] = labels;
   (*pJobObject)["metadata"] = metadata;
}

// How many Jobs one submission posts at most before it fails, each again
// because the last was named after a job the plugin holds or met a taken
// name: generateName draws five characters, so even a second such name is
// rare.
constexpr unsigned kMaxJobPosts = 3;

// Whether the Job object gives its Job a name, rather than only the prefix
// that the server draws a name from (generateName).
bool namesItsJob(const core::json::Object& jobObject)
{
   std::string name;
   return !getObjectName(jobObject, &name) && !name.empty();
}

// The answer to a creation whose object has no readable metadata.
const char* const kImproperJobObject = "Kubernetes did not return proper job object";

// The last status messages of refused jobs that the watcher took in: a job
// of a submission answered as failed, and a second copy of a submission.
const char* const kRefusedSubmissionMessage =
   "The submission of this job failed: its Kubernetes job is deleted";
const char* const kRefusedCopyMessage =
   "The submission of this job failed: another job is the submission's own, and this "
   "Kubernetes job is deleted";

} // anonymous namespace

void Api::submitJob(const boost::shared_ptr<plugins::SubmitJobRequest>& request, const JobPtr& job)
{
   const uint64_t requestId = request->getRequestId();

   core::system::User user;
   if (!getUser(requestId, job->user, &user))
      return;

   if (!applyUserProfile(requestId, user, job))
      return;

   const double cpuRequestRatio = userProfiles_->cpuRequestRatio(user);
   const double memoryRequestRatio = userProfiles_->memoryRequestRatio(user);
   job->submissionTime = boost::posix_time::microsec_clock::universal_time();

   core::json::Object jobObject;
   core::Error error =
      jobToKubernetesJobObject(job, cpuRequestRatio, memoryRequestRatio, &jobObject);
   if (error)
   {
      sendErrorResponse(requestId, plugins::ErrorCode::InvalidRequest,
                        error.getProperty("description"));
      return;
   }

   // An override that cannot be applied is logged and never stops the job.
   applyJobJsonOverrides(userProfiles_->jobJsonOverrides(user), &jobObject);

   Creation creation;
   creation.requestId = requestId;
   creation.job = job;
   creation.jobObject = boost::make_shared<const core::json::Object>(jobObject);
   postJob(creation);
}

void Api::postJob(Creation creation)
{
   core::json::Object jobObject = *creation.jobObject;
   // After the overrides, which must not take it away; a new one for each
   // POST, so that a settlement never finds an earlier POST's Job.
   creation.submissionId = core::system::generateUuid(true);
   labelSubmission(creation.submissionId, &jobObject);

   // Weakly, as every answer from a completion (see responseSender).
   kubernetesApi_->createJob(jobObject, core::weakHandler(self(), &Api::onJobCreated, creation),
                             core::weakHandler(self(), &Api::onJobCreateFailed, creation));
}

bool Api::applyUserProfile(uint64_t requestId, const core::system::User& user, const JobPtr& job)
{
   if (!job->container || job->container->image.empty())
   {
      const std::string defaultImage = userProfiles_->defaultContainerImage(user);
      if (defaultImage.empty())
      {
         sendErrorResponse(requestId, plugins::ErrorCode::InvalidRequest, "container required");
         return false;
      }
      if (!job->container)
         job->container = Container();
      job->container->image = defaultImage;
   }

   if (!userProfiles_->allowUnknownImages(user))
   {
      const std::set<std::string> images = userProfiles_->containerImages(user);
      if (images.count(job->container->image) == 0)
      {
         sendErrorResponse(requestId, plugins::ErrorCode::InvalidRequest,
                           "container.image must be one of " + boost::algorithm::join(images, ","));
         return false;
      }
   }

   const std::set<PlacementConstraint> allowedConstraints =
      userProfiles_->placementConstraints(user);
   for (const PlacementConstraint& constraint : job->placementConstraints)
   {
      if (!isAllowedConstraint(constraint, allowedConstraints))
      {
         sendErrorResponse(requestId, plugins::ErrorCode::InvalidRequest,
                           "Invalid placementConstraint value: " + constraint.name + ":" +
                              constraint.value + " - must be one of " +
                              allowedConstraintsText(allowedConstraints));
         return false;
      }
   }

   for (const JobConfig& config : job->config)
   {
      if (config.name == "secret" && !isValidSecret(config.value))
      {
         sendErrorResponse(requestId, plugins::ErrorCode::InvalidRequest,
                           "Invalid secret: " + config.value +
                              " - must be in the form of [Secret name]:[Secret "
                              "key]:[Environment var name]");
         return false;
      }
   }

   const double maxima[kLimitKindCount] = {userProfiles_->cpuLimit(user),
                                           userProfiles_->memoryLimit(user),
                                           static_cast<double>(userProfiles_->nvidiaGpuLimit(user)),
                                           static_cast<double>(userProfiles_->amdGpuLimit(user))};
   bool present[kLimitKindCount] = {false, false, false, false};
   for (const ResourceLimit& limit : job->resourceLimits)
   {
      for (std::size_t kind = 0; kind < kLimitKindCount; ++kind)
      {
         const LimitKind& limitKind = kLimitKinds[kind];
         if (limit.type != limitKind.type)
            continue;
         present[kind] = true;
         if (!validateResourceLimits(requestId, limit.value, limitKind.nameInMessages,
                                     limitKind.zeroAccepted, maxima[kind], limitKind.wholeNumber))
            return false;
      }
   }

   // Defaults fill in what the job did not ask for; they are not held to
   // the maxima.
   const std::string defaults[kLimitKindCount] = {
      userProfiles_->defaultCpu(user) != 0
         ? core::safe_convert::numberToString(userProfiles_->defaultCpu(user))
         : std::string(),
      userProfiles_->defaultMemory(user) != 0
         ? core::safe_convert::numberToString(userProfiles_->defaultMemory(user))
         : std::string(),
      userProfiles_->defaultNvidiaGpu(user) != 0
         ? core::safe_convert::numberToString(userProfiles_->defaultNvidiaGpu(user))
         : std::string(),
      userProfiles_->defaultAmdGpu(user) != 0
         ? core::safe_convert::numberToString(userProfiles_->defaultAmdGpu(user))
         : std::string()};
   for (std::size_t kind = 0; kind < kLimitKindCount; ++kind)
   {
      if (!present[kind] && !defaults[kind].empty())
         job->resourceLimits.push_back(ResourceLimit(kLimitKinds[kind].type, defaults[kind]));
   }
   return true;
}

void Api::onJobCreated(const Creation& creation, const core::json::Object& created)
{
   // Held until the follow-up is registered, so that a status update of the
   // new job, which needs this lock, cannot slip in before it.
   JobLock jobLock = creation.job->lock();

   std::string name, uid;
   boost::posix_time::ptime creationTime;
   if (readObjectMetadata(created, &name, &uid, &creationTime))
   {
      jobLock.unlock();
      // The server said it created the Job but did not say which: the label
      // tells.
      core::log::logWarningMessage("The answer to the creation of the job with submission id " +
                                   creation.submissionId +
                                   " has no readable metadata; looking for the job by its label");
      boost::weak_ptr<Api> weakThis = self();
      const uint64_t requestId = creation.requestId;
      settleCreation(creation, [weakThis, requestId]() {
         if (boost::shared_ptr<Api> api = weakThis.lock())
            api->sendErrorResponse(requestId, plugins::ErrorCode::PluginFailure,
                                   kImproperJobObject);
      });
      return;
   }
   adoptCreatedJob(jobLock, creation, name, uid, creationTime);
}

void Api::adoptCreatedJob(JobLock& jobLock, const Creation& creation, const std::string& name,
                          const std::string& uid, const boost::posix_time::ptime& creationTime)
{
   const JobPtr& job = creation.job;
   const uint64_t requestId = creation.requestId;

   // The status watcher may have seen the new job's pod first and added the
   // job from the cluster already: the stored job, with the status the
   // watcher gave it, is then the one the launcher gets and the one that is
   // followed. A job of the name with another uid is an earlier job whose
   // Job is gone: the new Job must not be taken for it, nor said "Pending"
   // under its id.
   JobPtr tracked = jobRepository_->getJob(name, "*");
   if (!tracked)
   {
      job->id = name;
      job->pluginData[kKubernetesUidKey] = uid;
      jobStatusNotifier_->updateJobStatus(jobLock, job, Job::kPending, "", creationTime);
      // The notifier lets go of the lock while it tells the subscribers, so
      // the watcher may have added the job by now: its job stays.
      if (!jobRepository_->addJob(job))
         tracked = jobRepository_->getJob(name, "*");
   }
   if (tracked && tracked != job)
   {
      jobLock.unlock();
      jobLock = tracked->lock();
      if (kubernetesUidOf(*tracked) != uid)
      {
         jobLock.unlock();
         postAgain(creation, name, uid);
         return;
      }
   }
   else
      tracked = job;

   launcherCommunicator_->sendResponse(
      plugins::JobStateResponse(requestId, responseId_++, tracked->toJson()));

   const bool hasUnpublishedPorts = hasUnpublishedPort(*tracked);
   if (tracked->standardIn.empty() && !hasUnpublishedPorts)
      return;

   const std::string key = "CREATE." + tracked->id;
   addJobSubscription(key, jobStatusNotifier_->subscribe(
                              tracked->id, core::weakHandler(self(), &Api::onCreatedJobStatus, key,
                                                             hasUnpublishedPorts)));

   // A job the watcher already saw leave "Pending" sends no further change
   // that would start its follow-up.
   if (tracked->status != Job::kPending)
      followUp(jobLock, tracked, key, !tracked->standardIn.empty(), hasUnpublishedPorts);
}

void Api::postAgain(const Creation& creation, const std::string& name, const std::string& uid)
{
   // By its uid, as the name is the held job's.
   refusedJobs_->refuseCopy(name, uid);
   {
      JobLock jobLock = creation.job->lock();
      creation.job->id.clear();
      creation.job->pluginData.erase(kKubernetesUidKey);
   }
   if (creation.earlierPosts + 1 >= kMaxJobPosts)
   {
      core::log::logErrorMessage("The cluster named every Job of a submission after a job the "
                                 "plugin holds; the last was " +
                                 name + ": they are deleted and the submission fails");
      sendErrorResponse(creation.requestId, plugins::ErrorCode::PluginFailure,
                        "Kubernetes API failure: the cluster named every new Job after a job "
                        "that the plugin holds");
      return;
   }
   core::log::logWarningMessage(
      "The cluster named the new Job of the submission with id " + creation.submissionId + " " +
      name +
      ", as a job the plugin holds whose Kubernetes job is gone: the new Job is deleted and "
      "the job is submitted again under another name");
   Creation next = creation;
   ++next.earlierPosts;
   postJob(next);
}

void Api::postAfterTakenName(const Creation& creation, const core::Error& error)
{
   if (creation.earlierPosts + 1 >= kMaxJobPosts)
   {
      answerCreateFailed(creation.requestId, error);
      return;
   }
   const std::string message = refusalMessage(error);
   core::log::logWarningMessage(
      "The cluster refused the new Job of the submission with id " + creation.submissionId +
      " because its generated name is taken (" + (message.empty() ? "AlreadyExists" : message) +
      "): nothing was created, and the job is submitted again under another name");
   Creation next = creation;
   ++next.earlierPosts;
   postJob(next);
}

void Api::onJobCreateFailed(const Creation& creation, const core::Error& error)
{
   const uint64_t requestId = creation.requestId;
   // Such a server does not draw again itself; a Job that gave its name
   // would meet the same name again.
   if (isAlreadyExists(error) && !namesItsJob(*creation.jobObject))
   {
      postAfterTakenName(creation, error);
      return;
   }
   if (!isAnswerLost(error))
   {
      answerCreateFailed(requestId, error);
      return;
   }
   core::log::logWarningMessage("The answer to the creation of the job with submission id " +
                                creation.submissionId + " was lost (" + error.getSummary() +
                                "); looking for the job by its label");
   boost::weak_ptr<Api> weakThis = self();
   settleCreation(creation, [weakThis, requestId, error]() {
      if (boost::shared_ptr<Api> api = weakThis.lock())
         api->answerCreateFailed(requestId, error);
   });
}

void Api::settleCreation(const Creation& creation, const boost::function<void()>& answerFailed)
{
   boost::weak_ptr<Api> weakThis = self();
   const std::string submissionId = creation.submissionId;
   CreationSettlement::start(
      kubernetesApi_, refusedJobs_, submissionId, creationSettling_,
      core::weakHandler(self(), &Api::onSettledCreated, creation),
      [weakThis, submissionId]() {
         if (boost::shared_ptr<Api> api = weakThis.lock())
            api->dropRefusedJobs(submissionId);
      },
      answerFailed);
}

void Api::dropRefusedJobs(const std::string& submissionId)
{
   for (const JobPtr& job : static_cast<KubernetesJobRepository&>(*jobRepository_)
                               .fetchedJobsOfSubmission(submissionId))
   {
      core::log::logWarningMessage("Job " + job->id + " of the submission with id " + submissionId +
                                   ", whose launcher is told that it failed, is deleted");
      const std::string uid = endRefusedJob(job, kRefusedSubmissionMessage);
      refusedJobs_->deleteJob(job->id, uid, RefusedSubmissions::Refusal{submissionId, ""});
   }
}

std::string Api::endRefusedJob(const JobPtr& job, const std::string& message)
{
   KubernetesJobRepository& repository = static_cast<KubernetesJobRepository&>(*jobRepository_);
   std::string uid;
   {
      JobLock jobLock = job->lock();
      uid = kubernetesUidOf(*job);
      // Every later pod update counts as older than this one, also one
      // that waits for the lock now.
      repository.setLastPodUpdateId(jobLock, job, std::numeric_limits<uint_least64_t>::max());
      if (!job->isCompleted())
      {
         // Never earlier than the job's last update, which the notifier
         // would take as newer.
         boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
         if (!job->lastUpdateTime.is_not_a_date_time() && job->lastUpdateTime > now)
            now = job->lastUpdateTime;
         jobStatusNotifier_->updateJobStatus(jobLock, job, Job::kFailed, message, now);
      }
   }
   repository.removeJob(job);
   return uid;
}

void Api::onSettledCreated(const Creation& creation, const core::json::Object& created,
                           const std::vector<CreationSettlement::Copy>& deleted)
{
   // A copy the watcher took in before it was known to be one goes again,
   // so that only the answered Job is the launcher's.
   for (const CreationSettlement::Copy& copy : deleted)
   {
      if (JobPtr held =
             static_cast<KubernetesJobRepository&>(*jobRepository_).fetchedJob(copy.name, copy.uid))
         endRefusedJob(held, kRefusedCopyMessage);
   }

   JobLock jobLock = creation.job->lock();
   std::string name, uid;
   boost::posix_time::ptime creationTime;
   // The settlement answers only with a Job whose metadata it read.
   if (readObjectMetadata(created, &name, &uid, &creationTime))
   {
      sendErrorResponse(creation.requestId, plugins::ErrorCode::PluginFailure, kImproperJobObject);
      return;
   }
   adoptCreatedJob(jobLock, creation, name, uid, creationTime);
}

void Api::answerCreateFailed(uint64_t requestId, const core::Error& error)
{
   core::log::logError(error, ERROR_LOCATION);
   // The server's own reason, as the log has it, where it gave one.
   const std::string reason = refusalMessage(error);
   sendErrorResponse(requestId, plugins::ErrorCode::PluginFailure,
                     reason.empty() ? std::string("Kubernetes API failure")
                                    : "Kubernetes API failure: " + reason);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
