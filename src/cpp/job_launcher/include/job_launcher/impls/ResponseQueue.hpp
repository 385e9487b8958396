/*
 * ResponseQueue.hpp
 *
 * The framed responses waiting for standard output, in the order in which
 * they were queued, and how far the front one has been written. `gather`
 * gives the unwritten bytes of the first frames as one buffer sequence, so
 * that everything queued at that moment goes out in one gathered write;
 * `consume` takes off exactly the bytes such a write has written, which may
 * end anywhere inside any of those frames. `bytes` counts what is still to
 * be written, so that the communicator can hold back the streams that fill it.
 *
 * Not thread-safe: the communicator calls it under its own mutex. Frames live
 * in a deque, so appending never moves a frame that an outstanding write is
 * still reading; a frame is removed only once all of it has been written.
 */
#ifndef JOB_LAUNCHER_IMPLS_RESPONSE_QUEUE_HPP
#define JOB_LAUNCHER_IMPLS_RESPONSE_QUEUE_HPP

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/container/static_vector.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

class ResponseQueue
{
public:
   // A descriptor write takes at most this many buffers at once; more would
   // be left for the next write anyway.
   static constexpr size_t kMaxGatheredFrames = 64;

   // Enough to fill a pipe several times over; a longer write only waits
   // for the reader.
   static constexpr size_t kMaxGatheredBytes = size_t{256} * 1024;

   typedef boost::container::static_vector<boost::asio::const_buffer, kMaxGatheredFrames> Buffers;

   ResponseQueue();

   bool empty() const;

   // The bytes queued and not yet written.
   size_t bytes() const { return bytes_; }

   // The bytes ever queued, and ever written: a frame has left once as
   // many bytes were written as had been queued up to its end.
   uint64_t totalQueued() const { return totalQueued_; }
   uint64_t totalWritten() const { return totalQueued_ - bytes_; }

   // Appends a frame; true when the queue was empty before.
   bool push(std::string frame);

   // The unwritten rest of the front frame and as many whole frames behind
   // it as the bounds allow; empty when the queue is.
   Buffers gather() const;

   // Takes `bytes` written bytes off the front; returns the number of frames
   // that are now written whole and have left the queue.
   size_t consume(size_t bytes);

private:
   std::deque<std::string> frames_;
   size_t frontWritten_;
   size_t bytes_;
   uint64_t totalQueued_;
};

} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
