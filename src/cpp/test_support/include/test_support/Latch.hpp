/*
 * Latch.hpp
 *
 * A count-down latch for tests: threads count down, a waiter blocks until the
 * count reaches zero or a bounded time passes. Any thread may call it.
 */
#ifndef TEST_SUPPORT_LATCH_HPP
#define TEST_SUPPORT_LATCH_HPP

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrind {
namespace test {

class Latch
{
public:
   explicit Latch(int count) : count_(count) {}

   void countDown()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      if (count_ > 0 && --count_ == 0)
         cv_.notify_all();
   }

   // True when the count reached zero within the time.
   bool waitFor(std::chrono::milliseconds timeout = std::chrono::seconds(10))
   {
      std::unique_lock<std::mutex> lock(mutex_);
      return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
   }

private:
   std::mutex mutex_;
   std::condition_variable cv_;
   int count_;
};

} // namespace test
} // namespace tavrind

#endif
