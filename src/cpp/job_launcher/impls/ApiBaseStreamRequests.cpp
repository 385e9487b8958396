// The handlers of the stream requests (job status, job output, resource
// utilisation), the stream callbacks that turn data into responses, and the
// tables that keep the open output and resource streams.

#include <job_launcher/impls/ApiBase.hpp>

#include <utility>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_types.hpp>

#include <shared_core/Logger.hpp>

#include <job_launcher/Util.hpp>
#include <job_launcher/impls/IFrameworkCommunicator.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

namespace {

typedef boost::shared_lock<boost::shared_mutex> ReadLock;
typedef boost::unique_lock<boost::shared_mutex> WriteLock;

std::string cancelText(bool cancel)
{
   return cancel ? "true" : "false";
}

} // anonymous namespace

// ------------------------------------------------------------------ job status

void ApiBase::handleGetJobStatus(const boost::shared_ptr<plugins::JobStatusRequest>& request)
{
   const uint64_t requestId = request->getRequestId();
   const std::string& jobId = request->getJobId();
   util::debugLog([&] {
      return "Received getJobStatus request for " + request->getUsername() + ": jobID: " + jobId +
             " cancel: " + cancelText(request->isCancelRequest());
   });

   if (request->isCancelRequest())
   {
      util::debugLog([requestId] {
         return "Removing request id " + std::to_string(requestId) + " from job status stream";
      });
      jobStatusStream_->removeRequest(requestId);
      return;
   }

   util::debugLog([&] {
      return "Adding request id " + std::to_string(requestId) + " to job status stream for job " +
             jobId;
   });
   JobPtr job;
   if (jobId != "*" && !getJob(requestId, jobId, request->getUsername(), &job))
      return;
   jobStatusStream_->addRequest(requestId, request->getUsername(), jobId);
}

void ApiBase::onJobStatusData(const std::vector<plugins::StreamSequence>& sequences,
                              const core::json::Object& status)
{
   launcherCommunicator_->sendResponse(
      plugins::JobStatusResponse(responseId_++, sequences, status));
}

// ------------------------------------------------------------------ job output

void ApiBase::handleGetJobOutput(const boost::shared_ptr<plugins::JobOutputRequest>& request)
{
   const uint64_t requestId = request->getRequestId();
   const std::string jobId = request->getJobId();
   util::debugLog([&] {
      return "Received getJobOutput request for " + request->getUsername() + ": jobID: " + jobId +
             " outputType: " + std::to_string(static_cast<int>(request->getOutputType())) +
             " cancel: " + cancelText(request->isCancelRequest());
   });

   if (request->isCancelRequest())
   {
      removeOutputStreamRequest(requestId, jobId, false);
      return;
   }

   JobPtr job;
   if (!getJob(requestId, jobId, request->getUsername(), &job))
      return;
   OutputStreamPtr stream = createJobOutputStream(request, job);
   if (!stream)
      return;

   JobLock jobLock = job->lock();
   StartedFlag started = boost::make_shared<bool>(false);
   const std::string key = getOutputStreamKey(requestId, jobId);
   WriteLock tableLock(outputStreamsMutex_);

   // The stream is in the table before it starts, so that an end delivered
   // at once on another thread finds it. A second request under the same
   // key is the same request again: the open stream serves it.
   if (!outputStreams_.emplace(key, stream).second)
      return;
   if (job->status != Job::kPending && !startOutputStream(requestId, stream, started))
   {
      outputStreams_.erase(key);
      return;
   }

   // Also how the request learns that its job has ended.
   JobStatusNotifier::SubscriptionPtr subscription = jobStatusNotifier_->subscribe(
      jobId, [this, requestId, jobId, started](const JobPtr& changed, const JobStatusChange&) {
         onPendingJobStatusForOutput(requestId, jobId, started, changed);
      });
   outputStreamSubscriptions_.emplace(key, subscription);
}

bool ApiBase::startOutputStream(uint64_t requestId, const OutputStreamPtr& stream,
                                const StartedFlag& started)
{
   core::Error error = stream->init();
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      sendJobOutputNotFoundError(requestId);
      return false;
   }
   *started = true;
   return true;
}

