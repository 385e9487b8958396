/*
 * Clock.hpp
 *
 * The time and the timers of the framework's scheduled work, behind an
 * interface so that tests can move time by hand instead of waiting. The
 * system clock reads UTC at microsecond resolution and waits on the I/O
 * context's steady timers, so that a stepped system clock moves no wait.
 *
 * A Timer runs one wait at a time; its handler runs on a thread of the I/O
 * context. Destroying a timer with a wait pending ends the wait with
 * boost::asio::error::operation_aborted, as a handler that owns its timer
 * keeps it alive until it runs. Clocks and timers are owned through
 * boost::shared_ptr; any thread may read a clock.
 */
#ifndef JOB_LAUNCHER_IMPLS_CLOCK_HPP
#define JOB_LAUNCHER_IMPLS_CLOCK_HPP

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace boost {
namespace asio {
class io_context;
} // namespace asio
namespace system {
class error_code;
} // namespace system
} // namespace boost

namespace tavrind {
namespace job_launcher {
namespace impls {

class Timer
{
public:
   typedef boost::function<void(const boost::system::error_code&)> Handler;

   virtual ~Timer();

   // Calls the handler once the delay has passed (at once for a delay that
   // is not positive).
   virtual void asyncWait(const boost::posix_time::time_duration& delay,
                          const Handler& handler) = 0;
};

class Clock
{
public:
   virtual ~Clock();

   // The current UTC time, microsecond resolution.
   virtual boost::posix_time::ptime now() const = 0;

   virtual boost::shared_ptr<Timer> createTimer() = 0;
};

typedef boost::shared_ptr<Clock> ClockPtr;
typedef boost::shared_ptr<Timer> TimerPtr;

// The system's UTC clock with deadline timers on the I/O context.
ClockPtr systemClock(boost::asio::io_context& ioContext);

} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
