/*
 * TestApi.hpp
 *
 * A plugin over the API base for tests, with streams whose data the test
 * delivers by hand: every back-end operation answers at once in the plain
 * way, and every stream it makes is kept so that a test can drive it. The
 * stream lists are guarded by mutex_; any thread may use them.
 */
#ifndef JOB_LAUNCHER_TESTS_TEST_API_HPP
#define JOB_LAUNCHER_TESTS_TEST_API_HPP

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <shared_core/WeakHandler.hpp>

#include <job_launcher/impls/ApiBase.hpp>

#include <test_support/FakeCommunicator.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

// The code of an error response the test communicator recorded.
inline plugins::ErrorCode errorCode(core::json::Object response)
{
   // The response holds the code as a plain integer; the cast lets a test compare it with the
   // enumerators.
   return static_cast<plugins::ErrorCode>(response["errorCode"].getInt());
}

using test::FakeCommunicator;
using test::makeRequest;

class TestOutputStream : public OutputStream
{
public:
   TestOutputStream(const OutputCallback& onOutput, const ErrorCallback& onError)
      : OutputStream(onOutput, onError)
   {}

   // Counts the call even when it fails, then returns whatever the test left in initError. A
   // default Error means success.
   core::Error init() override
   {
      ++inits;
      return initError;
   }
   // A job's end is only counted. No completion follows by itself, so the test calls complete()
   // when it wants one.
   void onJobEnded() override { ++jobEnds; }
   void stop() override { ++stops; }

   void deliver(const std::string& text) { onOutput(2, text); }
   void complete() { onComplete(); }
   void fail() { errorCallback_(); }

   core::Error initError;
   // The counters are atomic so that a test can read them on its own thread while calls arrive on
   // another.
   std::atomic<int> inits{0};
   std::atomic<int> jobEnds{0};
   std::atomic<int> stops{0};
};

class TestResourceStream : public ResourceUtilizationStream
{
public:
   TestResourceStream(uint64_t requestId, boost::asio::io_context& io, const DataCallback& onData)
      : ResourceUtilizationStream(requestId, io, onData)
   {}

   core::Error start() override
   {
      ++starts;
      return startError;
   }
   void stop() override { ++stops; }

   // Builds a one-member object and passes it on with the end mark: sample(40, false) delivers
   // {"cpuPercent":40} as a sample that is not the last.
   void sample(int cpu, bool last)
   {
      core::json::Object data;
      data["cpuPercent"] = cpu;
      onData(data, last);
   }

   core::Error startError;
   std::atomic<int> starts{0};
   std::atomic<int> stops{0};
};

class TestApi : public ApiBase
{
public:
   explicit TestApi(const boost::shared_ptr<FakeCommunicator>& communicator) : ApiBase(communicator)
   {}

   using ApiBase::getUser;
   using ApiBase::jobRepository_;
   using ApiBase::jobStatusNotifier_;
   using ApiBase::validateResourceLimits;

   // Puts the job straight into the repository without going through submitJob, so it does not
   // appear in submitted. The fields are filled in first, so that nobody finds a half-made job
   // there.
   JobPtr addJob(const std::string& id, const std::string& user, const std::string& status)
   {
      JobPtr job = boost::make_shared<Job>();
      job->id = id;
      job->user = user;
      job->name = id;
      job->status = status;
      jobRepository_->addJob(job);
      return job;
   }

   void setStatus(const JobPtr& job, const std::string& status)
   {
      // updateJobStatus takes the lock as an argument, and it stays held until this method
      // returns.
      JobLock lock = job->lock();
      jobStatusNotifier_->updateJobStatus(lock, job, status, "", boost::posix_time::max_date_time);
   }

   // Returns a copy of the list made under the mutex. The pointers still lead to the live streams,
   // but a stream made later is only in a fresh copy.
   std::vector<boost::shared_ptr<TestOutputStream>> outputStreams()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return outputStreams_;
   }

   std::vector<boost::shared_ptr<TestResourceStream>> resourceStreams()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return resourceStreams_;
   }

   std::vector<JobPtr> submitted;
   // Copied into each output stream made from then on, not just one, until the test changes it.
   // Set it before the request that creates the stream.
   core::Error nextOutputInitError;
   core::Error nextResourceStartError;
   // Affects output streams only; createJobResourceUtilizationStream does not look at it.
   bool refuseStreams = false;

