/*
 * Numbers a job's output and resource samples and hands them to callbacks. OutputStream uses one
 * counter for the whole stream, while ResourceUtilizationStream shares one source among several
 * requests, each with its own sequence in a map guarded by the mutex. Both call stop() with their
 * mutex held and set stopped_ only after it returns, so a completed stop is not repeated.
 */
#include <job_launcher/impls/OutputStream.hpp>

#include <exception>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_guard.hpp>

#include <shared_core/ErrorCategories.hpp>
#include <shared_core/Logger.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

typedef boost::lock_guard<boost::mutex> StreamLock;

OutputStream::OutputStream(const OutputCallback& onOutputData, const ErrorCallback& onError,
                           const RoomCallback& waitForRoom)
   : outputCallback_(onOutputData), errorCallback_(onError), roomCallback_(waitForRoom),
     nextSeqId_(1), stopped_(false)
{}

OutputStream::~OutputStream() = default;

// The id is ignored because the stream has a single counter and no request map, so any removal
// stops it. An exception from stop() is logged and the result is still true; stopped_ then stays
// false, so a later call tries again.
bool OutputStream::removeRequestId(uint64_t)
{
   try
   {
      StreamLock lock(mutex_);
      if (!stopped_)
      {
         stop();
         stopped_ = true;
      }
   }
   catch (...)
   {
      core::logCurrentException(ERROR_LOCATION);
   }
   return true;
}

void OutputStream::onOutput(int outputType, const std::string& output)
{
   core::json::Object object;
   switch (outputType)
   {
      case 0:
         object.insert("outputType", "stdout");
         break;
      case 1:
         object.insert("outputType", "stderr");
         break;
      case 2:
         object.insert("outputType", "mixed");
         break;
      // An unknown type still sends its text and uses up a sequence number, but without an
      // "outputType" field.
      default:
         break;
   }
   // Assigned rather than inserted: one copy of the text, not two.
   object["output"] = output;
   object.insert("seqId", getNextSeqId());
   outputCallback_(object, false);
}

void OutputStream::onComplete()
{
   core::json::Object object;
   object.insert("seqId", getNextSeqId());
   outputCallback_(object, true);
}

// The atomic increment returns the old value, so the first message gets 1, and concurrent callers
// never draw the same number.
uint64_t OutputStream::getNextSeqId()
{
   return nextSeqId_.fetch_add(1);
}

// With no room callback, produce runs at once and onRoom is dropped; otherwise the callback's
// result is passed on.
bool OutputStream::produceWithinRoom(const boost::function<void()>& produce,
                                     const boost::function<void()>& onRoom)
{
   if (!roomCallback_.empty())
      return roomCallback_(produce, onRoom);
   produce();
   return true;
}

ResourceUtilizationStream::ResourceUtilizationStream(uint64_t firstRequestId,
                                                     boost::asio::io_context& ioContext,
                                                     const DataCallback& onSample,
                                                     const RoomCheck& waitForRoom)
   : firstRequestId_(firstRequestId), ioContext_(ioContext), dataCallback_(onSample),
     roomCheck_(waitForRoom), stopped_(false), ended_(false)
{
   addRequestId(firstRequestId);
}

bool ResourceUtilizationStream::waitForRoom(const boost::function<void()>& onRoom)
{
   return roomCheck_.empty() || roomCheck_(onRoom);
}

ResourceUtilizationStream::~ResourceUtilizationStream() = default;

// Refused once the last sample has been handed out, since nothing would follow. An id already
// present keeps its running sequence, because emplace does not overwrite.
bool ResourceUtilizationStream::addRequestId(uint64_t requestId)
{
   StreamLock lock(mutex_);
   if (ended_)
      return false;
   requests_.emplace(requestId, plugins::StreamSequence(requestId, 1));
   return true;
}

// False means other requests still use the stream. Only when the map is empty is the source
// stopped, and an unknown id erases nothing.
bool ResourceUtilizationStream::removeRequestId(uint64_t requestId)
{
   StreamLock lock(mutex_);
   requests_.erase(requestId);
   if (!requests_.empty())
      return false;
   if (!stopped_)
   {
      stop();
      stopped_ = true;
   }
   return true;
}

void ResourceUtilizationStream::onData(const core::json::Object& sample, bool last)
{
   std::vector<plugins::StreamSequence> sequences;
   {
      StreamLock lock(mutex_);
      // Copied before the increment: a request added at 1 gets its first sample as 1 and its
      // second as 2. Sharing the lock with ended_ means a new request either gets the last sample
      // or is refused.
      sequences = getSequences();
      for (auto& request : requests_)
         ++request.second.seqId;
      ended_ = ended_ || last;
   }
   DataCallback callback = dataCallback_;
   core::json::Object copy = sample;
   // Posted after the lock is released, with copies only, so the handler does not touch the stream
   // and can run after it is destroyed.
   boost::asio::post(
      ioContext_, [callback, sequences, copy, last]() mutable { callback(sequences, copy, last); });
}

// The caller must hold mutex_; this method does not take it.
std::vector<plugins::StreamSequence> ResourceUtilizationStream::getSequences() const
{
   std::vector<plugins::StreamSequence> sequences;
   for (const auto& request : requests_)
      sequences.push_back(request.second);
   return sequences;
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
