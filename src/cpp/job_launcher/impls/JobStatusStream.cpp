#include <job_launcher/impls/JobStatusStream.hpp>

#include <boost/assert.hpp>
#include <boost/thread/lock_types.hpp>

#include <shared_core/WeakHandler.hpp>

#include <job_launcher/Util.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

typedef boost::unique_lock<boost::shared_mutex> WriteLock;

JobStatusStream::JobStatusStream(const JobRepositoryPtr& repository,
                                 const JobStatusNotifierPtr& notifier, const DataCallback& onData)
   : repository_(repository), notifier_(notifier), onData_(onData)
{}

void JobStatusStream::start()
{
   subscription_ = notifier_->subscribeAll(
      core::weakHandler(shared_from_this(), &JobStatusStream::onJobStatusUpdate));
}

void JobStatusStream::addRequest(uint64_t requestId, const std::string& user,
                                 const std::string& jobId)
{
   WriteLock lock(mutex_);
   if (requestSequences_.count(requestId) != 0)
      return;
   requestSequences_[requestId].reset(new std::atomic<uint64_t>(1));

   if (jobId != "*")
   {
      jobRequests_[jobId].insert(requestId);
      requestJobs_[requestId] = jobId;
      // A job the user may not see stays subscribed without a first status.
      JobPtr job = repository_->getJob(jobId, user);
      if (job)
         sendJobStatus(requestId, job);
      return;
   }

   allJobsUsers_[requestId] = user;
   allJobsRequests_.insert(requestId);
   for (const JobPtr& job : repository_->getJobs(user))
      sendJobStatus(requestId, job);
}

void JobStatusStream::removeRequest(uint64_t requestId)
{
   WriteLock lock(mutex_);
   requestSequences_.erase(requestId);
   allJobsUsers_.erase(requestId);
   allJobsRequests_.erase(requestId);

   auto job = requestJobs_.find(requestId);
   if (job == requestJobs_.end())
      return;
   auto requests = jobRequests_.find(job->second);
   if (requests != jobRequests_.end())
   {
      requests->second.erase(requestId);
      if (requests->second.empty())
         jobRequests_.erase(requests);
   }
   requestJobs_.erase(job);
}

void JobStatusStream::toStatusJson(const JobPtr& job, core::json::Object* status)
{
   status->insert("id", job->id);
   status->insert("status", job->status);
   if (!job->statusMessage.empty())
      status->insert("statusMessage", job->statusMessage);
   status->insert("name", job->name);
}

void JobStatusStream::onJobStatusUpdate(const JobPtr& job)
{
   // Two deliveries may meet the job in one state (the status is read when
   // it is sent, and the notifier lets go of the job while it signals): the
   // state is read, numbered and sent under the job's lock, so that each
   // request gets the job's states in the order the job took them, and its
   // end once.
   ReadLock lock(mutex_);
   JobLock jobLock = job->lock();
   core::json::Object status;
   toStatusJson(job, &status);

   std::vector<plugins::StreamSequence> sequences;
   plugins::StreamSequence sequence;
   for (uint64_t requestId : allJobsRequests_)
   {
      std::string user;
      if (!getSubscribeAllUser(lock, requestId, &user))
         continue;
      if (job->matchesUser(user) && toldForTheFirstTime(jobLock, job, requestId) &&
          getNextSequence(requestId, &sequence))
         sequences.push_back(sequence);
   }

   auto followers = jobRequests_.find(job->id);
   if (followers != jobRequests_.end())
      for (uint64_t requestId : followers->second)
         if (toldForTheFirstTime(jobLock, job, requestId) && getNextSequence(requestId, &sequence))
            sequences.push_back(sequence);

   if (!sequences.empty())
      onData_(sequences, status);
}

bool JobStatusStream::toldForTheFirstTime(const JobLock& jobLock, const JobPtr& job,
                                          uint64_t requestId)
{
   BOOST_ASSERT(jobLock.owns_lock());
   return !job->isCompleted() || job->endStreamedTo.insert(requestId).second;
}

bool JobStatusStream::getSubscribeAllUser(const ReadLock& lock, uint64_t requestId,
                                          std::string* user) const
{
   BOOST_ASSERT(lock.owns_lock());
   auto entry = allJobsUsers_.find(requestId);
   if (entry != allJobsUsers_.end())
   {
      *user = entry->second;
      return true;
   }
   util::debugLog([requestId] {
      return "Could not find subscribe all user for request id " + std::to_string(requestId);
   });
   return false;
}

bool JobStatusStream::getNextSequence(uint64_t requestId, plugins::StreamSequence* sequence)
{
   auto entry = requestSequences_.find(requestId);
   if (entry == requestSequences_.end())
      return false;
   *sequence = plugins::StreamSequence(requestId, entry->second->fetch_add(1));
   return true;
}

void JobStatusStream::sendJobStatus(uint64_t requestId, const JobPtr& job)
{
   JobLock jobLock = job->lock();
   core::json::Object status;
   toStatusJson(job, &status);
   plugins::StreamSequence sequence;
   if (toldForTheFirstTime(jobLock, job, requestId) && getNextSequence(requestId, &sequence))
      onData_(std::vector<plugins::StreamSequence>{sequence}, status);
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
