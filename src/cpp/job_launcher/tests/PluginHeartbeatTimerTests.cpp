#include <job_launcher/plugins/PluginHeartbeatTimer.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace job_launcher {
namespace plugins {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// An I/O context run by one thread for the life of the fixture.
class HeartbeatTimerTest : public ::testing::Test
{
protected:
   HeartbeatTimerTest()
      : work_(boost::asio::make_work_guard(ioContext_)), thread_([this]() { ioContext_.run(); })
   {}

   ~HeartbeatTimerTest() override
   {
      ioContext_.stop();
      thread_.join();
   }

   boost::shared_ptr<PluginHeartbeatTimer> makeTimer(milliseconds interval,
                                                     MissedHeartbeatSettings missed = {false, 0})
   {
      return boost::make_shared<PluginHeartbeatTimer>(
         ioContext_, interval, [this]() { count(heartbeats_); }, missed,
         [this]() { count(missed_); });
   }

   void count(int& counter)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counter;
      changed_.notify_all();
   }

   // Waits until the counter reaches the value; false after the time-out.
   bool waitFor(const int& counter, int value, milliseconds timeout = milliseconds(6000))
   {
      std::unique_lock<std::mutex> lock(mutex_);
      return changed_.wait_for(lock, timeout, [&] { return counter >= value; });
   }

   int read(const int& counter)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return counter;
   }

   boost::asio::io_context ioContext_;
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
   std::thread thread_;
   std::mutex mutex_;
   std::condition_variable changed_;
   int heartbeats_ = 0;
   int missed_ = 0;
};

const milliseconds kInterval(250);

TEST_F(HeartbeatTimerTest, BeatsOncePerIntervalOfSilence)
{
   boost::shared_ptr<PluginHeartbeatTimer> timer = makeTimer(kInterval);
   Clock::time_point started = Clock::now();
   timer->start();
   ASSERT_TRUE(waitFor(heartbeats_, 2));
   EXPECT_GE(Clock::now() - started, 2 * kInterval);
   timer->stop();
   std::this_thread::sleep_for(kInterval * 3 / 2);
   EXPECT_EQ(2, read(heartbeats_));
}

TEST_F(HeartbeatTimerTest, ResetsKeepTheHeartbeatAway)
{
   boost::shared_ptr<PluginHeartbeatTimer> timer = makeTimer(kInterval);
   timer->start();
   for (int i = 0; i < 16; ++i)
   {
      std::this_thread::sleep_for(kInterval / 5);
      timer->resetHeartbeatTimer();
   }
   EXPECT_EQ(0, read(heartbeats_));
   timer->stop();
}

// The countdown that runs out after a reset waits for the rest of the
// interval: the heartbeat never comes sooner than a whole interval after the
// last output, nor sooner than a whole interval after the previous beat.
TEST_F(HeartbeatTimerTest, HeartbeatComesAWholeIntervalAfterTheLastReset)
{
   boost::shared_ptr<PluginHeartbeatTimer> timer = makeTimer(kInterval);
   timer->start();
   std::this_thread::sleep_for(kInterval * 3 / 5);
   Clock::time_point reset = Clock::now();
   timer->resetHeartbeatTimer();
   ASSERT_TRUE(waitFor(heartbeats_, 1));
   Clock::time_point firstBeat = Clock::now();
   EXPECT_GE(firstBeat - reset, kInterval);

   ASSERT_TRUE(waitFor(heartbeats_, 2));
   EXPECT_GE(Clock::now() - firstBeat, kInterval * 9 / 10);

   // A reset right after a beat moves the next one a whole interval past it.
   std::this_thread::sleep_for(kInterval / 5);
   reset = Clock::now();
   timer->resetHeartbeatTimer();
   ASSERT_TRUE(waitFor(heartbeats_, 3));
   EXPECT_GE(Clock::now() - reset, kInterval);
   timer->stop();
}

TEST_F(HeartbeatTimerTest, ZeroIntervalDoesNothing)
{
   boost::shared_ptr<PluginHeartbeatTimer> timer = makeTimer(milliseconds(0), {true, 1});
   timer->start();
   timer->resetHeartbeatTimer();
   timer->resetMissedHeartbeats();
   timer->stop();
   std::this_thread::sleep_for(kInterval * 2);
   EXPECT_EQ(0, read(heartbeats_));
   EXPECT_EQ(0, read(missed_));
}

TEST_F(HeartbeatTimerTest, MissedHeartbeatsPostedOnceAtTheLimitUntilReset)
{
   boost::shared_ptr<PluginHeartbeatTimer> timer = makeTimer(kInterval, {true, 2});
   Clock::time_point started = Clock::now();
   timer->start();
   ASSERT_TRUE(waitFor(missed_, 1));
   EXPECT_GE(Clock::now() - started, 2 * kInterval);
   // The count goes on past the limit without posting again.
   std::this_thread::sleep_for(kInterval * 3 / 2);
   EXPECT_EQ(1, read(missed_));

   Clock::time_point reset = Clock::now();
   timer->resetMissedHeartbeats();
   ASSERT_TRUE(waitFor(missed_, 2));
   EXPECT_GE(Clock::now() - reset, 2 * kInterval);
   timer->stop();
}

TEST_F(HeartbeatTimerTest, ExpiryAfterTheTimerIsGoneDoesNothing)
{
   {
      boost::shared_ptr<PluginHeartbeatTimer> timer = makeTimer(kInterval, {true, 1});
      timer->start();
   }
   std::this_thread::sleep_for(kInterval * 3 / 2);
   EXPECT_EQ(0, read(heartbeats_));
   EXPECT_EQ(0, read(missed_));
}

} // anonymous namespace
} // namespace plugins
} // namespace job_launcher
} // namespace tavrind
