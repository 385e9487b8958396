/*
 * RoomGate.hpp
 *
 * The launcher's room, by hand, for the stream tests: a number of pieces (of
 * output, or samples) that a stream may take, then "no room", with the
 * stream's handler kept until the test gives room again, as the
 * communicator's drained queue does. The streams ask on their I/O threads,
 * the test waits and gives room on its own; mutex_ guards allowed_ and
 * waiting_. A piece let in is produced, and the kept handlers run, outside
 * the lock. The gate must outlive the streams that ask it.
 */
#ifndef KUBERNETES_TESTS_ROOM_GATE_HPP
#define KUBERNETES_TESTS_ROOM_GATE_HPP

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include <boost/function.hpp>

#include <job_launcher/impls/OutputStream.hpp>

namespace tavrind {
namespace test {

class RoomGate
{
public:
   // For an output stream: each piece of output is one piece.
   job_launcher::impls::OutputStream::RoomCallback outputRoom()
   {
      return [this](const boost::function<void()>& produce, const boost::function<void()>& onRoom) {
         if (!take(onRoom))
            return false;
         produce();
         return true;
      };
   }

   // For a resource stream: each poll is one piece.
   job_launcher::impls::ResourceUtilizationStream::RoomCheck sampleRoom()
   {
      return [this](const boost::function<void()>& onRoom) { return take(onRoom); };
   }

   // Waits until a stream has been refused and waits for room.
   bool waitForRefusal(std::chrono::milliseconds timeout = std::chrono::seconds(10))
   {
      std::unique_lock<std::mutex> lock(mutex_);
      return changed_.wait_for(lock, timeout, [this] { return !waiting_.empty(); });
   }

   // Allows that many more pieces and runs the waiting handlers.
   void allow(std::size_t pieces)
   {
      std::vector<boost::function<void()>> waiting;
      {
         std::lock_guard<std::mutex> lock(mutex_);
         allowed_ += pieces;
         waiting.swap(waiting_);
      }
      for (const boost::function<void()>& onRoom : waiting)
         onRoom();
   }

private:
   // True when a piece may go now; otherwise the handler is kept.
   bool take(const boost::function<void()>& onRoom)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      if (allowed_ == 0)
      {
         waiting_.push_back(onRoom);
         changed_.notify_all();
         return false;
      }
      --allowed_;
      return true;
   }

   std::mutex mutex_;
   std::condition_variable changed_;
   std::size_t allowed_ = 0;
   std::vector<boost::function<void()>> waiting_;
};

} // namespace test
} // namespace tavrind

#endif
