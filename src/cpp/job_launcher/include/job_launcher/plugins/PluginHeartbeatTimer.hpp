/*
 * PluginHeartbeatTimer.hpp
 *
 * Timing of the heartbeats on the communicator's I/O context: a countdown
 * that posts the heartbeat callback each time a whole interval passes without
 * a reset (the owner resets it after every write), and an optional second
 * countdown that counts whole intervals since the start or the last
 * resetMissedHeartbeats and posts the missed-heartbeat callback when the
 * count reaches its limit. Callbacks are posted, never called under the
 * timer's mutex.
 *
 * A reset only notes the time: it is called after every write, so it takes
 * no lock and touches no timer. When the countdown runs out it waits again
 * for whatever is left of an interval since the later of the last reset and
 * the last heartbeat, and posts the heartbeat only when nothing is left.
 *
 * Owned by a boost::shared_ptr before start. start is called once by the
 * owner; the resets and stop may be called from any thread, also while the
 * caller holds its own mutex (the owner's mutex is always taken first).
 * mutex_ guards missedHeartbeats_, lastHeartbeat_, stopped_ and the arming
 * of both countdowns; lastReset_ is atomic.
 */
#ifndef JOB_LAUNCHER_PLUGINS_PLUGIN_HEARTBEAT_TIMER_HPP
#define JOB_LAUNCHER_PLUGINS_PLUGIN_HEARTBEAT_TIMER_HPP

#include <atomic>
#include <chrono>
#include <cstdint>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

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
namespace plugins {

struct MissedHeartbeatSettings
{
   bool enabled;
   uint32_t maxMissed;
};

class PluginHeartbeatTimer : public boost::enable_shared_from_this<PluginHeartbeatTimer>
{
public:
   // An interval of 0 switches the whole timer off.
   PluginHeartbeatTimer(boost::asio::io_context& ioContext, uint32_t intervalSeconds,
                        const boost::function<void()>& onHeartbeat,
                        MissedHeartbeatSettings missedHeartbeatSettings,
                        const boost::function<void()>& onMissedHeartbeats);

   // The same with an interval finer than a second (tests).
   PluginHeartbeatTimer(boost::asio::io_context& ioContext, std::chrono::milliseconds interval,
                        const boost::function<void()>& onHeartbeat,
                        MissedHeartbeatSettings missedHeartbeatSettings,
                        const boost::function<void()>& onMissedHeartbeats);
   ~PluginHeartbeatTimer();

   void start();
   void stop();

   // Moves the next heartbeat a whole interval away from now.
   void resetHeartbeatTimer();

   // Starts counting missed intervals from 0 again.
   void resetMissedHeartbeats();

private:
   class Countdown;

   void onHeartbeatTimer(const boost::system::error_code& error);
   void onMissedHeartbeatTimer(const boost::system::error_code& error);

   // Arms the countdowns through weak pointers to this timer.
   void waitForHeartbeat();
   void waitForMissedHeartbeat();

   typedef std::chrono::steady_clock Clock;

   boost::asio::io_context& ioContext_;
   const Clock::duration interval_;
   const boost::function<void()> onHeartbeat_;
   const MissedHeartbeatSettings missedHeartbeatSettings_;
   const boost::function<void()> onMissedHeartbeats_;
   uint32_t missedHeartbeats_;
   std::atomic<Clock::rep> lastReset_;
   Clock::time_point lastHeartbeat_;
   boost::shared_ptr<Countdown> timer_;
   boost::shared_ptr<Countdown> missedHeartbeatTimer_;
   bool stopped_;
   boost::mutex mutex_;
};

} // namespace plugins
} // namespace job_launcher
} // namespace tavrind

#endif
