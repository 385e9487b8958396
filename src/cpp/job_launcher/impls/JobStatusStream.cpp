/*
 * Turns job status changes into numbered messages for stream requests. A new request first gets
 * the current status of its job, or of each job its user matches, and then the changes that the
 * notifier reports. One mutex guards the request tables and stays held while the data callback
 * runs, so each request's messages leave in sequence order. The job's own lock is taken inside
 * that mutex, so no method here may be entered with a job lock held.
 */
#include <job_launcher/impls/JobStatusStream.hpp>

#include <iterator>

#include <boost/assert.hpp>

#include <shared_core/WeakHandler.hpp>

#include <job_launcher/Util.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

JobStatusStream::JobStatusStream(const JobRepositoryPtr& repository,
                                 const JobStatusNotifierPtr& notifier, const DataCallback& onData)
   : repository_(repository), notifier_(notifier), onData_(onData)
{}

// Needs a shared pointer that already owns the stream, because of shared_from_this(), so this
// subscription cannot move into the constructor.
void JobStatusStream::start()
{
   subscription_ = notifier_->subscribeAll(
      core::weakHandler(shared_from_this(), &JobStatusStream::onJobStatusUpdate));
}

void JobStatusStream::addRequest(uint64_t requestId, const std::string& user,
                                 const std::string& jobId)
{
   Lock lock(mutex_);
   // A repeated request id changes nothing: the first subscription stays, and no status is sent
   // again.
   if (!requests_.emplace(requestId, Request()).second)
      return;

   if (jobId != "*")
   {
      // Kept in both directions: an update finds its requests by job id, and removeRequest() finds
      // the job by request id without a search.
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
   Lock lock(mutex_);
   requests_.erase(requestId);
   allJobsUsers_.erase(requestId);
   allJobsRequests_.erase(requestId);

   auto job = requestJobs_.find(requestId);
   // Requests for "*" and unknown ids have no entry here and are done.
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

// Status and message come from the change and not from the job, which may have moved on since the
// change was queued. An empty message leaves its key out.
void JobStatusStream::toStatusJson(const Job& job, const JobStatusChange& change,
                                   core::json::Object* status)
{
   status->insert("id", change.jobId);
   status->insert("status", change.status);
   if (!change.statusMessage.empty())
      status->insert("statusMessage", change.statusMessage);
   status->insert("name", job.name);
}

void JobStatusStream::onJobStatusUpdate(const JobPtr& job, const JobStatusChange& change)
{
   Lock lock(mutex_);
   core::json::Object status;
   std::vector<plugins::StreamSequence> sequences;
   plugins::StreamSequence sequence;
   {
      JobLock jobLock = job->lock();
      toStatusJson(*job, change, &status);
      for (uint64_t requestId : allJobsRequests_)
      {
         std::string user;
         if (getSubscribeAllUser(lock, requestId, &user) && job->matchesUser(user) &&
             takeSequence(requestId, job, change.revision, &sequence))
            sequences.push_back(sequence);
      }
   }

   // The JSON is built once and shared; each request adds only its own sequence number to the
   // list.
   auto followers = jobRequests_.find(change.jobId);
   if (followers != jobRequests_.end())
      for (uint64_t requestId : followers->second)
         if (takeSequence(requestId, job, change.revision, &sequence))
            sequences.push_back(sequence);

   if (!sequences.empty())
      onData_(sequences, status);
}

std::size_t JobStatusStream::keptJobCount(uint64_t requestId) const
{
   Lock lock(mutex_);
   auto request = requests_.find(requestId);
   return request == requests_.end() ? 0 : request->second.lastSent.size();
}

// Leaves *user untouched when it returns false.
bool JobStatusStream::getSubscribeAllUser(const Lock& lock, uint64_t requestId,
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

// Decides whether a request still needs a revision, and numbers the message if so. With revision 5
// sent last, a late 4 or a repeated 5 is refused, and 6 is accepted. A refusal uses up no sequence
// number, so a request's numbers have no gaps.
bool JobStatusStream::takeSequence(uint64_t requestId, const JobPtr& job, uint64_t revision,
                                   plugins::StreamSequence* sequence)
{
   auto entry = requests_.find(requestId);
   if (entry == requests_.end())
      return false;
   Request& request = entry->second;

   // The key is a weak pointer, so this record of what was sent does not keep a removed job alive.
   auto sent = request.lastSent.emplace(job, revision);
   if (!sent.second)
   {
      if (revision <= sent.first->second)
         return false;
      sent.first->second = revision;
   }
   else if (request.lastSent.size() > 2 * request.keptAtLastSweep)
      sweepGoneJobs(&request);

   *sequence = plugins::StreamSequence(requestId, request.nextSequence++);
   return true;
}

// Runs when a new entry takes the map past twice what the last sweep kept: after keeping 10, the
// 21st entry starts it. The cost of a full pass is thus spread over many insertions.
void JobStatusStream::sweepGoneJobs(Request* request)
{
   auto& lastSent = request->lastSent;
   for (auto entry = lastSent.begin(); entry != lastSent.end();)
      entry = entry->first.expired() ? lastSent.erase(entry) : std::next(entry);
   request->keptAtLastSweep = lastSent.size();
}

// Runs under the stream's mutex. Status and revision are copied under one hold of the job's lock,
// so they belong together. If revision 3 goes out here while the notifier still has 2 and 3
// queued, takeSequence() drops both when they arrive.
void JobStatusStream::sendJobStatus(uint64_t requestId, const JobPtr& job)
{
   JobStatusChange current;
   core::json::Object status;
   {
      JobLock jobLock = job->lock();
      current = job->lastStatusChange(jobLock);
      toStatusJson(*job, current, &status);
   }
   plugins::StreamSequence sequence;
   if (takeSequence(requestId, job, current.revision, &sequence))
      onData_(std::vector<plugins::StreamSequence>{sequence}, status);
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
