#include <job_launcher/impls/FrameworkCommunicator.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/assert.hpp>
#include <boost/bind/bind.hpp>
#include <boost/thread/thread.hpp>

#include <shared_core/ErrorCategories.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/WeakHandler.hpp>
#include <shared_core/json/Json.hpp>

#include <core/StringUtils.hpp>

#include <job_launcher/Util.hpp>
#include <job_launcher/plugins/PluginHeartbeatTimer.hpp>
#include <job_launcher/plugins/PluginResponse.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

namespace {

// The class names of the handler alternatives, in the variant's index order.
const char* const kHandlerClassNames[] = {"ClusterInfoRequest",
                                          "SubmitJobRequest",
                                          "JobStateRequest",
                                          "JobStatusRequest",
                                          "JobControlRequest",
                                          "JobOutputRequest",
                                          "JobResourceUtilizationRequest",
                                          "JobNetworkRequest",
                                          "BootstrapRequest"};

constexpr uint32_t kMaxMissedHeartbeats = 3;

// The least capacity wanted of a pipe on standard output: a whole frame of
// output text, and the most an unprivileged process may set by default.
constexpr int kStdoutPipeBytes = 1 << 20;

// The message type under which a handler alternative is registered.
class HandlerTypeVisitor : public boost::static_visitor<int>
{
public:
   template<typename Request>
   int operator()(const boost::function<void(boost::shared_ptr<Request>)>&) const
   {
      return Request::kType;
   }
};

// Runs the section with the mutex held; whatever it throws (the lock failing
// included) is logged from the location and returned as an error, and the
// caller goes on after the section.
template<typename Section>
core::Error runGuarded(boost::mutex& mutex, const core::ErrorLocation& location, Section section)
{
   try
   {
      boost::unique_lock<boost::mutex> lock(mutex);
      section(lock);
      return core::Success();
   }
   catch (const boost::thread_resource_error& exception)
   {
      core::Error error(boost::thread_error::ec_from_exception(exception), location);
      core::log::logError(error, location);
      return error;
   }
   catch (const std::exception& exception)
   {
      std::string message = std::string("Unexpected exception: ") + exception.what();
      core::log::logErrorMessage(message, location);
      return core::unknownError(message, location);
   }
   catch (...)
   {
      core::log::logErrorMessage("Unknown exception", location);
      return core::unknownError("Unknown exception", location);
   }
}

// A completion that carries on the chain of the handler that armed it. When
// the operation completes at once, the I/O context runs it on the same thread
// after that handler returns instead of waking another thread for it.
template<typename Handler>
class Continuation
{
public:
   explicit Continuation(Handler handler) : handler_(std::move(handler)) {}

   template<typename... Args>
   void operator()(Args&&... args)
   {
      handler_(std::forward<Args>(args)...);
   }

   friend bool asio_handler_is_continuation(Continuation*) { return true; }

private:
   Handler handler_;
};

// Arms the operation with the handler, as a continuation when `continued`.
template<typename Start, typename Handler>
void arm(Start start, Handler handler, bool continued)
{
   if (continued)
      start(Continuation<Handler>(std::move(handler)));
   else
      start(std::move(handler));
}

} // anonymous namespace

class FrameworkCommunicator::Channel
{
public:
   explicit Channel(boost::asio::io_context& ioContext)
      : stdinDescriptor(ioContext, STDIN_FILENO), stdoutDescriptor(ioContext, STDOUT_FILENO),
        directWrites(false)
   {}

   // A direct write must never block under the communicator's mutex: only a
   // descriptor in non-blocking mode is written to directly. Set at the
   // start, when the asynchronous writes would make it non-blocking anyway.
   void allowDirectWrites()
   {
      boost::system::error_code error;
      stdoutDescriptor.non_blocking(true, error);
      directWrites = !error;
   }

