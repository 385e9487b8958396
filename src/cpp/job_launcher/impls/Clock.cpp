#include <job_launcher/impls/Clock.hpp>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

namespace {

class DeadlineTimer : public Timer
{
public:
   explicit DeadlineTimer(boost::asio::io_context& ioContext) : timer_(ioContext) {}

   void asyncWait(const boost::posix_time::time_duration& delay, const Handler& handler) override
   {
      timer_.expires_from_now(delay);
      timer_.async_wait(handler);
   }

private:
   boost::asio::deadline_timer timer_;
};

class SystemClock : public Clock
{
public:
   explicit SystemClock(boost::asio::io_context& ioContext) : ioContext_(ioContext) {}

   boost::posix_time::ptime now() const override
   {
      return boost::posix_time::microsec_clock::universal_time();
   }

   TimerPtr createTimer() override { return boost::make_shared<DeadlineTimer>(ioContext_); }

private:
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
