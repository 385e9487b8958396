/*
 * OutputStream.hpp
 *
 * The abstract bases of a job's output stream and resource-utilisation
 * stream. The bases number the data and hand it to the callbacks that lead
 * to the API base; a back end derives from them and supplies the data.
 *
 * OutputStream serves one output request: one sequence counter per stream
 * (atomic, so delivering threads get distinct numbers) and a callback run on
 * the delivering thread with no lock held. mutex_ guards only stopped_;
 * stop() runs under it. A back end that reads its output as fast as it can
 * delivers each piece through produceWithinRoom, which queues it in one step
 * with the room check or declines it, and pauses until the room callback
 * runs: the launcher's pace then sets the stream's.
 *
 * ResourceUtilizationStream is shared by every request for the same job:
 * requests join and leave from any thread. mutex_ guards the request table
 * and the stopped_ and ended_ flags; stop() runs under it. The data callback
 * is posted to the I/O context and runs later on a pool thread, never under
 * mutex_. A back end asks waitForRoom before each sample it takes, so that
 * a launcher that does not read is not sent samples it cannot take.
 *
 * Both are held through boost::shared_ptr by the API base.
 */
#ifndef JOB_LAUNCHER_IMPLS_OUTPUT_STREAM_HPP
#define JOB_LAUNCHER_IMPLS_OUTPUT_STREAM_HPP

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <job_launcher/plugins/PluginResponse.hpp>

namespace boost {
namespace asio {
class io_context;
} // namespace asio
} // namespace boost

namespace tavrind {
namespace job_launcher {
namespace impls {

class OutputStream : boost::noncopyable
{
public:
   // The output object and whether it is the last one.
   typedef boost::function<void(core::json::Object&, bool)> OutputCallback;
   typedef boost::function<void()> ErrorCallback;
   // Runs the producer (the first function) and answers true when there is
   // room for its output, queueing what it delivers in the same step;
   // otherwise false, the producer does not run, and the handler (the
   // second) runs once there is room
   // (IFrameworkCommunicator::produceWithinRoom).
   typedef boost::function<bool(const boost::function<void()>&, const boost::function<void()>&)>
      RoomCallback;

   virtual ~OutputStream();

   // Starts delivering the job's output; nothing may be delivered from
   // inside this call.
   virtual core::Error init() = 0;

   // The job ended while the stream was open; the API base has let go of it.
   virtual void onJobEnded() = 0;

   // Stops delivering; called once, under mutex_, from removeRequestId. It
   // may call onOutput and onComplete but not removeRequestId.
   virtual void stop() = 0;

   // Stops the stream unless it is stopped already; always true (the stream
   // serves one request). Exceptions are logged.
   bool removeRequestId(uint64_t requestId);

protected:
   // The derived class calls errorCallback when no output could be obtained
   // at all. Without a room callback there is always room.
   OutputStream(const OutputCallback& onOutput, const ErrorCallback& onError,
                const RoomCallback& waitForRoom = RoomCallback());

   // type 0 stdout, 1 stderr, 2 both mixed; any other type names none.
   void onOutput(int outputType, const std::string& output);
   void onComplete();

   uint64_t getNextSeqId();

   // Runs produce, which delivers output, when there is room for it, and
   // answers true; else false, produce does not run, and onRoom runs later,
   // on a pool thread, once there is room. produce must take no lock that
   // is held while output is delivered or responses are sent.
   bool produceWithinRoom(const boost::function<void()>& produce,
                          const boost::function<void()>& onRoom);

   const OutputCallback outputCallback_;
   const ErrorCallback errorCallback_;
   const RoomCallback roomCallback_;

private:
   std::atomic<uint64_t> nextSeqId_;
   boost::mutex mutex_;
   bool stopped_;
};

class ResourceUtilizationStream : boost::noncopyable
{
public:
   // The subscribers' sequences, the sample and whether it is the last one.
   typedef boost::function<void(const std::vector<plugins::StreamSequence>&, core::json::Object&,
                                bool)>
      DataCallback;
   // True when a sample may be taken now; otherwise false, and the handler
   // runs once there is room (IFrameworkCommunicator::waitForRoom).
   typedef boost::function<bool(const boost::function<void()>&)> RoomCheck;

   virtual ~ResourceUtilizationStream();

   virtual core::Error start() = 0;

   // Stops sampling; called once, under mutex_, when the last request
   // leaves. It must not call onData, addRequestId or removeRequestId.
   virtual void stop() = 0;

   // A request already subscribed is left as it is. False, and the request
   // not added, once the last sample has been numbered: the stream would
   // never send it anything.
   bool addRequestId(uint64_t requestId);

   // True when no request is left, the stream then being stopped.
   bool removeRequestId(uint64_t requestId);

   // The request the stream was created for; its data callback names it.
   uint64_t getFirstRequestId() const { return firstRequestId_; }

protected:
   // Without a room check there is always room.
   ResourceUtilizationStream(uint64_t firstRequestId, boost::asio::io_context& ioContext,
                             const DataCallback& onData,
                             const RoomCheck& waitForRoom = RoomCheck());

   // True when the next sample may be taken now; else false, and onRoom
   // runs later, on a pool thread, once it may.
   bool waitForRoom(const boost::function<void()>& onRoom);

   // Numbers the sample for every subscribed request and posts the callback
   // with a copy of it.
   void onData(const core::json::Object& sample, bool last);

private:
   // The caller holds mutex_.
   std::vector<plugins::StreamSequence> getSequences() const;

   const uint64_t firstRequestId_;
   boost::asio::io_context& ioContext_;
   const DataCallback dataCallback_;
   const RoomCheck roomCheck_;
   std::map<uint64_t, plugins::StreamSequence> requests_;
   boost::mutex mutex_;
   bool stopped_;
   // Set once the last sample has been numbered.
   bool ended_;
};

typedef boost::shared_ptr<OutputStream> OutputStreamPtr;
typedef boost::shared_ptr<ResourceUtilizationStream> ResourceUtilizationStreamPtr;

} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
