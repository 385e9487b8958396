#include <job_launcher/plugins/PluginHeartbeatTimer.hpp>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>

namespace tavrind {
namespace job_launcher {
namespace plugins {

class PluginHeartbeatTimer::Countdown
{
public:
   explicit Countdown(boost::asio::io_context& ioContext) : timer(ioContext) {}

   boost::asio::deadline_timer timer;
};

PluginHeartbeatTimer::PluginHeartbeatTimer(boost::asio::io_context& ioContext,
                                           uint32_t intervalSeconds,
                                           const boost::function<void()>& onHeartbeat,
                                           MissedHeartbeatSettings missedHeartbeatSettings,
                                           const boost::function<void()>& onMissedHeartbeats)
   : ioContext_(ioContext),
     intervalSeconds_(intervalSeconds),
     onHeartbeat_(onHeartbeat),
     missedHeartbeatSettings_(missedHeartbeatSettings),
     onMissedHeartbeats_(onMissedHeartbeats),
     missedHeartbeats_(0),
     stopped_(false)
{
}

PluginHeartbeatTimer::~PluginHeartbeatTimer() = default;

void PluginHeartbeatTimer::start()
{
   if (intervalSeconds_ == 0)
      return;

   timer_.reset(new Countdown(ioContext_));
   timer_->timer.expires_from_now(boost::posix_time::seconds(intervalSeconds_));
   waitForHeartbeat();

   if (missedHeartbeatSettings_.enabled)
   {
      missedHeartbeatTimer_.reset(new Countdown(ioContext_));
      missedHeartbeatTimer_->timer.expires_from_now(boost::posix_time::seconds(intervalSeconds_));
      waitForMissedHeartbeat();
   }
}

void PluginHeartbeatTimer::stop()
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   stopped_ = true;
   if (intervalSeconds_ == 0)
      return;

   if (timer_)
      timer_->timer.cancel();
   if (missedHeartbeatTimer_)
      missedHeartbeatTimer_->timer.cancel();
}

void PluginHeartbeatTimer::resetHeartbeatTimer()
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   if (intervalSeconds_ == 0 || !timer_)
      return;

   // When no wait was pending, the expiry handler is already queued or
   // running and restarts the countdown itself.
   if (timer_->timer.expires_from_now(boost::posix_time::seconds(intervalSeconds_)) > 0)
      timer_->timer.async_wait(
         boost::bind(&PluginHeartbeatTimer::onHeartbeatTimer, shared_from_this(),
                     boost::placeholders::_1));
}

void PluginHeartbeatTimer::resetMissedHeartbeats()
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   if (intervalSeconds_ == 0)
      return;

   missedHeartbeats_ = 0;
   if (missedHeartbeatTimer_ &&
       missedHeartbeatTimer_->timer.expires_from_now(
          boost::posix_time::seconds(intervalSeconds_)) > 0)
      missedHeartbeatTimer_->timer.async_wait(
         boost::bind(&PluginHeartbeatTimer::onMissedHeartbeatTimer, shared_from_this(),
                     boost::placeholders::_1));
}

void PluginHeartbeatTimer::waitForHeartbeat()
{
   timer_->timer.async_wait(boost::bind(&PluginHeartbeatTimer::onHeartbeatTimerWeak,
                                        boost::weak_ptr<PluginHeartbeatTimer>(shared_from_this()),
                                        boost::placeholders::_1));
}

void PluginHeartbeatTimer::waitForMissedHeartbeat()
{
   missedHeartbeatTimer_->timer.async_wait(
      boost::bind(&PluginHeartbeatTimer::onMissedHeartbeatTimerWeak,
                  boost::weak_ptr<PluginHeartbeatTimer>(shared_from_this()),
                  boost::placeholders::_1));
}

void PluginHeartbeatTimer::onHeartbeatTimerWeak(const boost::weak_ptr<PluginHeartbeatTimer>& weak,
                                                const boost::system::error_code& error)
{
   if (boost::shared_ptr<PluginHeartbeatTimer> self = weak.lock())
      self->onHeartbeatTimer(error);
}

void PluginHeartbeatTimer::onMissedHeartbeatTimerWeak(
   const boost::weak_ptr<PluginHeartbeatTimer>& weak,
   const boost::system::error_code& error)
{
   if (boost::shared_ptr<PluginHeartbeatTimer> self = weak.lock())
      self->onMissedHeartbeatTimer(error);
}

void PluginHeartbeatTimer::onHeartbeatTimer(const boost::system::error_code& error)
{
   if (error == boost::asio::error::operation_aborted)
      return;

   boost::lock_guard<boost::mutex> lock(mutex_);
   if (stopped_)
      return;

   if (onHeartbeat_)
      boost::asio::post(ioContext_, onHeartbeat_);

   timer_->timer.expires_from_now(boost::posix_time::seconds(intervalSeconds_));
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
   if (missedHeartbeats_ == missedHeartbeatSettings_.maxMissed && onMissedHeartbeats_)
      boost::asio::post(ioContext_, onMissedHeartbeats_);

   missedHeartbeatTimer_->timer.expires_from_now(boost::posix_time::seconds(intervalSeconds_));
   waitForMissedHeartbeat();
}

} // namespace plugins
} // namespace job_launcher
} // namespace tavrind
