#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <test_support/FakeCommunicator.hpp>
#include <test_support/Latch.hpp>

namespace tavrind {
namespace test {
namespace {

TEST(FakeCommunicatorTest, DrainWaitsForWorkStillRunningOnAnotherThread)
{
   boost::shared_ptr<FakeCommunicator> communicator = boost::make_shared<FakeCommunicator>();
   ASSERT_FALSE(communicator->start());

   // One pool thread is busy with earlier work while the others are idle.
   Latch started(1), release(1);
   std::atomic<bool> finished{false};
   boost::asio::post(communicator->getIoService(), [&] {
      started.countDown();
      EXPECT_TRUE(release.waitFor());
      finished = true;
   });
   ASSERT_TRUE(started.waitFor());

   Latch drained(1);
   std::atomic<bool> finishedWhenDrained{false};
   std::thread drainer([&] {
      communicator->drain();
      finishedWhenDrained = finished.load();
      drained.countDown();
   });
   // The idle threads alone must not end the drain.
   EXPECT_FALSE(drained.waitFor(std::chrono::milliseconds(200)));
   release.countDown();
   EXPECT_TRUE(drained.waitFor());
   drainer.join();
   EXPECT_TRUE(finishedWhenDrained);

   communicator->stop();
   communicator->wait();
}

} // namespace
} // namespace test
} // namespace tavrind
