/*
 * JobStatusStream.hpp
 *
 * The plugin's one job status stream: the launcher's job-status requests,
 * each following one job or every job of its user. A new request gets the
 * current status at once; every later status change reaches the requests
 * that follow it in one call of the data callback, with each request's next
 * sequence id (from 1, per request).
 *
 * A request hears each state of a job once and in the order the job took
 * them: a delivery sends the change the notifier handed it (which tells a
 * job's changes one at a time, in order), and no request is sent a state of
 * a job numbered no higher than the last it was sent of that job (as when
 * addRequest sent the current state while its delivery waited). That number
 * is kept per request and job object: it goes with the request, and an entry
 * of a job that is gone is swept once a request's entries have doubled
 * since its last sweep.
 *
 * Owned by a boost::shared_ptr (start subscribes through a weak reference).
 * Any pool thread may call in. mutex_ guards the request tables and is held
 * for the whole of addRequest, removeRequest and a delivery (repository
 * look-ups, job locks and callback calls included), so that a request's
 * sequence ids are sent in their order. Lock order: mutex_, then the
 * repository's lock, then a job's lock, which is let go before the data
 * callback runs. The data callback runs under mutex_ and must not call
 * addRequest or removeRequest.
 */
#ifndef JOB_LAUNCHER_IMPLS_JOB_STATUS_STREAM_HPP
#define JOB_LAUNCHER_IMPLS_JOB_STATUS_STREAM_HPP

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/smart_ptr/owner_less.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>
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

   // The callback must not be empty.
   JobStatusStream(const JobRepositoryPtr& repository, const JobStatusNotifierPtr& notifier,
                   const DataCallback& onData);

   // Subscribes to every job's status changes.
   void start();

   // jobId "*" follows every job of the user. An id that is subscribed
   // already is ignored.
   void addRequest(uint64_t requestId, const std::string& user, const std::string& jobId);

   void removeRequest(uint64_t requestId);

   void onJobStatusUpdate(const JobPtr& job, const JobStatusChange& change);

   // For tests: the number of jobs whose last sent state is kept for the
   // request.
   std::size_t keptJobCount(uint64_t requestId) const;

private:
   typedef boost::unique_lock<boost::mutex> Lock;

   struct Request
   {
      uint64_t nextSequence = 1;
      // The revision last sent of each job, by job object.
      std::map<boost::weak_ptr<Job>, uint64_t, boost::owner_less<boost::weak_ptr<Job>>> lastSent;
      std::size_t keptAtLastSweep = 0;
   };

   // The status object: "id", "status", "statusMessage" (when not empty),
   // "name". The caller holds the job's lock.
   static void toStatusJson(const Job& job, const JobStatusChange& change,
                            core::json::Object* status);

   bool getSubscribeAllUser(const Lock& lock, uint64_t requestId, std::string* user) const;

   // False when the request is not subscribed or has been sent the job's
   // state of that revision or a later one; otherwise records the revision
   // as sent and takes the request's next sequence id. The caller holds
   // mutex_.
   bool takeSequence(uint64_t requestId, const JobPtr& job, uint64_t revision,
                     plugins::StreamSequence* sequence);

   // Forgets the jobs that are gone. The caller holds mutex_.
   static void sweepGoneJobs(Request* request);

   // The caller holds mutex_.
   void sendJobStatus(uint64_t requestId, const JobPtr& job);

   const JobRepositoryPtr repository_;
   const JobStatusNotifierPtr notifier_;
   const DataCallback onData_;

   // A request is subscribed exactly when it is here.
   std::map<uint64_t, Request> requests_;
   std::set<uint64_t> allJobsRequests_;
   std::map<std::string, std::set<uint64_t>> jobRequests_;
   std::map<uint64_t, std::string> requestJobs_;
   std::map<uint64_t, std::string> allJobsUsers_;

   JobStatusNotifier::SubscriptionPtr subscription_;
   mutable boost::mutex mutex_;
};

typedef boost::shared_ptr<JobStatusStream> JobStatusStreamPtr;

} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
