#include "api/JobControl.hpp"

#include <atomic>
#include <string>

#include <boost/assert.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>

#include <shared_core/Logger.hpp>

#include <core/StringUtils.hpp>

#include "client/KubernetesReplies.hpp"
#include "objects/KubernetesJobObject.hpp"
#include "objects/KubernetesServiceObject.hpp"
#include "watch/FirstPod.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

// The commands reach every process the container's user may signal (-1),
// through the shell in the image, not the container's first process.
const char* const kSuspendCommand = "kill -SIGSTOP -1";
const char* const kResumeCommand = "kill -SIGCONT -1";
const char* const kStopCommand = "kill -SIGTERM -1";

class Control
{
public:
   Control(const boost::shared_ptr<KubernetesApi>& kubernetesApi,
           const JobStatusNotifierPtr& notifier, const ResponseSender& sender,
           const JobDeletionHandlers& deletion, uint64_t requestId, const JobPtr& job)
      : kubernetesApi_(kubernetesApi), notifier_(notifier), sender_(sender), deletion_(deletion),
        requestId_(requestId), job_(job)
   {}

   void run(const JobLock& jobLock, plugins::JobControlOperation operation) const
   {
      switch (operation)
      {
         case plugins::JobControlOperation::SUSPEND:
            runPodCommand(kSuspendCommand, changeStatusThenSucceed(Job::kSuspended));
            break;
         case plugins::JobControlOperation::RESUME:
            runPodCommand(kResumeCommand, changeStatusThenSucceed(Job::kRunning));
            break;
         case plugins::JobControlOperation::STOP:
            runPodCommand(kStopCommand, succeed());
            break;
         case plugins::JobControlOperation::KILL:
         case plugins::JobControlOperation::CANCEL:
            deleteJob(jobLock);
            break;
         default:
            // The framework refuses other operations before they get here;
            // the assertion is reported and the request still gets its answer.
            BOOST_ASSERT_MSG(false, "job control operation outside 0 to 4");
            sender_.sendError(requestId_, plugins::ErrorCode::InvalidRequest,
                              "Operation not supported");
            break;
      }
   }

private:
   typedef boost::function<void()> Completion;

   // A Job of the name that is not the job's own is another client's by
   // now: it is left alone, and the job counts as deleted, which its
   // Kubernetes job is.
   void deleteJob(const JobLock& jobLock) const
   {
      if (deletion_.onStarted)
         deletion_.onStarted(jobLock, job_);
      Control control = *this;
      boost::shared_ptr<std::atomic<bool>> taken = boost::make_shared<std::atomic<bool>>(false);
      kubernetesApi_->fullyDeleteJob(
         job_->id, [control]() { control.sendSuccess(); },
         [control, taken](const core::Error& error) {
            if (!*taken)
            {
               const auto& told =
                  isAnswerLost(error) ? control.deletion_.onUnsettled : control.deletion_.onFailed;
               if (told)
                  told(control.job_);
               control.sendFailure(error);
               return;
            }
            control.leaveToOthers(error);
            control.sendSuccess();
         },
         KubernetesApi::Order(), kubernetesUidOf(*job_),
         [control, taken]() {
            *taken = true;
            if (control.deletion_.onTaken)
               control.deletion_.onTaken(control.job_);
         },
         podsRead());
   }

   // What the deletion's pod step read, for the watcher.
   KubernetesApi::GetCollectionHandler podsRead() const
   {
      Control control = *this;
      return [control](const core::json::Array& pods) {
         if (control.deletion_.onPodsRead)
            control.deletion_.onPodsRead(control.job_, pods);
      };
   }

