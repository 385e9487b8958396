#include <shared_core/ReaderWriterLock.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/thread/thread.hpp>

#include <gtest/gtest.h>

#include <test_support/Latch.hpp>

namespace tavrind {
namespace core {
namespace {

using test::Latch;
using namespace std::chrono_literals;

// How long a thread that must stay blocked is watched before the test goes on.
constexpr std::chrono::milliseconds kBlockedFor = 200ms;

// Runs the call on its own thread; the future is ready when it returned.
std::future<void> runAsync(std::function<void()> call)
{
   return std::async(std::launch::async, std::move(call));
}

bool finishes(std::future<void>& future, std::chrono::milliseconds within = 10s)
{
   return future.wait_for(within) == std::future_status::ready;
}

TEST(ReadWriteMutexTest, ReadersShareAndTheWriterWaitsForAll)
{
   ReadWriteMutex mutex;
   Latch bothHold(2);
   Latch release(1);
   auto reader = [&] {
      ReadLockGuard guard(mutex);
      bothHold.countDown();
      release.waitFor();
   };
   auto first = runAsync(reader);
   auto second = runAsync(reader);
   ASSERT_TRUE(bothHold.waitFor());

   auto writer = runAsync([&] { WriteLockGuard guard(mutex); });
   EXPECT_FALSE(finishes(writer, kBlockedFor));

   release.countDown();
   EXPECT_TRUE(finishes(first));
   EXPECT_TRUE(finishes(second));
   EXPECT_TRUE(finishes(writer));
}

TEST(ReadWriteMutexTest, TheWriterMayReadAndKeepsTheWriteLock)
{
   ReadWriteMutex mutex;
   mutex.lockWrite();

   {
      // Taken on this thread while it holds the write lock: no waiting.
      ReadLockGuard guard(mutex);
   }

   auto otherReader = runAsync([&] { ReadLockGuard guard(mutex); });
   EXPECT_FALSE(finishes(otherReader, kBlockedFor));

   mutex.unlockWrite();
   EXPECT_TRUE(finishes(otherReader));
}

TEST(ReadWriteMutexTest, NewReadersWaitBehindAWaitingWriter)
{
   ReadWriteMutex mutex;
   mutex.lockRead();

   std::atomic<int> step{0};
   std::atomic<int> writerIn{-1};
   std::atomic<int> writerOut{-1};
   auto writer = runAsync([&] {
      mutex.lockWrite();
      writerIn = step++;
      mutex.unlockWrite();
      writerOut = step++;
   });

   // A probe that is granted at once came before the writer's claim: release
   // it and try again until a probe stays blocked, which only a claim does.
   std::atomic<int> probeIn{-1};
   std::future<void> probe;
   for (int attempt = 0; attempt < 100; ++attempt)
   {
      auto granted = std::make_shared<Latch>(1);
      probe = runAsync([&mutex, &probeIn, &step, granted] {
         mutex.lockRead();
         granted->countDown();
         probeIn = step++;
         mutex.unlockRead();
      });
      if (!granted->waitFor(kBlockedFor))
         break;
      probe.get();
      probeIn = -1;
   }
   ASSERT_EQ(-1, probeIn.load());

   mutex.unlockRead();
   ASSERT_TRUE(finishes(writer));
   ASSERT_TRUE(finishes(probe));
   EXPECT_LT(writerIn.load(), probeIn.load());
   EXPECT_LE(0, writerOut.load());
}

TEST(ReadWriteMutexTest, ReleasingAFreeLockChangesNothing)
{
   ReadWriteMutex mutex;
   mutex.unlockRead();
   mutex.unlockWrite();

   auto user = runAsync([&] {
      mutex.lockWrite();
      mutex.unlockWrite();
      mutex.lockRead();
      mutex.lockRead();
      mutex.unlockRead();
      mutex.unlockRead();
      mutex.lockWrite();
      mutex.unlockWrite();
   });
   EXPECT_TRUE(finishes(user));
}

TEST(ReadWriteMutexTest, AnInterruptedWriterGivesUpItsClaim)
{
   ReadWriteMutex mutex;
   mutex.lockRead();

   std::atomic<bool> interrupted{false};
   Latch done(1);
   boost::thread writer([&] {
      try
      {
         mutex.lockWrite();
         mutex.unlockWrite();
      }
      catch (const boost::thread_interrupted&)
      {
         interrupted = true;
      }
      done.countDown();
   });
   // The request is kept until the writer reaches its wait for the reader.
   writer.interrupt();
   ASSERT_TRUE(done.waitFor());
   writer.join();
   EXPECT_TRUE(interrupted);

   // Neither new readers nor a new writer are kept out by the abandoned claim.
   auto reader = runAsync([&] { ReadLockGuard guard(mutex); });
   EXPECT_TRUE(finishes(reader));
   mutex.unlockRead();
   auto nextWriter = runAsync([&] { WriteLockGuard guard(mutex); });
   EXPECT_TRUE(finishes(nextWriter));
}

TEST(ReadWriteMutexTest, AnInterruptedReaderLeavesNoReadLock)
{
   ReadWriteMutex mutex;
   mutex.lockWrite();

   std::atomic<bool> interrupted{false};
   Latch done(1);
   boost::thread reader([&] {
      try
      {
         ReadLockGuard guard(mutex);
      }
      catch (const boost::thread_interrupted&)
      {
         interrupted = true;
      }
      done.countDown();
   });
   reader.interrupt();
   ASSERT_TRUE(done.waitFor());
   reader.join();
   EXPECT_TRUE(interrupted);
   mutex.unlockWrite();

   // A reader count left behind would keep this writer waiting for ever.
   auto writer = runAsync([&] { WriteLockGuard guard(mutex); });
   EXPECT_TRUE(finishes(writer));
}

} // anonymous namespace
} // namespace core
} // namespace tavrind
