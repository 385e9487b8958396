#include <job_launcher/impls/JobStatusNotifier.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

#include <gtest/gtest.h>

#include <test_support/AssertionWatch.hpp>
#include <test_support/LogCapture.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;

const ptime kT0(boost::gregorian::date(2020, 5, 1), boost::posix_time::hours(12));

JobPtr makeJob(const std::string& id)
{
   JobPtr job = boost::make_shared<Job>();
   job->id = id;
   return job;
}

class JobStatusNotifierTest : public ::testing::Test
{
protected:
   // Applies one update under the job's lock and checks the lock is back.
   void update(const JobPtr& job, const std::string& status, const std::string& message, ptime time)
   {
      JobLock lock = job->lock();
      notifier_->updateJobStatus(lock, job, status, message, time);
      EXPECT_TRUE(lock.owns_lock());
   }

   JobStatusNotifierPtr notifier_ = boost::make_shared<JobStatusNotifier>();
   std::vector<std::string> calls_;
};

TEST_F(JobStatusNotifierTest, StaleAndUnchangedUpdatesNotifyNobody)
{
   JobPtr job = makeJob("j");
   auto all = notifier_->subscribeAll([this](const JobPtr&, const JobStatusChange& change) {
      calls_.push_back(change.status + "#" + std::to_string(change.revision));
   });

   struct Step
   {
      std::string status;
      std::string message;
      ptime time;
      std::vector<std::string> callsAfter;
      ptime lastUpdateAfter;
   };
   const std::vector<Step> steps = {
      // Not-a-date-time accepts any time.
      {"Pending", "", kT0, {"Pending#1"}, kT0},
      // Older than the last update: nothing changes.
      {"Running", "", kT0 - seconds(1), {"Pending#1"}, kT0},
      // Same time, new status: applied.
      {"Running", "", kT0, {"Pending#1", "Running#2"}, kT0},
      // Same status and message, later time: the time moves, nobody is told.
      {"Running", "", kT0 + seconds(5), {"Pending#1", "Running#2"}, kT0 + seconds(5)},
      // A message change alone is a change.
      {"Running",
       "busy",
       kT0 + seconds(6),
       {"Pending#1", "Running#2", "Running#3"},
       kT0 + seconds(6)},
   };
   for (const Step& step : steps)
   {
      update(job, step.status, step.message, step.time);
      EXPECT_EQ(step.callsAfter, calls_) << step.status << " " << step.message;
      EXPECT_EQ(step.lastUpdateAfter, job->lastUpdateTime);
   }
   EXPECT_EQ("Running", job->status);
   EXPECT_EQ("busy", job->statusMessage);
}

TEST_F(JobStatusNotifierTest, AJobsFinalStatusIsFinal)
{
   int hookCalls = 0;
   notifier_ = boost::make_shared<JobStatusNotifier>([&](JobLock&, JobPtr) { ++hookCalls; });
   auto all = notifier_->subscribeAll(
      [this](const JobPtr&, const JobStatusChange& change) { calls_.push_back(change.status); });
   for (const char* ending : {"Finished", "Failed", "Killed", "Canceled"})
   {
      SCOPED_TRACE(ending);
      calls_.clear();
      hookCalls = 0;
      JobPtr job = makeJob("j");
      update(job, "Running", "", kT0);
      update(job, ending, "", kT0 + seconds(1));
      // Whatever comes after the end: another end, the same end with a
      // message, a status that is not an end; later, at the same time or
      // earlier.
      for (const char* next : {"Finished", "Failed", "Killed", "Canceled", "Running", "Pending"})
      {
         update(job, next, "a message", kT0 + seconds(5));
         update(job, next, "", kT0 + seconds(1));
         update(job, next, "", kT0);
      }
      EXPECT_EQ(std::vector<std::string>({"Running", ending}), calls_);
      EXPECT_EQ(2, hookCalls);
      EXPECT_EQ(ending, job->status);
      EXPECT_EQ("", job->statusMessage);
      EXPECT_EQ(kT0 + seconds(1), job->lastUpdateTime);
   }
}