void ApiBase::onPendingJobStatusForOutput(uint64_t requestId, const std::string& jobId,
                                          const StartedFlag& started, const JobPtr& job)
{
   const std::string key = getOutputStreamKey(requestId, jobId);
   JobLock jobLock = job->lock();

   if (job->status == Job::kRunning && !*started)
   {
      WriteLock tableLock(outputStreamsMutex_);
      auto entry = outputStreams_.find(key);
      // A failed start leaves the request waiting for the next "Running".
      if (entry != outputStreams_.end())
         startOutputStream(requestId, entry->second, started);
      return;
   }

   // Every completed status ends the request, "Failed" included, so that a
   // waiting request is not left unanswered.
   if (!job->isCompleted())
      return;

   OutputStreamPtr stream;
   {
      WriteLock tableLock(outputStreamsMutex_);
      // This ends the subscription whose callback is running.
      outputStreamSubscriptions_.erase(key);
      auto entry = outputStreams_.find(key);
      if (entry == outputStreams_.end())
         return;
      stream = entry->second;
      outputStreams_.erase(entry);
   }
   // Without the job's lock: a stream that delivers its last output from
   // here comes back through onOutputData, which takes it.
   jobLock.unlock();
   stream->onJobEnded();
}

void ApiBase::onOutputData(uint64_t requestId, const std::string& jobId, core::json::Object& output,
                           bool complete)
{
   launcherCommunicator_->sendResponse(
      plugins::JobOutputResponse(requestId, responseId_++, std::move(output), complete));
   if (!complete)
      return;
   util::debugLog(
      [&jobId] { return "Output stream for job " + jobId + " has completed - freeing stream"; });
   removeOutputStreamRequest(requestId, jobId, true);
}

void ApiBase::onOutputError(uint64_t requestId, const std::string& jobId)
{
   sendJobOutputNotFoundError(requestId);
   util::debugLog([&jobId] {
      return "Output stream for job " + jobId + " encountered an error - freeing stream";
   });
   removeOutputStreamRequest(requestId, jobId, false);
}

OutputStream::RoomCallback ApiBase::outputRoom() const
{
   // A stream may outlive the channel at the end of a run; it then delivers
   // into nothing and need not wait.
   boost::weak_ptr<IFrameworkCommunicator> weakCommunicator = launcherCommunicator_;
   return [weakCommunicator](const boost::function<void()>& produce,
                             const boost::function<void()>& onRoom) {
      boost::shared_ptr<IFrameworkCommunicator> communicator = weakCommunicator.lock();
      if (communicator)
         return communicator->produceWithinRoom(produce, onRoom);
      produce();
      return true;
   };
}

ResourceUtilizationStream::RoomCheck ApiBase::sampleRoom() const
{
   boost::weak_ptr<IFrameworkCommunicator> weakCommunicator = launcherCommunicator_;
   return [weakCommunicator](const boost::function<void()>& onRoom) {
      boost::shared_ptr<IFrameworkCommunicator> communicator = weakCommunicator.lock();
      return !communicator || communicator->waitForRoom(onRoom);
   };
}

void ApiBase::removeOutputStreamRequest(uint64_t requestId, const std::string& jobId, bool force)
{
   const std::string key = getOutputStreamKey(requestId, jobId);
   OutputStreamPtr stream;
   {
      ReadLock tableLock(outputStreamsMutex_);
      auto entry = outputStreams_.find(key);
      if (entry == outputStreams_.end())
         return;
      stream = entry->second;
   }

   // Stopping may deliver output, whose callback comes back here: no table
   // lock is held meanwhile.
   if (!force && stream->removeRequestId(requestId))
      util::debugLog([&jobId] {
         return "Final subscriber of output stream for job " + jobId +
                " has disconnected - freeing stream";
      });

   {
      WriteLock tableLock(outputStreamsMutex_);
      outputStreams_.erase(key);
   }

   // A completed job sends no further status change, so its subscription
   // would otherwise never go; a job that has left the repository neither.
   JobPtr job = jobRepository_->getJob(jobId, "*");
   JobLock jobLock;
   if (job)
   {
      jobLock = job->lock();
      if (!job->isCompleted())
         return;
   }
   WriteLock tableLock(outputStreamsMutex_);
   outputStreamSubscriptions_.erase(key);
}