protected:
   JobStatusNotifierPtr createJobStatusNotifier() override
   {
      return boost::make_shared<JobStatusNotifier>();
   }
   JobRepositoryPtr createJobRepository() override { return boost::make_shared<JobRepository>(); }

   void submitJob(const boost::shared_ptr<plugins::SubmitJobRequest>& request,
                  const JobPtr& job) override
   {
      // Recorded before the response goes out, so a test that has seen the response finds the job
      // here.
      submitted.push_back(job);
      launcherCommunicator_->sendResponse(
         plugins::JobStateResponse(request->getRequestId(), responseId_++, job->toJson()));
   }

   // Answers "done" whatever operation was asked for and leaves the job as it was; a test that
   // needs a new status calls setStatus.
   void controlJob(const boost::shared_ptr<plugins::JobControlRequest>& request,
                   const JobPtr&) override
   {
      launcherCommunicator_->sendResponse(
         plugins::JobControlResponse(request->getRequestId(), responseId_++, "done", true));
   }

   OutputStreamPtr createJobOutputStream(
      const boost::shared_ptr<plugins::JobOutputRequest>& request, const JobPtr& job) override
   {
      // A refusal sends the error here, returns a null stream and adds nothing to outputStreams_.
      if (refuseStreams)
      {
         sendJobNotRunningError(request->getRequestId());
         return OutputStreamPtr();
      }
      const uint64_t requestId = request->getRequestId();
      const std::string jobId = job->id;
      // shared_from_this() needs the API to be owned by a shared pointer, as the fixture's is.
      auto stream = boost::make_shared<TestOutputStream>(
         core::weakHandler(shared_from_this(), &ApiBase::onOutputData, requestId, jobId),
         core::weakHandler(shared_from_this(), &ApiBase::onOutputError, requestId, jobId));
      // Set before the stream is handed back, because init() reads it.
      stream->initError = nextOutputInitError;
      std::lock_guard<std::mutex> lock(mutex_);
      outputStreams_.push_back(stream);
      return stream;
   }

   ResourceUtilizationStreamPtr createJobResourceUtilizationStream(
      const boost::shared_ptr<plugins::JobResourceUtilizationRequest>& request,
      const JobPtr& job) override
   {
      const uint64_t requestId = request->getRequestId();
      const std::string jobId = job->id;
      auto stream = boost::make_shared<TestResourceStream>(
         requestId, launcherCommunicator_->getIoService(),
         core::weakHandler(shared_from_this(), &ApiBase::onResourceData, requestId, jobId));
      stream->startError = nextResourceStartError;
      std::lock_guard<std::mutex> lock(mutex_);
      resourceStreams_.push_back(stream);
      return stream;
   }

private:
   std::mutex mutex_;
   // Entries are never removed, so a stream and its counters outlive the API's own use of it.
   std::vector<boost::shared_ptr<TestOutputStream>> outputStreams_;
   std::vector<boost::shared_ptr<TestResourceStream>> resourceStreams_;
};

// A started fake communicator with an initialised TestApi over it.
class ApiTestFixture : public ::testing::Test
{
protected:
   ApiTestFixture()
      : communicator_(boost::make_shared<FakeCommunicator>()),
        api_(boost::make_shared<TestApi>(communicator_))
   {
      // The API is initialised before the communicator starts. EXPECT is used because a
      // constructor cannot hold a fatal ASSERT.
      EXPECT_FALSE(api_->init());
      EXPECT_FALSE(communicator_->start());
   }

   ~ApiTestFixture() override
   {
      // Stopped and waited for in the destructor's body, while api_ still exists; the members are
      // destroyed only afterwards.
      communicator_->stop();
      communicator_->wait();
   }

   // Runs the request's handler and returns what it sent meanwhile.
   template<typename Request>
   std::vector<core::json::Object> answer(const std::string& json)
   {
      // Discards what earlier steps left behind, so that the result holds only what was sent from
      // here on.
      communicator_->take();
      communicator_->call(makeRequest<Request>(json));
      return communicator_->take();
   }

   // Must stay declared before api_: members are initialised in this order, and api_ is built from
   // it.
   boost::shared_ptr<FakeCommunicator> communicator_;
   boost::shared_ptr<TestApi> api_;
};

} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
