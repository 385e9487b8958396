/*
 * Runs two countdowns on the io_context: one posts the heartbeat callback after an interval
 * without output, the other posts its callback once enough intervals pass without a reset. start
 * arms them, and each expiry handler takes the mutex, does its work and arms the next wait, so the
 * chain lasts until stop. resetHeartbeatTimer only stores a time that the expiry handler reads
 * later, whereas resetMissedHeartbeats moves its timer at once. A shared pointer must own the
 * object before start, because arming a wait calls shared_from_this.
 */
#include <job_launcher/plugins/PluginHeartbeatTimer.hpp>

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>

#include <shared_core/WeakHandler.hpp>

namespace tavrind {
namespace job_launcher {
namespace plugins {

class PluginHeartbeatTimer::Countdown
{
public:
   explicit Countdown(boost::asio::io_context& ioContext) : timer(ioContext) {}

   boost::asio::steady_timer timer;
};

PluginHeartbeatTimer::PluginHeartbeatTimer(boost::asio::io_context& ioContext,
                                           uint32_t intervalSeconds,
                                           const boost::function<void()>& onHeartbeat,
                                           MissedHeartbeatSettings missedHeartbeatSettings,
                                           const boost::function<void()>& onMissedHeartbeats)
   : PluginHeartbeatTimer(ioContext, std::chrono::seconds(intervalSeconds), onHeartbeat,
                          missedHeartbeatSettings, onMissedHeartbeats)
{}

PluginHeartbeatTimer::PluginHeartbeatTimer(boost::asio::io_context& ioContext,
                                           std::chrono::milliseconds interval,
                                           const boost::function<void()>& onHeartbeat,
                                           MissedHeartbeatSettings missedHeartbeatSettings,
                                           const boost::function<void()>& onMissedHeartbeats)
   : ioContext_(ioContext), interval_(interval), onHeartbeat_(onHeartbeat),
     missedHeartbeatSettings_(missedHeartbeatSettings), onMissedHeartbeats_(onMissedHeartbeats),
     missedHeartbeats_(0), lastReset_(0), stopped_(false)
{}

// Defaulted here, where Countdown is a complete type and can be deleted.
PluginHeartbeatTimer::~PluginHeartbeatTimer() = default;

void PluginHeartbeatTimer::start()
{
   // A zero interval turns both countdowns off: no timer is created, so the pointers stay empty.
   if (interval_ == Clock::duration::zero())
      return;

   // The start counts as the first heartbeat: the first one is due a whole
   // interval later.
   boost::lock_guard<boost::mutex> lock(mutex_);
   lastHeartbeat_ = Clock::now();
   timer_.reset(new Countdown(ioContext_));
   timer_->timer.expires_at(lastHeartbeat_ + interval_);
   waitForHeartbeat();

   if (missedHeartbeatSettings_.enabled)
   {
      missedHeartbeatTimer_.reset(new Countdown(ioContext_));
      missedHeartbeatTimer_->timer.expires_after(interval_);
      waitForMissedHeartbeat();
   }
}

void PluginHeartbeatTimer::stop()
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   // Cancelling cannot recall a handler that is already queued with a success code; that handler
   // sees this flag under the mutex and returns without arming again.
   stopped_ = true;
   if (interval_ == Clock::duration::zero())
      return;

   if (timer_)
      timer_->timer.cancel();
   if (missedHeartbeatTimer_)
      missedHeartbeatTimer_->timer.cancel();
}

void PluginHeartbeatTimer::resetHeartbeatTimer()
{
   // The countdown sees the time when it runs out; relaxed is enough, a
   // reset seen late only means one more short wait.
   lastReset_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void PluginHeartbeatTimer::resetMissedHeartbeats()
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   if (interval_ == Clock::duration::zero())
      return;

   missedHeartbeats_ = 0;
   // expires_after returns the number of waits it cancelled. Zero means the expiry handler is
   // already queued or no wait is pending; a queued handler arms the next wait itself, so waiting
   // here too would start a second chain.
   if (missedHeartbeatTimer_ && missedHeartbeatTimer_->timer.expires_after(interval_) > 0)
      missedHeartbeatTimer_->timer.async_wait(
         boost::bind(&PluginHeartbeatTimer::onMissedHeartbeatTimer, shared_from_this(),
                     boost::placeholders::_1));
}

void PluginHeartbeatTimer::waitForHeartbeat()
{
   timer_->timer.async_wait(
      core::weakHandler(shared_from_this(), &PluginHeartbeatTimer::onHeartbeatTimer));
}

void PluginHeartbeatTimer::waitForMissedHeartbeat()
{
   missedHeartbeatTimer_->timer.async_wait(
      core::weakHandler(shared_from_this(), &PluginHeartbeatTimer::onMissedHeartbeatTimer));
}

void PluginHeartbeatTimer::onHeartbeatTimer(const boost::system::error_code& error)
{
   if (error == boost::asio::error::operation_aborted)
      return;

   boost::lock_guard<boost::mutex> lock(mutex_);
   if (stopped_)
      return;

   // Output since the last heartbeat moves the next one a whole interval
   // past that output: wait for the rest of it.
   Clock::time_point lastReset(Clock::duration(lastReset_.load(std::memory_order_relaxed)));
   // With a 10 s interval, a heartbeat at 0 s and output at 7 s, the expiry at 10 s finds due at
   // 17 s and waits 7 s more. Before any reset lastReset is the clock's epoch, so lastHeartbeat_
   // decides.
   Clock::time_point due = std::max(lastHeartbeat_, lastReset) + interval_;
   Clock::time_point now = Clock::now();
   if (due > now)
   {
      timer_->timer.expires_at(due);
      waitForHeartbeat();
      return;
   }

   // Posted rather than called, so the callback runs without mutex_ held and can call back into
   // this object without deadlock.
   if (onHeartbeat_)
      boost::asio::post(ioContext_, onHeartbeat_);

   // Counted from now, not from due, so a late handler does not cause a burst of catch-up
   // heartbeats.
   lastHeartbeat_ = now;
   timer_->timer.expires_at(now + interval_);
   waitForHeartbeat();
}

void PluginHeartbeatTimer::onMissedHeartbeatTimer(const boost::system::error_code& error)
{
   if (error == boost::asio::error::operation_aborted)
      return;

   boost::lock_guard<boost::mutex> lock(mutex_);
   if (stopped_ || !missedHeartbeatSettings_.enabled)
      return;

   // Posted once, when the count reaches the limit; later intervals go on
   // counting without posting until a reset.
   ++missedHeartbeats_;
   // With a limit of 3 and a 10 s interval, this posts 30 s after the last reset; at 40 s the
   // count is 4 and nothing is posted.
   if (missedHeartbeats_ == missedHeartbeatSettings_.maxMissed && onMissedHeartbeats_)
      boost::asio::post(ioContext_, onMissedHeartbeats_);

   missedHeartbeatTimer_->timer.expires_after(interval_);
   waitForMissedHeartbeat();
}

} // namespace plugins
} // namespace job_launcher
} // namespace tavrind
