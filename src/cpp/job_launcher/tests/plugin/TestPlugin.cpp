/*
 * TestPlugin.cpp
 *
 * A small plugin program for the transport tests and the benchmark: the
 * real communicator and run loop with a stub implementation. Its handlers
 * answer at once: bootstrap with the bootstrap response, a submitted job
 * with a job-state response carrying the job back, a cluster-information
 * request with a burst of responses sent from eight threads, a job-status
 * request after a pause with an error response, a job-output request whose
 * job id is a count with that many output messages of 256 KiB, produced only
 * while the communicator has room for them (as an output stream does). The
 * job-control handler is registered empty; job-network has none.
 *
 * Arguments: --heartbeat=<seconds> (default 0), --threads=<count> (default
 * 4), --fail-init, --init-delay-ms=<ms> (the initialisation logs "Stub
 * initialisation started" and then takes that long), --hold-job-status-ms=<ms>
 * (the job-status handler holds its pool thread until a job is submitted, for
 * at most that long; default 0, no hold), --debug (log at DEBUG instead of
 * INFO). Logs go to standard error, and at the end "Peak queued bytes: <n>",
 * the most the communicator's queue held. A submitted job is answered before it
 * releases a held job-status handler, so a test sees the two answers in that
 * order.
 */
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/StderrLogDestination.hpp>

#include <job_launcher/impls/ApiBase.hpp>
#include <job_launcher/impls/EntryPoint.hpp>
#include <job_launcher/impls/FrameworkCommunicator.hpp>
#include <job_launcher/plugins/PluginRequest.hpp>
#include <job_launcher/plugins/PluginResponse.hpp>

using namespace tavrind;
using namespace tavrind::job_launcher;

namespace {

constexpr int kBurstThreads = 8;
constexpr int kBurstResponsesPerThread = 125;
constexpr size_t kOutputMessageBytes = size_t{256} * 1024;

// The output of a job-output request, one message after another, each sent
// in one step with the communicator's room check; it logs "Output paused
// after <n> messages of request <id>" each time it waits, and the room
// handler carries on from there.
class OutputProducer : public boost::enable_shared_from_this<OutputProducer>
{
public:
   OutputProducer(const boost::shared_ptr<impls::IFrameworkCommunicator>& communicator,
                  uint64_t requestId, uint64_t count)
      : communicator_(communicator), requestId_(requestId), count_(count), next_(0)
   {}

   void produce()
   {
      boost::function<void()> resume = boost::bind(&OutputProducer::produce, shared_from_this());
      for (; next_ < count_; ++next_)
      {
         if (!communicator_->produceWithinRoom([this] { sendNext(); }, resume))
         {
            core::log::logInfoMessage("Output paused after " + std::to_string(next_) +
                                      " messages of request " + std::to_string(requestId_));
            return;
         }
      }
   }

private:
   void sendNext()
   {
      // Each message's text tells its number, so that a reader sees the order.
      core::json::Object output;
      output.insert("output", std::to_string(next_) + ":" + std::string(kOutputMessageBytes, 'o'));
      output.insert("seqId", next_ + 1);
      communicator_->sendResponse(
         plugins::JobOutputResponse(requestId_, next_, output, next_ + 1 == count_));
   }

   const boost::shared_ptr<impls::IFrameworkCommunicator> communicator_;
   const uint64_t requestId_;
   const uint64_t count_;
   uint64_t next_;
};

class StubApi : public impls::ApiBase
{
public:
   StubApi(const boost::shared_ptr<impls::IFrameworkCommunicator>& communicator, bool failInit,
           uint32_t initDelayMs, uint32_t holdJobStatusMs)
      : ApiBase(communicator), failInit_(failInit), initDelayMs_(initDelayMs),
        holdJobStatusMs_(holdJobStatusMs)
   {}

   // The base's registrations are skipped on purpose: the transport cases
   // need a type without a handler and one with an empty handler.
   core::Error init() override
   {
      if (initDelayMs_ > 0)
      {
         core::log::logInfoMessage("Stub initialisation started");
         std::this_thread::sleep_for(std::chrono::milliseconds(initDelayMs_));
      }
      if (failInit_)
         return core::systemError(ECANCELED, "Stub initialisation refused", ERROR_LOCATION);

      using boost::placeholders::_1;
      launcherCommunicator_->registerRequestHandler(
         boost::function<void(boost::shared_ptr<plugins::BootstrapRequest>)>(
            boost::bind(&StubApi::onBootstrap, this, _1)));
      // A second handler for the same type must be ignored.
      launcherCommunicator_->registerRequestHandler(
         boost::function<void(boost::shared_ptr<plugins::BootstrapRequest>)>(
            boost::bind(&StubApi::onSecondBootstrap, this, _1)));
      launcherCommunicator_->registerRequestHandler(
         boost::function<void(boost::shared_ptr<plugins::SubmitJobRequest>)>(
            boost::bind(&StubApi::onSubmitJob, this, _1)));
      launcherCommunicator_->registerRequestHandler(
         boost::function<void(boost::shared_ptr<plugins::ClusterInfoRequest>)>(
            boost::bind(&StubApi::onClusterInfo, this, _1)));
      launcherCommunicator_->registerRequestHandler(
         boost::function<void(boost::shared_ptr<plugins::JobOutputRequest>)>(
            boost::bind(&StubApi::onJobOutput, this, _1)));
      launcherCommunicator_->registerRequestHandler(
         boost::function<void(boost::shared_ptr<plugins::JobControlRequest>)>());
      launcherCommunicator_->registerRequestHandler(
         boost::function<void(boost::shared_ptr<plugins::JobStatusRequest>)>(
            boost::bind(&StubApi::onJobStatus, this, _1)));

      // Not running yet: this one must be dropped.
      launcherCommunicator_->sendResponse(plugins::ErrorResponse(
         999, responseId_++, plugins::ErrorCode::PluginFailure, "sent before start"));
      return core::Success();
   }

protected:
   impls::JobStatusNotifierPtr createJobStatusNotifier() override
   {
      return boost::make_shared<impls::JobStatusNotifier>();
   }