TEST_F(JobStatusNotifierTest, AllJobsSubscribersComeFirstThenThoseOfTheJob)
{
   auto b = notifier_->subscribe(
      "j", [this](const JobPtr& job, const JobStatusChange&) { calls_.push_back("B:" + job->id); });
   auto a = notifier_->subscribeAll(
      [this](const JobPtr& job, const JobStatusChange&) { calls_.push_back("A:" + job->id); });
   auto c = notifier_->subscribe("j", [this](const JobPtr& job, const JobStatusChange&) {
      // Subscribers run without the job's lock.
      JobLock lock = job->lock();
      calls_.push_back("C:" + job->status);
   });

   update(makeJob("j"), "Running", "", kT0);
   update(makeJob("k"), "Running", "", kT0);
   EXPECT_EQ(std::vector<std::string>({"A:j", "B:j", "C:Running", "A:k"}), calls_);

   // Cancelled subscriptions are not called.
   calls_.clear();
   b.reset();
   a.reset();
   update(makeJob("j"), "Failed", "", kT0);
   EXPECT_EQ(std::vector<std::string>({"C:Failed"}), calls_);
}

TEST_F(JobStatusNotifierTest, SubscriberMayUnsubscribeItselfWhileCalled)
{
   JobPtr job = makeJob("j");
   JobStatusNotifier::SubscriptionPtr self;
   int selfCalls = 0;
   self = notifier_->subscribe("j", [&](const JobPtr&, const JobStatusChange&) {
      ++selfCalls;
      self.reset();
   });
   auto after = notifier_->subscribe(
      "j", [this](const JobPtr&, const JobStatusChange&) { calls_.push_back("after"); });

   update(job, "Running", "", kT0);
   EXPECT_EQ(1, selfCalls);
   EXPECT_EQ(std::vector<std::string>({"after"}), calls_);

   update(job, "Suspended", "", kT0 + seconds(1));
   EXPECT_EQ(1, selfCalls);
   EXPECT_EQ(std::vector<std::string>({"after", "after"}), calls_);

   // The last subscription of a job may go while its signal fires.
   after.reset();
   JobStatusNotifier::SubscriptionPtr last;
   last = notifier_->subscribe("j", [&](const JobPtr&, const JobStatusChange&) { last.reset(); });
   update(job, "Running", "", kT0 + seconds(2));
   EXPECT_FALSE(last);

   // A new subscription to the same id after the entry went is called again.
   auto again = notifier_->subscribe(
      "j", [this](const JobPtr&, const JobStatusChange&) { calls_.push_back("again"); });
   update(job, "Finished", "", kT0 + seconds(3));
   EXPECT_EQ(std::vector<std::string>({"after", "after", "again"}), calls_);
}

// A subscriber that changes the job's status again while it is told of a
// change: every subscriber hears the first change before the second, each
// once, as it was made.
TEST_F(JobStatusNotifierTest, AChangeMadeWhileAnEarlierIsToldIsToldAfterIt)
{
   JobPtr job = makeJob("j");
   std::vector<std::string> heardByTheChanger;
   auto changer =
      notifier_->subscribeAll([&](const JobPtr& changed, const JobStatusChange& change) {
         heardByTheChanger.push_back(change.status);
         if (change.status != "Running")
            return;
         JobLock lock = changed->lock();
         notifier_->updateJobStatus(lock, changed, "Killed", "", kT0 + seconds(1));
         // Queued behind the change being told: nobody has heard it yet.
         EXPECT_EQ(std::vector<std::string>{"Running"}, heardByTheChanger);
      });
   auto record = [this](const std::string& who) {
      return [this, who](const JobPtr& changed, const JobStatusChange& change) {
         EXPECT_EQ("j", change.jobId);
         // The change as it was made, not the job as it is now.
         calls_.push_back(who + ":" + change.status + ":" + change.statusMessage + "#" +
                          std::to_string(change.revision) + "@" +
                          std::to_string((change.time - kT0).total_seconds()));
         JobLock lock = changed->lock();
         EXPECT_EQ("Killed", changed->status);
      };
   };
   auto all = notifier_->subscribeAll(record("all"));
   auto one = notifier_->subscribe("j", record("one"));

   update(job, "Running", "started", kT0);
   EXPECT_EQ(std::vector<std::string>({"all:Running:started#1@0", "one:Running:started#1@0",
                                       "all:Killed:#2@1", "one:Killed:#2@1"}),
             calls_);
   EXPECT_EQ(std::vector<std::string>({"Running", "Killed"}), heardByTheChanger);
}

