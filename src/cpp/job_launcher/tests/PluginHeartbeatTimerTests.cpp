#include <job_launcher/plugins/PluginHeartbeatTimer.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <test_support/Latch.hpp>

namespace tavrind {
namespace job_launcher {
namespace plugins {
namespace {

using std::chrono::milliseconds;

// An I/O context run by one thread for the life of the fixture.
class HeartbeatTimerTest : public ::testing::Test
{
protected:
   HeartbeatTimerTest()
      : work_(boost::asio::make_work_guard(ioContext_)), thread_([this]() { ioContext_.run(); })
   {
   }

   ~HeartbeatTimerTest() override
   {
      ioContext_.stop();
      thread_.join();
   }

   boost::shared_ptr<PluginHeartbeatTimer> makeTimer(uint32_t seconds,
                                                     MissedHeartbeatSettings missed = {false, 0})
   {
      return boost::make_shared<PluginHeartbeatTimer>(
         ioContext_, seconds, [this]() { ++heartbeats_; }, missed, [this]() { ++missed_; });
   }

   boost::asio::io_context ioContext_;
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
   std::thread thread_;
   std::atomic<int> heartbeats_{0};
   std::atomic<int> missed_{0};
};

TEST_F(HeartbeatTimerTest, BeatsOncePerIntervalOfSilence)
{
   boost::shared_ptr<PluginHeartbeatTimer> timer = makeTimer(1);
   timer->start();
   std::this_thread::sleep_for(milliseconds(2500));
   EXPECT_EQ(2, heartbeats_.load());
   timer->stop();
   std::this_thread::sleep_for(milliseconds(1200));
   EXPECT_EQ(2, heartbeats_.load());
}

TEST_F(HeartbeatTimerTest, ResetsKeepTheHeartbeatAway)
{
   boost::shared_ptr<PluginHeartbeatTimer> timer = makeTimer(1);
   timer->start();
   for (int i = 0; i < 5; ++i)
   {
      std::this_thread::sleep_for(milliseconds(500));
      timer->resetHeartbeatTimer();
   }
   EXPECT_EQ(0, heartbeats_.load());
   timer->stop();
}

TEST_F(HeartbeatTimerTest, ZeroIntervalDoesNothing)
{
   boost::shared_ptr<PluginHeartbeatTimer> timer = makeTimer(0, {true, 1});
   timer->start();
   timer->resetHeartbeatTimer();
   timer->resetMissedHeartbeats();
   timer->stop();
   std::this_thread::sleep_for(milliseconds(1200));
   EXPECT_EQ(0, heartbeats_.load());
   EXPECT_EQ(0, missed_.load());
}

TEST_F(HeartbeatTimerTest, MissedHeartbeatsPostedOnceAtTheLimitUntilReset)
{
   boost::shared_ptr<PluginHeartbeatTimer> timer = makeTimer(1, {true, 2});
   timer->start();
   std::this_thread::sleep_for(milliseconds(3500));
   EXPECT_EQ(1, missed_.load());
   timer->resetMissedHeartbeats();
   std::this_thread::sleep_for(milliseconds(2800));
   EXPECT_EQ(2, missed_.load());
   timer->stop();
}

TEST_F(HeartbeatTimerTest, ExpiryAfterTheTimerIsGoneDoesNothing)
{
   {
      boost::shared_ptr<PluginHeartbeatTimer> timer = makeTimer(1, {true, 1});
      timer->start();
   }
   std::this_thread::sleep_for(milliseconds(1300));
   EXPECT_EQ(0, heartbeats_.load());
   EXPECT_EQ(0, missed_.load());
}

} // anonymous namespace
} // namespace plugins
} // namespace job_launcher
} // namespace tavrind
