#include <job_launcher/impls/JobPruner.hpp>

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <test_support/LogCapture.hpp>
#include <test_support/ManualClock.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace {

using boost::posix_time::hours;
using boost::posix_time::microseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using test::ManualClock;

const ptime kStart(boost::gregorian::date(2024, 3, 1), hours(10));
const boost::posix_time::time_duration kExpiry = hours(24);
const boost::posix_time::time_duration kInterval = hours(1);

class JobPrunerTest : public ::testing::Test
{
protected:
   JobPrunerTest()
      : clock_(boost::make_shared<ManualClock>(io_, kStart)),
        repository_(boost::make_shared<JobRepository>()), pruner_(makePruner(kExpiry))
   {}

   JobPrunerPtr makePruner(const boost::posix_time::time_duration& expiry)
   {
      return boost::make_shared<JobPruner>(
         io_, repository_, expiry, kInterval,
         [this](const JobPtr& job, const boost::function<void()>& onSuccess,
                const boost::function<void(const core::Error&)>& onFailure) {
            pruned_.push_back(job->id);
            if (holdPrunes_)
               held_.push_back({onSuccess, onFailure});
            else if (failPrunes_)
               onFailure(core::systemError(EIO, "cluster unreachable", ERROR_LOCATION));
            else
               onSuccess();
         },
         clock_);
   }

   JobPtr addJob(const std::string& id, const std::string& status, ptime lastUpdate)
   {
      JobPtr job = boost::make_shared<Job>();
      job->id = id;
      job->status = status;
      job->lastUpdateTime = lastUpdate;
      repository_->addJob(job);
      return job;
   }

   void schedule(const JobPtr& job)
   {
      JobLock lock = job->lock();
      pruner_->scheduleJobPruning(lock, job);
   }

   // Runs what is ready, including what that posts in turn; bounded.
   void runReady()
   {
      for (int round = 0; round < 20; ++round)
      {
         io_.restart();
         if (io_.poll() == 0)
            return;
      }
   }

   void advance(const boost::posix_time::time_duration& step)
   {
      clock_->advance(step);
      runReady();
   }

   boost::asio::io_context io_;
   boost::shared_ptr<ManualClock> clock_;
   JobRepositoryPtr repository_;
   JobPrunerPtr pruner_;
   std::vector<std::string> pruned_;
   bool failPrunes_ = false;
   // Held prunes wait here for the test to end them.
   bool holdPrunes_ = false;
   std::vector<std::pair<boost::function<void()>, boost::function<void(const core::Error&)>>> held_;
};

TEST_F(JobPrunerTest, ExpiredJobIsPostedWithoutATimer)
{
   JobPtr job = addJob("done", "Finished", kStart - kExpiry - seconds(1));
   schedule(job);
   EXPECT_EQ(0, clock_->pendingTimers());
   // Posted, not run under the caller's lock.
   EXPECT_TRUE(pruned_.empty());
   runReady();
   EXPECT_EQ(std::vector<std::string>({"done"}), pruned_);
   EXPECT_FALSE(repository_->getJob("done", "*"));
}

TEST_F(JobPrunerTest, TimerPrunesAtLastUpdatePlusExpiry)
{
   JobPtr job = addJob("j", "Failed", kStart);
   schedule(job);
   EXPECT_EQ(1, clock_->pendingTimers());

   advance(kExpiry - seconds(1));
   EXPECT_TRUE(pruned_.empty());
   // Due to the second: the whole-second age is not above the expiry yet,
   // so the timer re-schedules, which finds the time has come.
   advance(seconds(1));
   EXPECT_EQ(std::vector<std::string>({"j"}), pruned_);
   EXPECT_EQ(0u, repository_->getJobCount());
}

TEST_F(JobPrunerTest, UpdatedJobIsReArmedAndDroppedJobIsLeft)
{
   JobPtr moved = addJob("moved", "Finished", kStart);
   schedule(moved);
   {
      JobLock lock = moved->lock();
      moved->lastUpdateTime = kStart + hours(5);
   }
   JobPtr dropped = addJob("dropped", "Finished", kStart);
   schedule(dropped);
   repository_->removeJob(dropped);
   dropped.reset();

   advance(kExpiry);
   EXPECT_TRUE(pruned_.empty());
   EXPECT_EQ(1, clock_->pendingTimers());
   advance(hours(5));
   EXPECT_EQ(std::vector<std::string>({"moved"}), pruned_);
}

// Every pod update of a completed job schedules it again (a re-list replays
// them all): one timer serves them, and it follows the job's latest time.
TEST_F(JobPrunerTest, ThousandsOfSchedulesOfOneJobArmOneTimer)
{
   JobPtr job = addJob("busy", "Killed", kStart);
   for (int update = 0; update < 5000; ++update)
      schedule(job);
   EXPECT_EQ(1, clock_->pendingTimers());
   EXPECT_EQ(1u, pruner_->armedTimers());

   // An update that moves the job's time re-arms that one timer when it
   // expires, at the new prune time.
   {
      JobLock lock = job->lock();
      job->lastUpdateTime = kStart + hours(2);
   }
   schedule(job);
   advance(kExpiry);
   EXPECT_TRUE(pruned_.empty());
   EXPECT_EQ(1, clock_->pendingTimers());
   advance(hours(2));
   EXPECT_EQ(std::vector<std::string>({"busy"}), pruned_);
   EXPECT_EQ(0, clock_->pendingTimers());
   EXPECT_EQ(0u, pruner_->armedTimers());
}