   // A frame of job output may be a MiB, which the default pipe of 64 KiB
   // would take in many writes, each after the launcher has read the last.
   // A smaller pipe on standard output is raised to kStdoutPipeBytes; a
   // larger one, which the launcher chose, is left as it is, and so is one
   // whose size cannot be read. A refusal (the system's limit, an older
   // kernel) leaves the pipe as it is too.
   static void enlargeStdoutPipe()
   {
      struct stat status = {};
      if (::fstat(STDOUT_FILENO, &status) != 0 || !S_ISFIFO(status.st_mode))
         return;
      const int size = ::fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
      if (size >= 0 && size < kStdoutPipeBytes)
         static_cast<void>(::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kStdoutPipeBytes));
   }

   boost::asio::posix::stream_descriptor stdinDescriptor;
   boost::asio::posix::stream_descriptor stdoutDescriptor;
   bool directWrites;
};

class FrameworkCommunicator::RequestHandlerCallbackVisitor : public boost::static_visitor<void>
{
public:
   explicit RequestHandlerCallbackVisitor(const boost::shared_ptr<plugins::PluginRequest>& request)
      : request_(request)
   {}

   template<typename Request>
   void operator()(const boost::function<void(boost::shared_ptr<Request>)>& handler) const
   {
      if (handler.empty())
      {
         int index = RequestHandler(handler).which();
         logEmptyRequestHandler(kHandlerClassNames[index]);
         return;
      }
      handler(boost::static_pointer_cast<Request>(request_));
   }

private:
   boost::shared_ptr<plugins::PluginRequest> request_;
};

FrameworkCommunicator::FrameworkCommunicator(uint32_t heartbeatIntervalSeconds,
                                             uint32_t threadPoolSize, const ErrorHandler& onError)
   : heartbeatIntervalSeconds_(heartbeatIntervalSeconds), threadPoolSize_(threadPoolSize),
     onError_(onError), channel_(new Channel(getIoService())), peakQueuedBytes_(0),
     producing_(false), heartbeatEnd_(0), running_(false)
{}

FrameworkCommunicator::~FrameworkCommunicator() = default;

void FrameworkCommunicator::registerRequestHandler(RequestHandler handler)
{
   boost::unique_lock<boost::mutex> lock(mutex_);
   BOOST_ASSERT(!running_);

   // Pool threads read the map without a lock: it never changes once they
   // exist.
   if (running_ || !threads_.empty())
      return;

   int type = boost::apply_visitor(HandlerTypeVisitor(), handler);
   requestHandlerMap_.insert(std::make_pair(type, handler));
}

void FrameworkCommunicator::logEmptyRequestHandler(const std::string& requestClassName)
{
   util::debugLog([&requestClassName]() {
      return "Received request of type " + requestClassName + " with empty registered handler";
   });
}

// ---------------------------------------------------------------- start and stop

core::Error FrameworkCommunicator::start()
{
   core::Error error =
      runGuarded(mutex_, ERROR_LOCATION, [this](boost::unique_lock<boost::mutex>&) {
         startThreads();
         readStdin(false);
         startHeartbeatTimer();
         channel_->allowDirectWrites();
         Channel::enlargeStdoutPipe();
         running_ = true;
      });
   if (!error)
      return error;

   // Nothing may run on a half-started communicator: the threads made so far
   // are stopped and joined before the error is returned.
   getIoService().stop();
   wait();
   return error;
}

void FrameworkCommunicator::startThreads()
{
   for (uint32_t i = 0; i < threadPoolSize_; ++i)
   {
      boost::shared_ptr<boost::thread> thread(
         new boost::thread(boost::bind(&FrameworkCommunicator::runThread, shared_from_this())));
      threads_.push_back(thread);
   }
}

void FrameworkCommunicator::runThread()
{
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(getIoService());

   // A handler that throws must not end the pool thread, and with it the
   // process; the thread logs it and goes on running the I/O context.
   for (;;)
   {
      try
      {
         getIoService().run();
         return;
      }
      catch (const std::exception& exception)
      {
         core::log::logErrorMessage(std::string("Unexpected exception: ") + exception.what(),
                                    ERROR_LOCATION);
      }
      catch (...)
      {
         core::log::logErrorMessage("Unknown exception", ERROR_LOCATION);
      }
   }
}

