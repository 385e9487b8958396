/*
 * IFrameworkCommunicator.hpp
 *
 * The transport to the launcher as the job framework sees it: request
 * handlers are registered before the start, responses may be sent from any
 * thread at any time, and a producer of bulk output may ask to wait while
 * the launcher is behind in reading. The interface owns the program's one asynchronous I/O
 * context, on which every other part creates its asynchronous objects.
 *
 * An implementation is always owned through a boost::shared_ptr made for the
 * concrete class; the interface cannot be deleted through.
 */
#ifndef JOB_LAUNCHER_IMPLS_I_FRAMEWORK_COMMUNICATOR_HPP
#define JOB_LAUNCHER_IMPLS_I_FRAMEWORK_COMMUNICATOR_HPP

#include <memory>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/variant.hpp>

#include <shared_core/Error.hpp>

#include <job_launcher/plugins/PluginRequest.hpp>

namespace boost {
namespace asio {
class io_context;
} // namespace asio
} // namespace boost

namespace tavrind {
namespace job_launcher {

namespace plugins {
class PluginResponse;
} // namespace plugins

namespace impls {

// One handler per request type but the heartbeat, in this index order.
typedef boost::variant<
   boost::function<void(boost::shared_ptr<plugins::ClusterInfoRequest>)>,
   boost::function<void(boost::shared_ptr<plugins::SubmitJobRequest>)>,
   boost::function<void(boost::shared_ptr<plugins::JobStateRequest>)>,
   boost::function<void(boost::shared_ptr<plugins::JobStatusRequest>)>,
   boost::function<void(boost::shared_ptr<plugins::JobControlRequest>)>,
   boost::function<void(boost::shared_ptr<plugins::JobOutputRequest>)>,
   boost::function<void(boost::shared_ptr<plugins::JobResourceUtilizationRequest>)>,
   boost::function<void(boost::shared_ptr<plugins::JobNetworkRequest>)>,
   boost::function<void(boost::shared_ptr<plugins::BootstrapRequest>)>>
   RequestHandler;

class IFrameworkCommunicator
{
public:
   // A second handler for a type that already has one is discarded.
   virtual void registerRequestHandler(RequestHandler handler) = 0;

   // Queues the response; dropped silently while not running.
   virtual void sendResponse(const plugins::PluginResponse& response) = 0;

   // Back-pressure for the producers of bulk output (job output streams):
   // true while the responses waiting for standard output stay within the
   // implementation's bound, so that the caller may go on producing. Else
   // false, and onRoom is posted to the I/O context once, when the queue has
   // drained far enough; the caller produces nothing more until then. A
   // handler still waiting when the communicator stops is dropped uncalled.
   // Responses themselves are never held back: sendResponse queues them all.
   virtual bool waitForRoom(const boost::function<void()>& onRoom) = 0;

   // The same check with the producing in one step: when there is room,
   // produce runs at once, on the calling thread, and what it sends is
   // queued before any other producer is let in, so that the queue passes
   // the bound by one piece at most however many threads produce. Else
   // false, produce does not run, and onRoom is posted as for waitForRoom.
   // produce may send responses, but must not produce through this call
   // again.
   virtual bool produceWithinRoom(const boost::function<void()>& produce,
                                  const boost::function<void()>& onRoom)
   {
      if (!waitForRoom(onRoom))
         return false;
      produce();
      return true;
   }

   virtual core::Error start() = 0;
   virtual void stop() = 0;

   // Joins the pool threads; never from a pool thread.
   virtual void wait() = 0;

   boost::asio::io_context& getIoService() { return *ioContext_; }

protected:
   IFrameworkCommunicator();
   ~IFrameworkCommunicator();

private:
   std::unique_ptr<boost::asio::io_context> ioContext_;
};

} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