   // After the Job's deletion was taken, a later step failed: the garbage
   // collector takes the pods, and the Service, known by the name the uid
   // gives it, is deleted again until it is gone, so that no restart can
   // leave it (and its node ports) behind.
   void leaveToOthers(const core::Error& error) const
   {
      const std::string uid = kubernetesUidOf(*job_);
      std::string service = "its Service goes when the job is pruned";
      if (!uid.empty() && deletion_.onServiceLeft)
      {
         const std::string name = jobServiceName(uid);
         service = "its Service " + name + " is deleted again until it is gone";
         deletion_.onServiceLeft(name, job_->id);
      }
      core::log::logWarningMessage("Job " + job_->id +
                                   " is deleted, but not all that it owned could be deleted after "
                                   "it (" +
                                   describeServerAnswer(error) +
                                   "): the cluster deletes its pods, and " + service);
   }

   // The job's lock is held. The signal goes to a pod of the job's own
   // Kubernetes job, never to one of another Job given its name.
   void runPodCommand(const std::string& commandLine, const Completion& onDone) const
   {
      Control control = *this;
      kubernetesApi_->getJobPods(
         job_->id,
         [control, commandLine, onDone](const core::json::Array& pods) {
            control.onPods(pods, commandLine, onDone);
         },
         [control](const core::Error& error) { control.sendFailure(error); },
         KubernetesApi::Order(), kubernetesUidOf(*job_));
   }

   void onPods(const core::json::Array& pods, const std::string& commandLine,
               const Completion& onDone) const
   {
      if (pods.isEmpty())
      {
         sender_.sendError(requestId_, plugins::ErrorCode::InvalidJobState,
                           "Job has no running pods");
         return;
      }
      // The first pod the API lists, whatever its phase: a pod that does not
      // run makes the command fail.
      std::string podName;
      core::Error error = readFirstPodName(pods, &podName);
      if (error)
      {
         sendFailure(error);
         return;
      }
      Control control = *this;
      kubernetesApi_->execPod(podName, commandLine, onDone,
                              [control, podName](const core::Error& execError) {
                                 control.sendExecFailure(podName, execError);
                              });
   }

   Completion succeed() const
   {
      Control control = *this;
      return [control]() { control.sendSuccess(); };
   }

   Completion changeStatusThenSucceed(const std::string& status) const
   {
      Control control = *this;
      return [control, status]() {
         JobLock lock = control.job_->lock();
         // The job's own last update as the time, so that the change is never
         // taken for one older than the job's state.
         control.notifier_->updateJobStatus(lock, control.job_, status, std::string(),
                                            control.job_->lastUpdateTime);
         control.sendSuccess();
      };
   }

   void sendSuccess() const
   {
      sender_.send(plugins::JobControlResponse(requestId_, sender_.nextResponseId(),
                                               "Job command completed successfully", true));
   }

   void sendFailure(const core::Error& error) const
   {
      core::log::logError(error, ERROR_LOCATION);
      sender_.sendError(requestId_, plugins::ErrorCode::JobControlFailed,
                        "Failed to perform operation");
   }

   // The exec's description says what the server answered (its own text
   // quoted there), so the launcher's user learns why nothing happened.
   void sendExecFailure(const std::string& podName, const core::Error& error) const
   {
      core::log::logError(error, ERROR_LOCATION);
      std::string cause = error.getProperty("description");
      if (cause.empty())
         cause = error.getMessage();
      sender_.sendError(requestId_, plugins::ErrorCode::JobControlFailed,
                        "Failed to perform operation in pod " +
                           core::string_utils::quoteUntrustedText(podName) + ": " + cause);
   }

   boost::shared_ptr<KubernetesApi> kubernetesApi_;
   JobStatusNotifierPtr notifier_;
   ResponseSender sender_;
   JobDeletionHandlers deletion_;
   uint64_t requestId_;
   JobPtr job_;
};

} // anonymous namespace

void controlJob(const boost::shared_ptr<KubernetesApi>& kubernetesApi,
                const JobStatusNotifierPtr& notifier, const ResponseSender& sender,
                const JobDeletionHandlers& deletion, uint64_t requestId,
                plugins::JobControlOperation operation, const JobPtr& job)
{
   JobLock lock = job->lock();
   Control(kubernetesApi, notifier, sender, deletion, requestId, job).run(lock, operation);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
