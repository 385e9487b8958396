/*
 * ManualClock.hpp
 *
 * A clock for tests whose time moves only when the test advances it. Timers
 * that come due are handed to the I/O context, so their handlers run when
 * the test runs the context; a timer destroyed with a wait pending posts its
 * handler with operation_aborted, as a deadline timer does. The clock's
 * destructor drops the handlers still waiting, which breaks the cycle of a
 * handler that owns its own timer. Any thread may use it. Header-only: the
 * test executable links the job framework that declares the clock.
 */
#ifndef TEST_SUPPORT_MANUAL_CLOCK_HPP
#define TEST_SUPPORT_MANUAL_CLOCK_HPP

#include <mutex>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <job_launcher/impls/Clock.hpp>

namespace tavrind {
namespace test {

class ManualClock : public job_launcher::impls::Clock
{
public:
   ManualClock(boost::asio::io_context& ioContext, boost::posix_time::ptime start)
      : ioContext_(ioContext), now_(start)
   {}

   ~ManualClock() override
   {
      for (const boost::weak_ptr<ManualTimer>& weakTimer : timers_)
         if (boost::shared_ptr<ManualTimer> timer = weakTimer.lock())
            timer->drop();
   }

   boost::posix_time::ptime now() const override
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return now_;
   }

   job_launcher::impls::TimerPtr createTimer() override
   {
      auto timer = boost::make_shared<ManualTimer>(*this);
      std::lock_guard<std::mutex> lock(mutex_);
      timers_.push_back(timer);
      return timer;
   }

   // Moves the time on and posts the handlers of the timers that came due.
   void advance(const boost::posix_time::time_duration& step)
   {
      boost::posix_time::ptime now;
      {
         std::lock_guard<std::mutex> lock(mutex_);
         now_ += step;
         now = now_;
      }
      for (const boost::shared_ptr<ManualTimer>& timer : liveTimers())
         timer->fireIfDue(now);
   }

   // Timers with a wait still pending.
   int pendingTimers() const
   {
      int count = 0;
      for (const boost::shared_ptr<ManualTimer>& timer : liveTimers())
         count += timer->isPending() ? 1 : 0;
      return count;
   }

private:
   class ManualTimer;

   // The clock's lock is never held while a timer's is taken.
   std::vector<boost::shared_ptr<ManualTimer>> liveTimers() const
   {
      std::vector<boost::shared_ptr<ManualTimer>> live;
      std::lock_guard<std::mutex> lock(mutex_);
      for (const boost::weak_ptr<ManualTimer>& weakTimer : timers_)
         if (boost::shared_ptr<ManualTimer> timer = weakTimer.lock())
            live.push_back(timer);
      return live;
   }

   class ManualTimer : public job_launcher::impls::Timer
   {
   public:
      explicit ManualTimer(ManualClock& clock) : clock_(clock) {}

      ~ManualTimer() override
      {
         if (handler_)
            boost::asio::post(clock_.ioContext_, [handler = handler_] {
               handler(boost::asio::error::operation_aborted);
            });
      }

      void asyncWait(const boost::posix_time::time_duration& delay, const Handler& handler) override
      {
         const boost::posix_time::ptime deadline = clock_.now() + delay;
         std::lock_guard<std::mutex> lock(mutex_);
         deadline_ = deadline;
         handler_ = handler;
      }

      void fireIfDue(const boost::posix_time::ptime& now)
      {
         Handler handler;
         {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!handler_ || now < deadline_)
               return;
            handler.swap(handler_);
         }
         boost::asio::post(clock_.ioContext_, [handler] { handler(boost::system::error_code()); });
      }

      bool isPending() const
      {
         std::lock_guard<std::mutex> lock(mutex_);
         return static_cast<bool>(handler_);
      }

      void drop()
      {
         Handler handler;
         std::lock_guard<std::mutex> lock(mutex_);
         handler.swap(handler_);
      }

   private:
      ManualClock& clock_;
      mutable std::mutex mutex_;
      boost::posix_time::ptime deadline_;
      Handler handler_;
   };

   boost::asio::io_context& ioContext_;
   mutable std::mutex mutex_;
   boost::posix_time::ptime now_;
   std::vector<boost::weak_ptr<ManualTimer>> timers_;
};

} // namespace test
} // namespace tavrind

#endif