   impls::JobRepositoryPtr createJobRepository() override
   {
      return boost::make_shared<impls::JobRepository>();
   }

private:
   void onBootstrap(boost::shared_ptr<plugins::BootstrapRequest> request)
   {
      launcherCommunicator_->sendResponse(
         plugins::BootstrapResponse(request->getRequestId(), responseId_++));
   }

   void onSecondBootstrap(boost::shared_ptr<plugins::BootstrapRequest> request)
   {
      launcherCommunicator_->sendResponse(
         plugins::ErrorResponse(request->getRequestId(), responseId_++,
                                plugins::ErrorCode::PluginFailure, "second handler"));
   }

   void onSubmitJob(boost::shared_ptr<plugins::SubmitJobRequest> request)
   {
      launcherCommunicator_->sendResponse(plugins::JobStateResponse(
         request->getRequestId(), responseId_++, request->getJobObject()));
      {
         std::lock_guard<std::mutex> lock(holdMutex_);
         jobSubmitted_ = true;
      }
      holdReleased_.notify_all();
   }

   void onJobStatus(boost::shared_ptr<plugins::JobStatusRequest> request)
   {
      {
         std::unique_lock<std::mutex> lock(holdMutex_);
         holdReleased_.wait_for(lock, std::chrono::milliseconds(holdJobStatusMs_),
                                [this]() { return jobSubmitted_; });
      }
      launcherCommunicator_->sendResponse(
         plugins::ErrorResponse(request->getRequestId(), responseId_++,
                                plugins::ErrorCode::PluginFailure, "slow handler"));
   }

   void onJobOutput(boost::shared_ptr<plugins::JobOutputRequest> request)
   {
      boost::make_shared<OutputProducer>(launcherCommunicator_, request->getRequestId(),
                                         std::strtoull(request->getJobId().c_str(), nullptr, 10))
         ->produce();
   }

   // Each thread numbers its own responses: the request id names the
   // thread (the burst's request id times eight, plus the thread's number),
   // the response id counts from 0, so a reader can check that every
   // sender's order survived, across bursts too.
   void onClusterInfo(boost::shared_ptr<plugins::ClusterInfoRequest> request)
   {
      const uint64_t firstSender = request->getRequestId() * kBurstThreads;
      std::vector<std::thread> threads;
      for (int t = 0; t < kBurstThreads; ++t)
      {
         threads.emplace_back([this, t, firstSender]() {
            for (int i = 0; i < kBurstResponsesPerThread; ++i)
               launcherCommunicator_->sendResponse(plugins::JobControlResponse(
                  firstSender + t, i, std::string(100 + 37 * t, 'a' + t), i % 2 == 0));
         });
      }
      for (std::thread& thread : threads)
         thread.join();
   }

   const bool failInit_;
   const uint32_t initDelayMs_;
   const uint32_t holdJobStatusMs_;

   // A held job-status handler waits on holdReleased_ until jobSubmitted_,
   // which holdMutex_ guards.
   std::mutex holdMutex_;
   std::condition_variable holdReleased_;
   bool jobSubmitted_ = false;
};

bool readNumber(const char* argument, const char* prefix, uint32_t* value)
{
   size_t length = std::strlen(prefix);
   if (std::strncmp(argument, prefix, length) != 0)
      return false;
   *value = static_cast<uint32_t>(std::strtoul(argument + length, nullptr, 10));
   return true;
}

} // anonymous namespace

int main(int argc, char** argv)
{
   uint32_t heartbeatSeconds = 0;
   uint32_t threads = 4;
   uint32_t initDelayMs = 0;
   uint32_t holdJobStatusMs = 0;
   bool failInit = false;
   core::log::LogLevel level = core::log::LogLevel::INFO;
   for (int i = 1; i < argc; ++i)
   {
      if (readNumber(argv[i], "--heartbeat=", &heartbeatSeconds) ||
          readNumber(argv[i], "--threads=", &threads) ||
          readNumber(argv[i], "--init-delay-ms=", &initDelayMs) ||
          readNumber(argv[i], "--hold-job-status-ms=", &holdJobStatusMs))
         continue;
      if (std::strcmp(argv[i], "--fail-init") == 0)
         failInit = true;
      else if (std::strcmp(argv[i], "--debug") == 0)
         level = core::log::LogLevel::DEBUG;
   }

   core::log::setProgramId("test-plugin");
   core::log::addLogDestination(std::make_shared<core::log::StderrLogDestination>(level));

   boost::shared_ptr<impls::FrameworkCommunicator> communicator =
      boost::make_shared<impls::FrameworkCommunicator>(heartbeatSeconds, threads,
                                                       &impls::entry_point::onFrameworkError);
   boost::shared_ptr<StubApi> api =
      boost::make_shared<StubApi>(communicator, failInit, initDelayMs, holdJobStatusMs);
   const int code = impls::entry_point::run(api, communicator);
   // What the transport tests hold the back-pressure to.
   core::log::logInfoMessage("Peak queued bytes: " +
                             std::to_string(communicator->peakQueuedBytes()));
   return code;
}
