/*
 * Supplies wall-clock time and one-shot timers; the timers wait on the caller's io_context, so a
 * handler runs only while some thread runs that context.
 */
#include <job_launcher/impls/Clock.hpp>

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

namespace {

// Waits on the steady clock: a system clock stepped back or forward
// neither stretches nor cuts a wait.
class SteadyTimer : public Timer
{
public:
   explicit SteadyTimer(boost::asio::io_context& ioContext) : timer_(ioContext) {}

   void asyncWait(const boost::posix_time::time_duration& delay, const Handler& handler) override
   {
      // A new expiry cancels a wait still pending on this timer, whose handler then gets
      // operation_aborted. A zero or negative delay completes at once, yet never inside this call.
      timer_.expires_after(std::chrono::microseconds(delay.total_microseconds()));
      timer_.async_wait(handler);
   }

private:
   boost::asio::steady_timer timer_;
};

class SystemClock : public Clock
{
public:
   explicit SystemClock(boost::asio::io_context& ioContext) : ioContext_(ioContext) {}

   boost::posix_time::ptime now() const override
   {
      // UTC, and it may jump when the system time is set.
      return boost::posix_time::microsec_clock::universal_time();
   }

   TimerPtr createTimer() override { return boost::make_shared<SteadyTimer>(ioContext_); }

private:
   // Not owned: the context must outlive this clock and its timers.
   boost::asio::io_context& ioContext_;
};

} // anonymous namespace

Timer::~Timer() = default;

Clock::~Clock() = default;

ClockPtr systemClock(boost::asio::io_context& ioContext)
{
   return boost::make_shared<SystemClock>(ioContext);
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