void ApiBase::onJobPruned(const JobPtr& job)
{
   const std::string suffix = "." + job->id;
   auto belongsToJob = [&suffix](const std::string& key) {
      // Keys are "<decimal request id>.<job id>".
      std::string::size_type dot = key.find('.');
      return dot != std::string::npos && key.compare(dot, std::string::npos, suffix) == 0;
   };

   std::vector<OutputStreamPtr> streams;
   std::vector<JobStatusNotifier::SubscriptionPtr> subscriptions;
   {
      WriteLock tableLock(outputStreamsMutex_);
      for (auto entry = outputStreams_.begin(); entry != outputStreams_.end();)
      {
         if (!belongsToJob(entry->first))
         {
            ++entry;
            continue;
         }
         streams.push_back(entry->second);
         entry = outputStreams_.erase(entry);
      }
      for (auto entry = outputStreamSubscriptions_.begin();
           entry != outputStreamSubscriptions_.end();)
      {
         if (!belongsToJob(entry->first))
         {
            ++entry;
            continue;
         }
         subscriptions.push_back(entry->second);
         entry = outputStreamSubscriptions_.erase(entry);
      }
   }
   // Released here, outside the table lock: a subscription takes the
   // notifier's mutex as it goes.
}

// ------------------------------------------------------------------ resource
// utilisation

void ApiBase::handleGetJobResourceUtilization(
   const boost::shared_ptr<plugins::JobResourceUtilizationRequest>& request)
{
   const uint64_t requestId = request->getRequestId();
   const std::string jobId = request->getJobId();
   util::debugLog([&] {
      return "Received getJobResourceUtilization request for " + request->getUsername() +
             ": jobID: " + jobId + " cancel: " + cancelText(request->isCancelRequest());
   });

   if (request->isCancelRequest())
   {
      removeResourceStreamRequest(requestId, jobId, false);
      return;
   }

   JobPtr job;
   if (!getJob(requestId, jobId, request->getUsername(), &job))
      return;

   WriteLock tableLock(resourceStreamsMutex_);
   auto entry = resourceStreams_.find(jobId);
   if (entry != resourceStreams_.end())
   {
      util::debugLog([requestId] {
         return "Attaching request " + std::to_string(requestId) +
                " to existing resource utilization stream";
      });
      // A stream whose last sample is already on its way leaves the table
      // soon and would never answer this request: a new stream takes its place.
      if (entry->second->addRequestId(requestId))
         return;
   }

   ResourceUtilizationStreamPtr stream = createJobResourceUtilizationStream(request, job);
   if (!stream)
      return;
   core::Error error = stream->start();
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      sendJobNotRunningError(requestId);
      return;
   }
   resourceStreams_[jobId] = stream;
}

void ApiBase::onResourceData(uint64_t requestId, const std::string& jobId,
                             const std::vector<plugins::StreamSequence>& sequences,
                             core::json::Object& sample, bool complete)
{
   // A sample that reaches no request is not sent.
   if (!sequences.empty())
      launcherCommunicator_->sendResponse(
         plugins::JobResourceUtilizationResponse(responseId_++, complete, sequences, sample));
   if (!complete)
      return;
   util::debugLog([&jobId] {
      return "Resource utilization stream for job " + jobId + " has completed - freeing stream";
   });
   removeResourceStreamRequest(requestId, jobId, true);
}

void ApiBase::removeResourceStreamRequest(uint64_t requestId, const std::string& jobId, bool force)
{
   // One exclusive hold from the detach to the erase, so that no request
   // attaches to a stream that is stopping.
   WriteLock tableLock(resourceStreamsMutex_);
   auto entry = resourceStreams_.find(jobId);
   if (entry == resourceStreams_.end())
      return;

   if (force)
   {
      // A newer stream of the same job may have taken the entry.
      if (entry->second->getFirstRequestId() == requestId)
         resourceStreams_.erase(entry);
      return;
   }

   if (!entry->second->removeRequestId(requestId))
      return;
   util::debugLog([&jobId] {
      return "Final subscriber of resource utilization stream for job " + jobId +
             " has disconnected - freeing stream";
   });
   resourceStreams_.erase(entry);
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