void FrameworkCommunicator::startHeartbeatTimer()
{
   heartbeatTimer_.reset(new plugins::PluginHeartbeatTimer(
      getIoService(), heartbeatIntervalSeconds_,
      core::weakHandler(shared_from_this(), &FrameworkCommunicator::sendHeartbeat),
      plugins::MissedHeartbeatSettings{true, kMaxMissedHeartbeats}, boost::function<void()>()));
   heartbeatTimer_->start();
}

void FrameworkCommunicator::stop()
{
   // The guard has logged a failure already, and a stop has no caller to
   // report to: the entry point and the fatal path both go on to end.
   static_cast<void>(runGuarded(mutex_, ERROR_LOCATION, [this](boost::unique_lock<boost::mutex>&) {
      if (!running_)
         return;

      core::log::logInfoMessage("Stopping FrameworkCommunicator");
      heartbeatTimer_->stop();

      boost::system::error_code ignored;
      channel_->stdinDescriptor.close(ignored);
      channel_->stdoutDescriptor.close(ignored);

      getIoService().stop();
      running_ = false;
      roomWaiters_.clear();
      producerDone_.notify_all();
   }));
}

void FrameworkCommunicator::wait()
{
   // A thread already joined (after a failed start) is skipped.
   for (const boost::shared_ptr<boost::thread>& thread : threads_)
   {
      if (thread->joinable())
         thread->join();
   }
}

void FrameworkCommunicator::onFatalError(const core::Error& error)
{
   stop();
   if (onError_)
      onError_(error);
}

// ---------------------------------------------------------------- reading

void FrameworkCommunicator::readStdin(bool continued)
{
   arm(
      [this](auto handler) {
         channel_->stdinDescriptor.async_read_some(
            boost::asio::buffer(readBuffer_, sizeof(readBuffer_)), std::move(handler));
      },
      core::weakHandler(shared_from_this(), &FrameworkCommunicator::onStdin), continued);
}

void FrameworkCommunicator::onStdin(const boost::system::error_code& error, size_t bytesTransferred)
{
   if (error == boost::asio::error::operation_aborted)
      return;

   if (error)
   {
      onFatalError(core::systemError(error.value(), "Could not read from stdin", ERROR_LOCATION));
      return;
   }

   // The next read is armed in the same section as the framing: stop()
   // closes standard input under the same lock, so a read is never started
   // on a closed (or reused) descriptor. The buffer is free again once the
   // framing has copied the messages out. A block that completed no message
   // (a part of a long frame) leaves this thread free, so the next one is
   // read here too; otherwise another thread may take it while this one
   // handles a message.
   std::vector<std::string> messages;
   core::Error frameError;
   core::Error guardError =
      runGuarded(mutex_, ERROR_LOCATION, [&](boost::unique_lock<boost::mutex>&) {
         frameError = messageHandler_.handleBytes(readBuffer_, bytesTransferred, &messages);
         if (!frameError && running_)
            readStdin(messages.empty());
      });

   // A block that the framing never saw is lost, and every frame after it
   // would be cut at the wrong place: the channel cannot go on.
   if (guardError)
   {
      onFatalError(guardError);
      return;
   }

   // An oversized frame ends the channel; none of this block's messages runs.
   if (frameError)
   {
      onFatalError(frameError);
      return;
   }

   if (messages.empty())
      return;

   // Every message is a task of its own, so the messages of a block are
   // handled at the same time on different threads. The last one runs on
   // this thread rather than waking another for it: the next read is armed
   // already, so a slow handler holds up no reading.
   for (size_t i = 0; i + 1 < messages.size(); ++i)
   {
      boost::asio::post(getIoService(),
                        core::weakHandler(shared_from_this(), &FrameworkCommunicator::onMessage,
                                          std::move(messages[i])));
   }
   onMessage(messages.back());
}

void FrameworkCommunicator::onMessage(const std::string& message)
{
   boost::shared_ptr<plugins::PluginRequest> request;
   core::Error error = parseMessage(message, &request);
   if (error)
   {
      onFatalError(error);
      return;
   }
   notifyRequestReceived(request);
}