// The exception reaches the caller, and the job's changes are told again
// from its next one on, those queued when it was thrown first.
TEST_F(JobStatusNotifierTest, ASubscriberThatThrowsLeavesTheJobsLaterChangesTold)
{
   JobPtr job = makeJob("j");
   auto all = notifier_->subscribeAll([this](const JobPtr& changed, const JobStatusChange& change) {
      calls_.push_back(change.status + "#" + std::to_string(change.revision));
      if (change.revision != 1)
         return;
      {
         JobLock lock = changed->lock();
         notifier_->updateJobStatus(lock, changed, "Suspended", "", kT0 + seconds(1));
      }
      throw std::runtime_error("subscriber failed");
   });

   JobLock lock = job->lock();
   EXPECT_THROW(notifier_->updateJobStatus(lock, job, "Running", "", kT0), std::runtime_error);
   EXPECT_FALSE(lock.owns_lock());
   EXPECT_EQ(std::vector<std::string>{"Running#1"}, calls_);

   lock.lock();
   notifier_->updateJobStatus(lock, job, "Finished", "", kT0 + seconds(2));
   EXPECT_TRUE(lock.owns_lock());
   EXPECT_EQ(std::vector<std::string>({"Running#1", "Suspended#2", "Finished#3"}), calls_);
}

TEST_F(JobStatusNotifierTest, SubscriptionOutlivingTheNotifierDoesNothing)
{
   auto one = notifier_->subscribe("j", [](const JobPtr&, const JobStatusChange&) {});
   auto all = notifier_->subscribeAll([](const JobPtr&, const JobStatusChange&) {});
   notifier_.reset();
   one.reset();
   all.reset();

   JobStatusNotifier unowned;
   EXPECT_THROW(unowned.subscribeAll([](const JobPtr&, const JobStatusChange&) {}),
                boost::bad_weak_ptr);
}

TEST_F(JobStatusNotifierTest, UpdateWithoutTheLockWarnsAndThrowsBeforeNotifying)
{
   test::ScopedLogCapture capture(core::log::LogLevel::WARNING);
   test::ExpectedAssertions expected;
   auto all = notifier_->subscribeAll(
      [this](const JobPtr&, const JobStatusChange&) { calls_.push_back("called"); });
   JobPtr job = makeJob("j");
   JobLock notHeld(job->mutex, boost::defer_lock);
   EXPECT_THROW(notifier_->updateJobStatus(notHeld, job, "Running", "", kT0), boost::lock_error);
   EXPECT_TRUE(capture.contains("ASSERTION FAILED: jobLock.owns_lock()"));
   EXPECT_EQ("Running", job->status);
   EXPECT_TRUE(calls_.empty());
}

TEST_F(JobStatusNotifierTest, HookRunsUnderTheLockForEveryFreshUpdate)
{
   int hookCalls = 0;
   notifier_ = boost::make_shared<JobStatusNotifier>([&](JobLock& lock, JobPtr) {
      EXPECT_TRUE(lock.owns_lock());
      ++hookCalls;
   });
   JobPtr job = makeJob("j");
   update(job, "Running", "", kT0);
   update(job, "Running", "", kT0);
   update(job, "Failed", "", kT0 - seconds(1));
   EXPECT_EQ(2, hookCalls);
}

// Updates of two jobs from four threads at once: each subscriber hears each
// change of a job once and in the order made, whichever thread tells it.
TEST_F(JobStatusNotifierTest, ConcurrentUpdatesAndSubscriptions)
{
   const int kThreads = 4;
   const int kRounds = 200;
   std::atomic<int> allCalls(0);
   std::mutex heardMutex;
   std::map<std::string, uint64_t> lastHeard;
   std::vector<std::string> outOfOrder;
   auto all = notifier_->subscribeAll([&](const JobPtr& job, const JobStatusChange& change) {
      JobLock lock = job->lock();
      ++allCalls;
      std::lock_guard<std::mutex> heardLock(heardMutex);
      uint64_t& last = lastHeard[change.jobId];
      if (change.revision != last + 1)
         outOfOrder.push_back(change.jobId + "#" + std::to_string(change.revision));
      last = change.revision;
   });

   std::vector<JobPtr> jobs = {makeJob("j0"), makeJob("j1")};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; ++t)
   {
      threads.emplace_back([&, t] {
         for (int i = 0; i < kRounds; ++i)
         {
            const JobPtr& job = jobs[t % 2];
            auto mine = notifier_->subscribe(job->id, [](const JobPtr&, const JobStatusChange&) {});
            JobLock lock = job->lock();
            // Every update is fresh and changes the message.
            notifier_->updateJobStatus(lock, job, "Running", std::to_string(t * kRounds + i),
                                       boost::posix_time::max_date_time);
         }
      });
   }
   for (std::thread& thread : threads)
      thread.join();
   EXPECT_EQ(kThreads * kRounds, allCalls.load());
   EXPECT_EQ(std::vector<std::string>(), outOfOrder);
   EXPECT_EQ((std::map<std::string, uint64_t>{{"j0", 2 * kRounds}, {"j1", 2 * kRounds}}),
             lastHeard);
}

} // namespace
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
