/*
 * ApiBase.hpp
 *
 * The abstract base of a plugin implementation and the place where every
 * launcher request enters the job framework. init registers one handler per
 * request type with the communicator; each handler does what is the same for
 * every back end (reading the request, settling the user, finding the job,
 * checking its state, answering job-state queries, keeping the stream
 * tables) and hands the back-end work to a virtual operation.
 *
 * Ownership and threads: the object is owned by a boost::shared_ptr before
 * init, which runs once on the main thread before the communicator starts.
 * The handlers hold a plain pointer to the object, which therefore outlives
 * the communicator's threads. Handlers and stream callbacks run on any pool
 * thread, several at a time. The notifier, stream and repository are set by
 * init and only read afterwards.
 *
 * Locks: outputStreamsMutex_ guards outputStreams_ and
 * outputStreamSubscriptions_; resourceStreamsMutex_ guards resourceStreams_.
 * Order: a job's lock, then outputStreamsMutex_, then the notifier's mutex;
 * resourceStreamsMutex_, then a job's lock, then a stream's own mutex. No
 * output table lock is held while an output stream's request is removed.
 */
#ifndef JOB_LAUNCHER_IMPLS_API_BASE_HPP
#define JOB_LAUNCHER_IMPLS_API_BASE_HPP

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <job_launcher/impls/Job.hpp>
#include <job_launcher/impls/JobRepository.hpp>
#include <job_launcher/impls/JobStatusNotifier.hpp>
#include <job_launcher/impls/JobStatusStream.hpp>
#include <job_launcher/impls/OutputStream.hpp>
#include <job_launcher/plugins/PluginRequest.hpp>
#include <job_launcher/plugins/PluginResponse.hpp>

namespace tavrind {
namespace core {
namespace system {
class User;
} // namespace system
} // namespace core

namespace job_launcher {
namespace impls {

class IFrameworkCommunicator;

class ApiBase : public boost::enable_shared_from_this<ApiBase>, boost::noncopyable
{
public:
   virtual ~ApiBase();

   // Registers the request handlers and creates the notifier, the
   // repository and the job status stream. A derived class calls the base
   // first and returns its error if it fails.
   virtual core::Error init();

   // Called on another thread while init runs, when the process is asked to
   // stop: an init that waits on a peer makes that wait fail soon after, and
   // nothing of it waits again. The base waits on nothing.
   virtual void interruptInit();

   // "<request id>.<job id>"
   static std::string getOutputStreamKey(uint64_t requestId, const std::string& jobId);

   // Stream callbacks, bound by the derived class's stream factories
   // through core::weakHandler, so that no stream keeps the API alive.
   // onOutputData moves the output's members into its response.
   void onJobStatusData(const std::vector<plugins::StreamSequence>& sequences,
                        const core::json::Object& status);
   void onOutputData(uint64_t requestId, const std::string& jobId, core::json::Object& output,
                     bool complete);
   void onOutputError(uint64_t requestId, const std::string& jobId);
   // The output streams' room callback: the launcher channel's
   // back-pressure, reached without holding the channel alive.
   OutputStream::RoomCallback outputRoom() const;
   // The resource streams' room check, reached the same way.
   ResourceUtilizationStream::RoomCheck sampleRoom() const;
   // requestId is the request that created the stream.
   void onResourceData(uint64_t requestId, const std::string& jobId,
                       const std::vector<plugins::StreamSequence>& sequences,
                       core::json::Object& sample, bool complete);

   // Drops the output streams and status subscriptions of a job that has
   // left the plugin for good; the plugin calls it once its pruner has
   // removed the job.
   void onJobPruned(const JobPtr& job);

protected:
   explicit ApiBase(const boost::shared_ptr<IFrameworkCommunicator>& communicator);

   virtual JobStatusNotifierPtr createJobStatusNotifier() = 0;
   virtual JobRepositoryPtr createJobRepository() = 0;

   // Each answers its request once (the base's defaults are described in the
   // source: bootstrap answers, the others log that they are missing).
   virtual void bootstrap(const boost::shared_ptr<plugins::BootstrapRequest>& request);
   virtual void getClusterInfo(const boost::shared_ptr<plugins::ClusterInfoRequest>& request);
   virtual void submitJob(const boost::shared_ptr<plugins::SubmitJobRequest>& request,
                          const JobPtr& job);