core::Error FrameworkCommunicator::parseMessage(const std::string& message,
                                                boost::shared_ptr<plugins::PluginRequest>* request)
{
   core::json::Value value;
   if (value.parse(message) || !value.isObject())
      return core::systemError(EPROTO,
                               "Received malformed framework message: " +
                                  core::string_utils::quoteUntrustedText(message),
                               ERROR_LOCATION);

   boost::shared_ptr<plugins::PluginRequest> parsed =
      plugins::PluginRequest::fromJson(value.getObject());
   if (!parsed)
      return core::systemError(EPROTO,
                               "Could not deserialize framework message: " +
                                  core::string_utils::quoteUntrustedText(message),
                               ERROR_LOCATION);

   if (!parsed->isValid())
      return core::systemError(EPROTO,
                               "Received invalid framework message: " +
                                  core::string_utils::quoteUntrustedText(message),
                               ERROR_LOCATION);

   *request = parsed;
   return core::Success();
}

void FrameworkCommunicator::notifyRequestReceived(
   const boost::shared_ptr<plugins::PluginRequest>& request)
{
   int type = request->messageType();
   if (type == plugins::HeartbeatRequest::kType)
      return;

   std::map<int, RequestHandler>::const_iterator it = requestHandlerMap_.find(type);
   if (it == requestHandlerMap_.end())
   {
      util::debugLog([type]() {
         return "Received request for type " + core::safe_convert::numberToString(type, true) +
                " with no registered handler";
      });
      sendResponse(plugins::ErrorResponse(request->getRequestId(), 0,
                                          plugins::ErrorCode::RequestNotSupported,
                                          "Request not supported"));
      return;
   }

   boost::apply_visitor(RequestHandlerCallbackVisitor(request), it->second);
}

// ---------------------------------------------------------------- writing

void FrameworkCommunicator::sendResponse(const plugins::PluginResponse& response)
{
   // A response may be a whole piece of job output: its debug line is made
   // only when a destination takes it, and the frame is written without a
   // text of its own in between.
   if (core::log::isDebugLogEnabled())
      util::debugLog([&response]() { return "Queueing response: " + response.toJson().write(); });
   std::string frame = plugins::PluginMessageHandler::formatJsonMessage(response.toJson());

   boost::unique_lock<boost::mutex> lock(mutex_);
   queueFrame(lock, std::move(frame));
}

void FrameworkCommunicator::queueFrame(boost::unique_lock<boost::mutex>& lock, std::string frame)
{
   BOOST_ASSERT(lock.owns_lock());
   if (!running_)
      return;

   // A write is outstanding while the queue holds anything; a frame queued
   // meanwhile goes out with the next gathered write.
   const bool wasEmpty = responseQueue_.push(std::move(frame));
   peakQueuedBytes_ = std::max(peakQueuedBytes_, responseQueue_.bytes());
   if (wasEmpty)
      writeDirectly(lock);
}

void FrameworkCommunicator::writeDirectly(boost::unique_lock<boost::mutex>& lock)
{
   BOOST_ASSERT(lock.owns_lock());

   // With no write in flight the frame goes straight out when the pipe has
   // room, so that no completion has to wake another thread for it. What
   // does not fit, and any error, is left to the asynchronous write, whose
   // completion reports a failure on a pool thread.
   if (running_ && channel_->directWrites)
   {
      boost::system::error_code error;
      size_t written = channel_->stdoutDescriptor.write_some(responseQueue_.gather(), error);
      if (!error)
         onWritten(written);
   }
   writeNext(lock, false);
}

void FrameworkCommunicator::writeNext(boost::unique_lock<boost::mutex>& lock, bool continued)
{
   BOOST_ASSERT(lock.owns_lock());
   if (!running_ || responseQueue_.empty())
      return;

   // Everything queued so far goes out in one write, continued from here
   // under the lock rather than by a composed write that would go on writing
   // from its own completions: stop() closes standard output under the same
   // lock. The frames stay queued, and so alive, until they are written.
   // A write continued from the last one's completion stays on its thread; a
   // first write may come from a handler with more work to do, so its
   // completion goes to whichever thread is free.
   arm(
      [this](auto handler) {
         channel_->stdoutDescriptor.async_write_some(responseQueue_.gather(), std::move(handler));
      },
      core::weakHandler(shared_from_this(), &FrameworkCommunicator::onWrite), continued);
}

