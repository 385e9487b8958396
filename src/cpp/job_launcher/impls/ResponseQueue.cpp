/*
 * Queues outgoing frames and tracks how much of them has been written. The cycle is push, gather,
 * write, then consume with the byte count written; frontWritten_ carries a partly written front
 * frame over to the next gather.
 */
#include <job_launcher/impls/ResponseQueue.hpp>

#include <algorithm>

#include <boost/assert.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

ResponseQueue::ResponseQueue() : frontWritten_(0), bytes_(0), totalQueued_(0) {}

bool ResponseQueue::empty() const
{
   return frames_.empty();
}

bool ResponseQueue::push(std::string frame)
{
   bool wasEmpty = frames_.empty();
   bytes_ += frame.size();
   totalQueued_ += frame.size();
   frames_.push_back(std::move(frame));
   return wasEmpty;
}

// The buffers point into the queued strings, so those frames must stay queued until the write
// ends. The byte limit is tested before a frame is added, so the last one may overshoot it.
ResponseQueue::Buffers ResponseQueue::gather() const
{
   Buffers buffers;
   size_t skip = frontWritten_;
   size_t total = 0;
   for (const std::string& frame : frames_)
   {
      if (buffers.size() == kMaxGatheredFrames || (total >= kMaxGatheredBytes && !buffers.empty()))
         break;
      buffers.push_back(boost::asio::buffer(frame.data() + skip, frame.size() - skip));
      total += frame.size() - skip;
      skip = 0;
   }
   return buffers;
}

size_t ResponseQueue::consume(size_t bytes)
{
   // A write never reports more than it was given.
   BOOST_ASSERT(bytes <= bytes_);
   bytes_ -= std::min(bytes, bytes_);
   size_t completed = 0;
   // With frames of 10 and 5 bytes, consume(12) pops the first, sets frontWritten_ to 2 and
   // returns 1; the next gather starts with the remaining 3 bytes.
   while (!frames_.empty())
   {
      size_t rest = frames_.front().size() - frontWritten_;
      if (bytes < rest)
      {
         frontWritten_ += bytes;
         return completed;
      }
      bytes -= rest;
      frames_.pop_front();
      frontWritten_ = 0;
      ++completed;
   }
   BOOST_ASSERT(bytes == 0);
   return completed;
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