   // A new stream, not started, or an empty pointer when the implementation
   // has answered the request itself.
   virtual ResourceUtilizationStreamPtr createJobResourceUtilizationStream(
      const boost::shared_ptr<plugins::JobResourceUtilizationRequest>& request, const JobPtr& job);
   virtual OutputStreamPtr createJobOutputStream(
      const boost::shared_ptr<plugins::JobOutputRequest>& request, const JobPtr& job);

   // Called once the job's status allows the operation.
   virtual void controlJob(const boost::shared_ptr<plugins::JobControlRequest>& request,
                           const JobPtr& job);
   virtual void getJobNetwork(const boost::shared_ptr<plugins::JobNetworkRequest>& request,
                              const JobPtr& job);

   // False, with code 0 sent and the cause logged, when the account is unknown.
   bool getUser(uint64_t requestId, const std::string& userName, core::system::User* user);

   // False, with code 3 sent, when the job is missing or of another user.
   bool getJob(uint64_t requestId, const std::string& jobId, const std::string& user, JobPtr* job);

   void sendJobNotRunningError(uint64_t requestId);
   void sendJobOutputNotFoundError(uint64_t requestId);

   // False, with code 2 sent, when the value is not a finite positive
   // number (or 0 where allowed) up to the maximum (0: none). A value that
   // must be whole refuses fractions and text that is not a number; an
   // empty value counts as 0.
   bool validateResourceLimits(uint64_t requestId, const std::string& value,
                               const std::string& name, bool allowZero, double maxValue,
                               bool mustBeWhole);

   void sendErrorResponse(uint64_t requestId, plugins::ErrorCode code, const std::string& message);

   JobStatusNotifierPtr jobStatusNotifier_;
   JobStatusStreamPtr jobStatusStream_;
   JobRepositoryPtr jobRepository_;
   boost::shared_ptr<IFrameworkCommunicator> launcherCommunicator_;

   // Every response takes the value before a fetch-and-add of 1.
   std::atomic<uint64_t> responseId_;

private:
   typedef boost::shared_ptr<bool> StartedFlag;

   void handleBootstrap(const boost::shared_ptr<plugins::BootstrapRequest>& request);
   void handleGetClusterInfo(const boost::shared_ptr<plugins::ClusterInfoRequest>& request);
   void handleSubmitJob(const boost::shared_ptr<plugins::SubmitJobRequest>& request);
   void handleGetJobState(const boost::shared_ptr<plugins::JobStateRequest>& request);
   void handleGetJobStatus(const boost::shared_ptr<plugins::JobStatusRequest>& request);
   void handleControlJob(const boost::shared_ptr<plugins::JobControlRequest>& request);
   void handleGetJobOutput(const boost::shared_ptr<plugins::JobOutputRequest>& request);
   void handleGetJobResourceUtilization(
      const boost::shared_ptr<plugins::JobResourceUtilizationRequest>& request);
   void handleGetJobNetwork(const boost::shared_ptr<plugins::JobNetworkRequest>& request);

   void onPendingJobStatusForOutput(uint64_t requestId, const std::string& jobId,
                                    const StartedFlag& started, const JobPtr& job);

   // Starts a stream that is in outputStreams_ (the caller holds the job's
   // lock and outputStreamsMutex_); on failure code 7 is sent.
   bool startOutputStream(uint64_t requestId, const OutputStreamPtr& stream,
                          const StartedFlag& started);

   // Detaches the request from its output stream and erases the entry; with
   // force the stream has ended by itself and is not asked. Afterwards the
   // request's status subscription goes too when its job has completed.
   void removeOutputStreamRequest(uint64_t requestId, const std::string& jobId, bool force);

   // Detaches and erases under one exclusive hold of resourceStreamsMutex_.
   // With force the stream created by requestId has ended: its entry is
   // erased when it still holds that stream.
   void removeResourceStreamRequest(uint64_t requestId, const std::string& jobId, bool force);

   std::map<std::string, OutputStreamPtr> outputStreams_;
   std::map<std::string, JobStatusNotifier::SubscriptionPtr> outputStreamSubscriptions_;
   boost::shared_mutex outputStreamsMutex_;
   std::map<std::string, ResourceUtilizationStreamPtr> resourceStreams_;
   boost::shared_mutex resourceStreamsMutex_;
};

} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