void FrameworkCommunicator::onWrite(const boost::system::error_code& error, size_t bytesTransferred)
{
   if (error == boost::asio::error::operation_aborted)
      return;

   if (error)
   {
      onFatalError(core::systemError(error.value(), "Could not write to stdout", ERROR_LOCATION));
      return;
   }

   boost::unique_lock<boost::mutex> lock(mutex_);
   onWritten(bytesTransferred);
   writeNext(lock, true);
}

void FrameworkCommunicator::onWritten(size_t bytes)
{
   if (responseQueue_.consume(bytes) > 0)
      heartbeatTimer_->resetHeartbeatTimer();
   if (roomWaiters_.empty() || responseQueue_.bytes() > kResumeQueuedOutputBytes)
      return;
   // Posted, not called: a stream resumes its reading under locks of its
   // own, which are never taken under this one.
   for (boost::function<void()>& waiter : roomWaiters_)
      boost::asio::post(getIoService(), std::move(waiter));
   roomWaiters_.clear();
}

bool FrameworkCommunicator::waitForRoom(const boost::function<void()>& onRoom)
{
   boost::unique_lock<boost::mutex> lock(mutex_);
   // While streams wait, the queue has not yet drained to the resume mark
   // since it passed the bound: a newcomer waits with them. Once stopped
   // nothing is written any more, and nothing is held back.
   if (!running_ || (roomWaiters_.empty() && responseQueue_.bytes() <= kMaxQueuedOutputBytes))
      return true;
   roomWaiters_.push_back(onRoom);
   return false;
}

bool FrameworkCommunicator::produceWithinRoom(const boost::function<void()>& produce,
                                              const boost::function<void()>& onRoom)
{
   boost::unique_lock<boost::mutex> lock(mutex_);
   // The room is held for one producer from its check until what it sent is
   // queued: the next check waits for that (the splitting and framing of
   // one piece, no I/O), so that no two pieces pass the bound together. The
   // writes and other responses go on meanwhile.
   while (producing_ && running_)
      producerDone_.wait(lock);
   // Once stopped, what a producer would send is dropped: it need not run.
   if (!running_)
      return true;
   if (!roomWaiters_.empty() || responseQueue_.bytes() > kMaxQueuedOutputBytes)
   {
      roomWaiters_.push_back(onRoom);
      return false;
   }
   producing_ = true;
   lock.unlock();
   try
   {
      produce();
   }
   catch (...)
   {
      finishProducing();
      throw;
   }
   finishProducing();
   return true;
}

void FrameworkCommunicator::finishProducing()
{
   boost::unique_lock<boost::mutex> lock(mutex_);
   producing_ = false;
   producerDone_.notify_all();
}

size_t FrameworkCommunicator::peakQueuedBytes()
{
   boost::unique_lock<boost::mutex> lock(mutex_);
   return peakQueuedBytes_;
}

// ---------------------------------------------------------------- heartbeats

void FrameworkCommunicator::sendHeartbeat()
{
   const plugins::HeartbeatResponse heartbeat;
   std::string frame = plugins::PluginMessageHandler::formatJsonMessage(heartbeat.toJson());
   boost::unique_lock<boost::mutex> lock(mutex_);
   // A launcher that does not read would otherwise find one heartbeat for
   // every interval of its stall behind the output: the one that waits says
   // as much as all of them.
   if (responseQueue_.totalWritten() < heartbeatEnd_)
   {
      util::debugLog(
         [] { return std::string("Heartbeat not queued: the last one is not written yet"); });
      return;
   }
   if (core::log::isDebugLogEnabled())
      util::debugLog([&heartbeat]() { return "Queueing response: " + heartbeat.toJson().write(); });
   queueFrame(lock, std::move(frame));
   heartbeatEnd_ = responseQueue_.totalQueued();
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
