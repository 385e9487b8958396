#include "api/Api.hpp"

#include <boost/make_shared.hpp>

#include <shared_core/WeakHandler.hpp>
#include <shared_core/system/HeapMemory.hpp>

#include "objects/KubernetesJobObject.hpp"
#include "objects/UserProfiles.hpp"
#include "watch/RefusedSubmissions.hpp"
#include <job_launcher/impls/IFrameworkCommunicator.hpp>
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>
#include <job_launcher/impls/kubernetes/watch/KubernetesJobRepository.hpp>
#include <job_launcher/impls/kubernetes/watch/KubernetesJobStatusWatcher.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

Api::Api(const std::string& apiUrl, const std::string& authToken, const std::string& namespaceName,
         bool verifySsl, const std::string& certificateAuthority, uint32_t fetchLimit,
         uint32_t watchTimeoutSeconds, const boost::posix_time::time_duration& jobExpiry,
         const boost::posix_time::time_duration& pruneInterval,
         const boost::shared_ptr<UserProfiles>& userProfiles,
         const boost::shared_ptr<IFrameworkCommunicator>& communicator)
   : ApiBase(communicator),
     kubernetesApi_(boost::make_shared<KubernetesApi>(communicator->getIoService(), apiUrl,
                                                      authToken, namespaceName, verifySsl,
                                                      certificateAuthority, fetchLimit)),
     watchTimeoutSeconds_(watchTimeoutSeconds), jobExpiry_(jobExpiry),
     pruneInterval_(pruneInterval), userProfiles_(userProfiles),
     refusedSubmissions_(boost::make_shared<RefusedSubmissions>()),
     refusedJobs_(boost::make_shared<RefusedJobDeleter>(kubernetesApi_, refusedSubmissions_)),
     leftServices_(boost::make_shared<LeftServiceDeleter>(kubernetesApi_)),
     creationSettling_(CreationSettling::standard())
{}

// Members go in reverse order: the subscriptions first, the client last.
// The pool has stopped by now: the calls still waiting for a place are
// answered first, so that none of them keeps the client, and the refusals
// that the file does not hold yet get their last try.
Api::~Api()
{
   kubernetesApi_->stopRequests();
   refusedSubmissions_->stopKeeping();
}

boost::shared_ptr<Api> Api::self()
{
   return boost::static_pointer_cast<Api>(shared_from_this());
}

core::Error Api::init()
{
   core::Error error = ApiBase::init();
   if (error)
      return error;

   error = kubernetesApi_->initialize();
   if (error)
      return error;

   // Known before the rebuild, which deletes the Jobs of refused
   // submissions instead of taking them in.
   if (!refusedSubmissionsFile_.empty())
      refusedSubmissions_->keepIn(refusedSubmissionsFile_, kubernetesApi_->getIoService());

   jobPruner_ = boost::make_shared<JobPruner>(launcherCommunicator_->getIoService(), jobRepository_,
                                              jobExpiry_, pruneInterval_,
                                              core::weakHandler(self(), &Api::pruneJob));

   error = rebuildAndWatch();
   // The rebuild's lists are gone now: their pages go back to the system
   // instead of staying the process's size for good.
   core::system::releaseFreedMemory();
   if (error)
      return error;

   jobPruner_->start();
   return core::Success();
}

core::Error Api::rebuildAndWatch()
{
   WatchStartState watchStart;
   core::Error error = bootstrap(&watchStart);
   if (error)
      return error;

   jobStatusWatcher_ = boost::make_shared<KubernetesJobStatusWatcher>(
      boost::static_pointer_cast<KubernetesJobRepository>(jobRepository_), kubernetesApi_,
      jobStatusNotifier_, jobPruner_, watchTimeoutSeconds_);
   jobStatusWatcher_->setRefusedJobDeleter(refusedJobs_);
   return jobStatusWatcher_->initialize(watchStart);
}

void Api::interruptInit()
{
   kubernetesApi_->interruptSyncCalls();
}

JobStatusNotifierPtr Api::createJobStatusNotifier()
{
   return boost::make_shared<JobStatusNotifier>();
}

JobRepositoryPtr Api::createJobRepository()
{
   boost::shared_ptr<KubernetesJobRepository> repository =
      boost::make_shared<KubernetesJobRepository>();
   repository->setRefusedSubmissions(refusedSubmissions_);
   return repository;
}

void Api::setDeletionRetries(const RetryBackoff& retries)
{
   refusedJobs_ =
      boost::make_shared<RefusedJobDeleter>(kubernetesApi_, refusedSubmissions_, retries);
   leftServices_ = boost::make_shared<LeftServiceDeleter>(kubernetesApi_, retries);
}

void Api::pruneJob(const JobPtr& job, const boost::function<void()>& onSuccess,
                   const boost::function<void(const core::Error&)>& onError)
{
   // The job's output streams and status subscriptions go with it, once the
   // cluster has let go of it too; the pruner hears of the deletion even
   // when the Api has gone meanwhile.
   auto onPruned = core::weakHandler(self(), &Api::onJobPruned, job);
   std::string uid;
   {
      JobLock jobLock = job->lock();
      uid = kubernetesUidOf(*job);
   }
   kubernetesApi_->fullyDeleteJob(
      job->id,
      [onSuccess, onPruned] {
         onSuccess();
         onPruned();
      },
      onError, KubernetesApi::background(), uid);
}

void Api::addJobSubscription(const std::string& key,
                             const JobStatusNotifier::SubscriptionPtr& subscription)
{
   // The replaced subscription ends outside the lock.
   JobStatusNotifier::SubscriptionPtr replaced;
   boost::lock_guard<boost::mutex> lock(subscriptionsMutex_);
   JobStatusNotifier::SubscriptionPtr& entry = subscriptions_[key];
   replaced.swap(entry);
   entry = subscription;
}

void Api::removeJobSubscription(const std::string& key)
{
   JobStatusNotifier::SubscriptionPtr removed;
   boost::lock_guard<boost::mutex> lock(subscriptionsMutex_);
   auto it = subscriptions_.find(key);
   if (it == subscriptions_.end())
      return;
   removed.swap(it->second);
   subscriptions_.erase(it);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
