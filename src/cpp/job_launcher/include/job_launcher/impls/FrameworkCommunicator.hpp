/*
 * FrameworkCommunicator.hpp
 *
 * The plugin's end of the launcher channel and the owner of the thread pool.
 * It reads standard input in blocks, cuts it into messages, parses each into
 * a request and runs the handler registered for its type on a pool thread;
 * it frames every response and writes them to standard output in the order
 * in which they were sent, with one write in flight at a time that takes
 * every frame queued when it starts; it sends a heartbeat after a whole
 * interval without output, and none while the last one still waits to be
 * written; on a channel failure it stops itself and passes the error to the
 * fatal-error callback. While more than kMaxQueuedOutputBytes wait for
 * standard output, waitForRoom and produceWithinRoom hold the producers of
 * bulk output back, and let them go on once a write has brought the queue
 * down to kResumeQueuedOutputBytes: a launcher that stops reading then costs
 * a bounded amount of memory however much output its jobs write.
 * produceWithinRoom holds the room it found for its producer until what
 * the producer sent is queued, and another producer's check waits for that,
 * so that the check and the queueing are one step for every producer: the
 * queue passes the bound by one piece of output at most.
 *
 * Threads: the constructor, registerRequestHandler, start and wait belong to
 * the main thread; sendResponse and stop may be called from any thread. Must
 * be owned by a boost::shared_ptr before start: the pool threads hold strong
 * pointers, every completion a weak one. Messages are dispatched without a
 * strand, so handlers run concurrently and guard their own state.
 *
 * mutex_ guards the framing state, the response queue with its peak and the
 * end of the last heartbeat, the waiting room handlers, producing_ (one
 * producer holds the room; producerDone_ wakes the next), running_ and the
 * heartbeat timer, and every operation on the two descriptors: a read or a
 * write is armed only under it and only while running, and stop() closes
 * the descriptors under it, so no read or write ever meets a closed one.
 */
#ifndef JOB_LAUNCHER_IMPLS_FRAMEWORK_COMMUNICATOR_HPP
#define JOB_LAUNCHER_IMPLS_FRAMEWORK_COMMUNICATOR_HPP

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <job_launcher/impls/IFrameworkCommunicator.hpp>
#include <job_launcher/impls/ResponseQueue.hpp>
#include <job_launcher/plugins/PluginMessageHandler.hpp>

namespace boost {
class thread;
namespace system {
class error_code;
} // namespace system
} // namespace boost

namespace tavrind {
namespace job_launcher {

namespace plugins {
class PluginHeartbeatTimer;
} // namespace plugins

namespace impls {

class FrameworkCommunicator : public boost::enable_shared_from_this<FrameworkCommunicator>,
                              public IFrameworkCommunicator,
                              boost::noncopyable
{
public:
   typedef boost::function<void(const core::Error&)> ErrorHandler;

   // Above this many queued bytes the output streams wait; below the second
   // they go on. The gap keeps a stream from being woken for every write,
   // and the bound leaves room for a few whole frames of output (1 MiB of
   // text each) behind the one being written.
   static constexpr size_t kMaxQueuedOutputBytes = size_t{4} * 1024 * 1024;
   static constexpr size_t kResumeQueuedOutputBytes = size_t{2} * 1024 * 1024;

   // A heartbeat interval of 0 turns heartbeats off.
   FrameworkCommunicator(uint32_t heartbeatIntervalSeconds, uint32_t threadPoolSize,
                         const ErrorHandler& onError);

   void registerRequestHandler(RequestHandler handler) override;
   void sendResponse(const plugins::PluginResponse& response) override;
   bool waitForRoom(const boost::function<void()>& onRoom) override;
   bool produceWithinRoom(const boost::function<void()>& produce,
                          const boost::function<void()>& onRoom) override;

   // The most bytes the queue has held at once, for tests and benchmarks.
   size_t peakQueuedBytes();

   // Starts the pool, the first read and the heartbeat. When a step fails,
   // what was started is stopped and joined and the error is returned.
   core::Error start() override;

   // Stops the heartbeat, closes standard input and output and stops the
   // I/O context; a second call does nothing.
   void stop() override;

   void wait() override;

   virtual ~FrameworkCommunicator();

private:
   class Channel;
   class RequestHandlerCallbackVisitor;

   static void logEmptyRequestHandler(const std::string& requestClassName);

   // `continued`: armed from the completion of the last one, whose thread
   // is free to go on with it.
   void readStdin(bool continued);
   void onStdin(const boost::system::error_code& error, size_t bytesTransferred);
   void onMessage(const std::string& message);
   core::Error parseMessage(const std::string& message,
                            boost::shared_ptr<plugins::PluginRequest>* request);
   void notifyRequestReceived(const boost::shared_ptr<plugins::PluginRequest>& request);

   // The first write after the queue was empty: as much as the pipe takes
   // at once, the rest by writeNext.
   void writeDirectly(boost::unique_lock<boost::mutex>& lock);
   // Queues a framed response and starts its write when none is under way.
   void queueFrame(boost::unique_lock<boost::mutex>& lock, std::string frame);
   // Lets the next producer's check in.
   void finishProducing();
   void writeNext(boost::unique_lock<boost::mutex>& lock, bool continued);
   void onWrite(const boost::system::error_code& error, size_t bytesTransferred);
   // Takes written bytes off the queue; lets the waiting streams go on once
   // it has drained far enough. The caller holds mutex_.
   void onWritten(size_t bytes);

   void startThreads();
   void runThread();
   void startHeartbeatTimer();
   void sendHeartbeat();

   void onFatalError(const core::Error& error);

   const uint32_t heartbeatIntervalSeconds_;
   const uint32_t threadPoolSize_;
   const ErrorHandler onError_;
   std::vector<boost::shared_ptr<boost::thread>> threads_;
   plugins::PluginMessageHandler messageHandler_;
   std::unique_ptr<Channel> channel_;
   char readBuffer_[1024];
   ResponseQueue responseQueue_;
   std::vector<boost::function<void()>> roomWaiters_;
   size_t peakQueuedBytes_;
   bool producing_;
   boost::condition_variable producerDone_;
   // Where the last heartbeat queued ends, counted in the queue's total.
   uint64_t heartbeatEnd_;
   bool running_;
   boost::mutex mutex_;
   boost::shared_ptr<plugins::PluginHeartbeatTimer> heartbeatTimer_;
   std::map<int, RequestHandler> requestHandlerMap_;
};

} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
