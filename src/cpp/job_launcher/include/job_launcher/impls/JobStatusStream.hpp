/*
 * JobStatusStream.hpp
 *
 * The plugin's one job status stream: the launcher's job-status requests,
 * each following one job or every job of its user. A new request gets the
 * current status at once; every later status change reaches the requests
 * that follow it in one call of the data callback, with each request's next
 * sequence id (from 1, per request).
 *
 * Owned by a boost::shared_ptr (start subscribes through a weak reference).
 * Any pool thread may call in. mutex_ guards the request tables: addRequest
 * and removeRequest hold it exclusively for their whole run (repository
 * look-ups, job locks and callback calls included), deliveries hold it
 * shared. The sequence counters are atomic, so shared holders may take ids.
 * Lock order: mutex_, then the repository's lock, then a job's lock. A
 * delivery reads, numbers and sends the job's state under mutex_ and the
 * job's lock, so that a request gets a job's states in the order the job
 * took them and its end once (Job::endStreamedTo). The data callback runs
 * under mutex_ (and a job's lock) and must not call addRequest or
 * removeRequest, nor take a job's lock.
 */
#ifndef JOB_LAUNCHER_IMPLS_JOB_STATUS_STREAM_HPP
#define JOB_LAUNCHER_IMPLS_JOB_STATUS_STREAM_HPP

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <shared_core/json/Json.hpp>

#include <job_launcher/impls/Job.hpp>
#include <job_launcher/impls/JobRepository.hpp>
#include <job_launcher/impls/JobStatusNotifier.hpp>
#include <job_launcher/plugins/PluginResponse.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

class JobStatusStream : public boost::enable_shared_from_this<JobStatusStream>, boost::noncopyable
{
public:
   typedef boost::function<void(const std::vector<plugins::StreamSequence>&, core::json::Object&)>
      DataCallback;
   typedef boost::shared_lock<boost::shared_mutex> ReadLock;

   // The callback must not be empty.
   JobStatusStream(const JobRepositoryPtr& repository, const JobStatusNotifierPtr& notifier,
                   const DataCallback& onData);

   // Subscribes to every job's status changes.
   void start();

   // jobId "*" follows every job of the user. An id that is subscribed
   // already is ignored.
   void addRequest(uint64_t requestId, const std::string& user, const std::string& jobId);

   void removeRequest(uint64_t requestId);

   // The status object: "id", "status", "statusMessage" (when not empty), "name".
   // The caller holds the job's lock.
   static void toStatusJson(const JobPtr& job, core::json::Object* status);

   void onJobStatusUpdate(const JobPtr& job);

private:
   bool getSubscribeAllUser(const ReadLock& lock, uint64_t requestId, std::string* user) const;

   // The caller holds mutex_ in either mode.
   bool getNextSequence(uint64_t requestId, plugins::StreamSequence* sequence);

   // The caller holds mutex_ exclusively.
   void sendJobStatus(uint64_t requestId, const JobPtr& job);

   // False when the job has ended and the request has been told so already;
   // otherwise true, and an end counts as told from now on.
   static bool toldForTheFirstTime(const JobLock& jobLock, const JobPtr& job, uint64_t requestId);

   const JobRepositoryPtr repository_;
   const JobStatusNotifierPtr notifier_;
   const DataCallback onData_;

   // A request is subscribed exactly when it has a counter here.
   std::map<uint64_t, std::unique_ptr<std::atomic<uint64_t>>> requestSequences_;
   std::set<uint64_t> allJobsRequests_;
   std::map<std::string, std::set<uint64_t>> jobRequests_;
   std::map<uint64_t, std::string> requestJobs_;
   std::map<uint64_t, std::string> allJobsUsers_;

   JobStatusNotifier::SubscriptionPtr subscription_;
   mutable boost::shared_mutex mutex_;
};

typedef boost::shared_ptr<JobStatusStream> JobStatusStreamPtr;

} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