TEST_F(JobPrunerTest, APrunedJobsTimerIsCancelledAndAJobOfTheSameIdLaterGetsItsOwn)
{
   JobPtr job = addJob("old", "Finished", kStart - kExpiry - hours(1));
   JobPtr later = addJob("later", "Finished", kStart);
   schedule(later);
   EXPECT_EQ(1u, pruner_->armedTimers());
   // The periodic pass prunes the expired job; the other keeps its timer.
   pruner_->pruneJobs();
   runReady();
   EXPECT_EQ(std::vector<std::string>({"old"}), pruned_);
   EXPECT_EQ(1u, pruner_->armedTimers());

   // A job pruned by the pass while its timer waits: the timer goes with it.
   {
      JobLock lock = later->lock();
      later->lastUpdateTime = kStart - kExpiry - hours(1);
   }
   pruner_->pruneJobs();
   runReady();
   EXPECT_EQ(0u, pruner_->armedTimers());
   EXPECT_EQ(0, clock_->pendingTimers());
   advance(kExpiry + hours(1));
   EXPECT_EQ(std::vector<std::string>({"old", "later"}), pruned_);

   // A new job under a pruned one's id is a job of its own.
   JobPtr again = addJob("later", "Finished", kStart + kExpiry + hours(1));
   schedule(again);
   EXPECT_EQ(1u, pruner_->armedTimers());
}

TEST_F(JobPrunerTest, JobWithoutUpdateTimeIsNeverPrunedAndArmsNothing)
{
   JobPtr job = addJob("unset", "Finished", ptime());
   schedule(job);
   EXPECT_EQ(0, clock_->pendingTimers());
   runReady();
   pruner_->pruneJobs();
   runReady();
   EXPECT_TRUE(pruned_.empty());
}

TEST_F(JobPrunerTest, PassTakesOnlyCompletedJobsOlderThanTheExpiry)
{
   test::ScopedLogCapture capture(core::log::LogLevel::INFO);
   pruner_->pruneJobs();
   EXPECT_TRUE(capture.contains("Pruning 0 jobs"));

   // Fractions of the current second do not count towards the age.
   clock_->advance(microseconds(400000));
   addJob("exact", "Canceled", kStart - kExpiry);
   addJob("running", "Running", kStart - hours(1000));
   addJob("pending", "Pending", kStart - hours(1000));
   addJob("suspended", "Suspended", kStart - hours(1000));
   pruner_->pruneJobs();
   EXPECT_TRUE(pruned_.empty());

   clock_->advance(seconds(1));
   pruner_->pruneJobs();
   EXPECT_EQ(std::vector<std::string>({"exact"}), pruned_);
   EXPECT_TRUE(capture.contains("Pruning 1 jobs"));
}

TEST_F(JobPrunerTest, FailedPruneKeepsTheJobForTheNextPass)
{
   test::ScopedLogCapture capture(core::log::LogLevel::ERROR);
   addJob("stuck", "Finished", kStart - kExpiry - hours(1));
   failPrunes_ = true;
   pruner_->pruneJobs();
   EXPECT_TRUE(capture.contains("Could not prune job: stuck"));
   EXPECT_TRUE(capture.contains("cluster unreachable"));
   EXPECT_TRUE(repository_->getJob("stuck", "*"));

   failPrunes_ = false;
   pruner_->start();
   advance(kInterval);
   EXPECT_EQ(std::vector<std::string>({"stuck", "stuck"}), pruned_);
   EXPECT_FALSE(repository_->getJob("stuck", "*"));
   // The periodic pass re-armed itself.
   EXPECT_EQ(1, clock_->pendingTimers());
}

TEST_F(JobPrunerTest, AJobIsHandedToTheActionOnceWhileItsPruningIsUnderWay)
{
   test::ScopedLogCapture capture(core::log::LogLevel::ERROR);
   JobPtr job = addJob("done", "Finished", kStart - kExpiry - hours(1));
   holdPrunes_ = true;
   pruner_->pruneJobs();
   // A second pass and the job's own schedule while the first is under way.
   pruner_->pruneJobs();
   schedule(job);
   runReady();
   EXPECT_EQ(std::vector<std::string>({"done"}), pruned_);

   // A failed pruning lets the next one through, and a successful one ends it.
   ASSERT_EQ(1u, held_.size());
   held_[0].second(core::systemError(EIO, "cluster unreachable", ERROR_LOCATION));
   EXPECT_TRUE(capture.contains("Could not prune job: done"));
   pruner_->pruneJobs();
   ASSERT_EQ(2u, held_.size());
   held_[1].first();
   EXPECT_FALSE(repository_->getJob("done", "*"));
   EXPECT_EQ(std::vector<std::string>({"done", "done"}), pruned_);
}

TEST_F(JobPrunerTest, ZeroExpiryPrunesAsSoonAsScheduled)
{
   pruner_ = makePruner(hours(0));
   schedule(addJob("now", "Finished", kStart));
   runReady();
   EXPECT_EQ(std::vector<std::string>({"now"}), pruned_);
}

TEST_F(JobPrunerTest, ReleasedPrunerLeavesItsTimersWithoutEffect)
{
   schedule(addJob("a", "Finished", kStart));
   pruner_->start();
   pruner_.reset();
   advance(kExpiry + kInterval);
   EXPECT_TRUE(pruned_.empty());
   EXPECT_EQ(0, clock_->pendingTimers());
}

TEST_F(JobPrunerTest, JobThatLeftTheCompletedStatusesIsNotPrunedByItsOldTimer)
{
   JobPtr job = addJob("back", "Finished", kStart);
   schedule(job);
   {
      JobLock lock = job->lock();
      job->status = "Running";
   }
   advance(kExpiry + hours(1));
   EXPECT_TRUE(pruned_.empty());
   EXPECT_EQ(0, clock_->pendingTimers());
}

} // namespace
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
