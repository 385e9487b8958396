/*
 * Api.hpp
 *
 * The Kubernetes implementation of the plugin interface: the framework's
 * ApiBase hands it the launcher's requests, and it acts on the cluster
 * through its Kubernetes client. It owns the client, the job status watcher,
 * the job pruner, the user profiles, the memory of refused submissions
 * (shared with the watcher) with the deleter of their Jobs, and the deleter
 * of the Services that jobs' Jobs left behind, and keeps the status subscriptions
 * through which a new job gets its standard input and its Service once its
 * pod runs.
 *
 * Threads: init (and bootstrap inside it) runs once on the main thread
 * before the communicator starts; every other operation runs on the
 * communicator's pool threads, several at once. Every callback holds the Api
 * weakly (the prune action, the follow-up subscriptions, the streams'
 * callbacks and the answers from completions), so that none keeps it alive:
 * the program holds it for the whole run, and a request still in flight
 * when the pool stops would otherwise keep it, and the I/O context that
 * holds the request, for ever.
 *
 * Locks: subscriptionsMutex_ guards subscriptions_ only and is taken inside
 * a job's lock, never the other way round; nothing but the release of a
 * dropped subscription happens while it is held. A job's lock is taken
 * before the repository's; the Api never holds two job locks at once.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_API_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_API_HPP

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <shared_core/Error.hpp>

#include <job_launcher/impls/ApiBase.hpp>
#include <job_launcher/impls/JobPruner.hpp>
#include <job_launcher/impls/JobStatusNotifier.hpp>

#include "api/CreationSettlement.hpp"
#include "watch/LeftServiceDeleter.hpp"
#include "watch/RefusedJobDeleter.hpp"
#include "watch/RetryBackoff.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {

class IFrameworkCommunicator;

namespace kubernetes {

class KubernetesApi;
class KubernetesJobStatusWatcher;
struct WatchStartState;
class UserProfiles;
class RefusedSubmissions;
struct JobFollowUpNeeds;
struct ResponseSender;

class Api : public ApiBase
{
public:
   // Contacts nobody: the URL is checked by init.
   Api(const std::string& apiUrl, const std::string& authToken, const std::string& namespaceName,
       bool verifySsl, const std::string& certificateAuthority, uint32_t fetchLimit,
       uint32_t watchTimeoutSeconds, const boost::posix_time::time_duration& jobExpiry,
       const boost::posix_time::time_duration& pruneInterval,
       const boost::shared_ptr<UserProfiles>& userProfiles,
       const boost::shared_ptr<IFrameworkCommunicator>& communicator);
   ~Api() override;

   // The framework's set-up, the client's, the pruner, the jobs rebuilt from
   // the cluster, the watches and the prune timer, in that order; the first
   // error ends it.
   core::Error init() override;

   // Before init: the file (under the scratch path) that keeps the refused
   // submissions across a restart, so that the rebuild deletes their Jobs
   // instead of taking them as the launcher's.
   void keepRefusedSubmissionsIn(const std::string& path) { refusedSubmissionsFile_ = path; }

   // Ends the rebuild's wait on the server; init then fails.
   void interruptInit() override;

   // Rebuilds the job repository from the cluster; runs inside init. The
   // watches go on from what its lists leave in watchStart.
   core::Error bootstrap(WatchStartState* watchStart);

   // Keeps a job's status subscription under the key ("CREATE." or
   // "BOOTSTRAP." and the job id), replacing and so ending one stored there.
   void addJobSubscription(const std::string& key,
                           const JobStatusNotifier::SubscriptionPtr& subscription);
   void removeJobSubscription(const std::string& key);

   // Deletes the Services that the jobs' Jobs left behind, until each is
   // gone: one whose deletion after its Job's failed, one whose Job the
   // rebuild at start found gone. Held for the Api's lifetime.
   const boost::shared_ptr<LeftServiceDeleter>& leftServices() const { return leftServices_; }

protected:
   // The launcher's bootstrap request is still answered by the base.
   using ApiBase::bootstrap;

   JobStatusNotifierPtr createJobStatusNotifier() override;
   JobRepositoryPtr createJobRepository() override;

   void getClusterInfo(const boost::shared_ptr<plugins::ClusterInfoRequest>& request) override;
   void submitJob(const boost::shared_ptr<plugins::SubmitJobRequest>& request,
                  const JobPtr& job) override;
   // Only a running job has resource use to report; any other is refused
   // with error 6.
   ResourceUtilizationStreamPtr createJobResourceUtilizationStream(
      const boost::shared_ptr<plugins::JobResourceUtilizationRequest>& request,
      const JobPtr& job) override;
   OutputStreamPtr createJobOutputStream(
      const boost::shared_ptr<plugins::JobOutputRequest>& request, const JobPtr& job) override;
   void controlJob(const boost::shared_ptr<plugins::JobControlRequest>& request,
                   const JobPtr& job) override;
   void getJobNetwork(const boost::shared_ptr<plugins::JobNetworkRequest>& request,
                      const JobPtr& job) override;

   // The client, for tests that shorten its time limits.
   const boost::shared_ptr<KubernetesApi>& kubernetesApi() const { return kubernetesApi_; }

   // When a creation of unknown outcome is looked for again; before init,
   // for tests that shorten it.
   void setCreationSettling(const CreationSettling& settling) { creationSettling_ = settling; }

   const boost::shared_ptr<RefusedSubmissions>& refusedSubmissions() const
   {
      return refusedSubmissions_;
   }

   // When a deletion that failed is tried again, a refused Job's or a left
   // Service's; before init, for tests that shorten it.
   void setDeletionRetries(const RetryBackoff& retries);

private:
   boost::shared_ptr<Api> self();

   // The rebuild, then the watches from where its lists left them; what the
   // lists held is freed when it returns.
   core::Error rebuildAndWatch();

   // Answers from completions through the response-id counter and the
   // communicator; it holds the Api weakly.
   ResponseSender responseSender();

   void pruneJob(const JobPtr& job, const boost::function<void()>& onSuccess,
                 const boost::function<void(const core::Error&)>& onError);

   // Submission: the profile's checks and defaults; false once the request
   // has been answered with a refusal.
   bool applyUserProfile(uint64_t requestId, const core::system::User& user, const JobPtr& job);
   // One POST of a submission's Job: the request it answers, the job, the
   // Job object as the profile made it (posted again, under a new
   // submission id, when the cluster names the Job after a job the plugin
   // still holds or refuses it for a generated name that is taken), the
   // submission id it was posted with, and how many POSTs came before.
   struct Creation
   {
      uint64_t requestId = 0;
      JobPtr job;
      boost::shared_ptr<const core::json::Object> jobObject;
      std::string submissionId;
      unsigned earlierPosts = 0;
   };
   // Labels the Job object with a new submission id and posts it.
   void postJob(Creation creation);
   // A created object without readable metadata leaves the outcome as
   // open as a lost answer does.
   void onJobCreated(const Creation& creation, const core::json::Object& created);
   // A creation whose outcome is unknown (isAnswerLost) is settled by the
   // job's submission label (CreationSettlement): the job found is taken as
   // created; none found within the window is the POST's error. The
   // launcher hears exactly one of the two answers. A generated name that
   // is taken (isAlreadyExists, for a Job object that gives no name) goes
   // to postAfterTakenName.
   void onJobCreateFailed(const Creation& creation, const core::Error& error);
   // Nothing was created: the Job is posted again, under a new generated
   // name, within kMaxJobPosts; past it, the submission fails with the
   // POST's error.
   void postAfterTakenName(const Creation& creation, const core::Error& error);
   void settleCreation(const Creation& creation, const boost::function<void()>& answerFailed);
   void onSettledCreated(const Creation& creation, const core::json::Object& created,
                         const std::vector<CreationSettlement::Copy>& deleted);
   // A settlement ended as failed: the submission's jobs that the watcher
   // took in meanwhile go, before the launcher hears of the failure, so
   // that no answer after it lists them.
   void dropRefusedJobs(const std::string& submissionId);
   // A refused job that the watcher took in may have been named by a
   // status stream: unless it has ended, it ends as "Failed" with the
   // message, through the notifier, before it is taken out, and no pod
   // update applies to it afterwards. Returns its uid.
   std::string endRefusedJob(const JobPtr& job, const std::string& message);
   // The caller holds the job's lock; the metadata has been read. A Job
   // named after a job the plugin still holds (generateName drew the name
   // of a job whose Job is gone) is not that job: it is deleted as a refused
   // copy and the job is posted again.
   void adoptCreatedJob(JobLock& jobLock, const Creation& creation, const std::string& name,
                        const std::string& uid, const boost::posix_time::ptime& creationTime);
   void postAgain(const Creation& creation, const std::string& name, const std::string& uid);
   void answerCreateFailed(uint64_t requestId, const core::Error& error);

   // Follow-up of a job that needs its standard input or a Service once it
   // runs. Each status change of a job submitted here comes to
   // onCreatedJobStatus; followUp does what both kinds of followed job share,
   // from the job as it is now, whichever change called it.
   void onCreatedJobStatus(const std::string& key, bool hadUnpublishedPorts, const JobPtr& job,
                           const JobStatusChange& change);
   // The same for a job found "Pending" at start, with what it needs
   // decided then.
   void onRebuiltJobStatus(const std::string& key, const JobFollowUpNeeds& needs, const JobPtr& job,
                           const JobStatusChange& change);
   // The caller holds the job's lock.
   void followUp(const JobLock& jobLock, const JobPtr& job, const std::string& key, bool writeStdin,
                 bool createService);
   // The caller holds the job's lock, or nobody else has the job yet (the
   // rebuild at start).
   void writeJobStdin(const JobPtr& job);
   void createJobService(const JobPtr& job);
   // A Service creation that failed. Refused as AlreadyExists for the job's
   // own Service name (ownName, "" for a job whose uid is unknown), the job
   // has its Service: its ports are read from it. Any other failure is
   // logged.
   void onJobServicePostFailed(const JobPtr& job, const std::string& jobId,
                               const std::string& ownName, const core::Error& error);

   boost::shared_ptr<KubernetesApi> kubernetesApi_;
   boost::shared_ptr<KubernetesJobStatusWatcher> jobStatusWatcher_;
   JobPrunerPtr jobPruner_;
   const uint32_t watchTimeoutSeconds_;
   const boost::posix_time::time_duration jobExpiry_;
   const boost::posix_time::time_duration pruneInterval_;
   const boost::shared_ptr<UserProfiles> userProfiles_;
   // The submissions answered as failed although their Job may exist;
   // shared with the repository, which does not take such a Job in, and
   // with refusedJobs_, which deletes it wherever it is seen.
   const boost::shared_ptr<RefusedSubmissions> refusedSubmissions_;
   std::string refusedSubmissionsFile_;
   boost::shared_ptr<RefusedJobDeleter> refusedJobs_;
   boost::shared_ptr<LeftServiceDeleter> leftServices_;
   CreationSettling creationSettling_;

   boost::mutex subscriptionsMutex_;
   std::map<std::string, JobStatusNotifier::SubscriptionPtr> subscriptions_;
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
