#include <job_launcher/impls/JobStatusStream.hpp>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include <shared_core/WeakHandler.hpp>

#include <gtest/gtest.h>

#include <test_support/Latch.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;

const ptime kStreamStart(boost::gregorian::date(2021, 1, 1), boost::posix_time::hours(0));

// One call of the data callback: (request id, sequence id) pairs, the status
// object's text and its status.
struct Delivery
{
   std::vector<std::pair<uint64_t, uint64_t>> sequences;
   std::string status;
   std::string state;
};

class JobStatusStreamTest : public ::testing::Test
{
protected:
   JobStatusStreamTest() { startStream(); }

   // A new stream, subscribed after every subscriber there is.
   void startStream()
   {
      stream_ = boost::make_shared<JobStatusStream>(
         repository_, notifier_,
         [this](const std::vector<plugins::StreamSequence>& sequences, core::json::Object& status) {
            Delivery delivery;
            for (const plugins::StreamSequence& sequence : sequences)
               delivery.sequences.emplace_back(sequence.requestId, sequence.seqId);
            delivery.status = status.write();
            delivery.state = status["status"].getString();
            deliveries_.push_back(delivery);
         });
      stream_->start();
   }

   // Each delivery as "status:(request,sequence)...".
   std::vector<std::string> told() const
   {
      std::vector<std::string> lines;
      for (const Delivery& delivery : deliveries_)
      {
         std::string line = delivery.state + ":";
         for (const auto& sequence : delivery.sequences)
            line +=
               "(" + std::to_string(sequence.first) + "," + std::to_string(sequence.second) + ")";
         lines.push_back(line);
      }
      return lines;
   }

   JobPtr addJob(const std::string& id, const std::string& user,
                 const std::string& status = "Pending")
   {
      JobPtr job = boost::make_shared<Job>();
      job->id = id;
      job->user = user;
      job->name = "name-" + id;
      job->status = status;
      repository_->addJob(job);
      return job;
   }

   void setStatus(const JobPtr& job, const std::string& status, const std::string& message = "")
   {
      JobLock lock = job->lock();
      notifier_->updateJobStatus(lock, job, status, message, kStreamStart + seconds(++clock_));
   }

   static JobStatusChange lastChange(const JobPtr& job)
   {
      JobLock lock = job->lock();
      return job->lastStatusChange(lock);
   }

   JobRepositoryPtr repository_ = boost::make_shared<JobRepository>();
   JobStatusNotifierPtr notifier_ = boost::make_shared<JobStatusNotifier>();
   JobStatusStreamPtr stream_;
   std::vector<Delivery> deliveries_;
   int clock_ = 0;
};

TEST_F(JobStatusStreamTest, AllJobsRequestGetsEachCurrentStatusInIdOrder)
{
   addJob("b", "alice", "Running");
   addJob("a", "alice");
   addJob("c", "bob");
   stream_->addRequest(1, "alice", "*");
   ASSERT_EQ(2u, deliveries_.size());
   EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}}), deliveries_[0].sequences);
   EXPECT_EQ(R"({"id":"a","status":"Pending","name":"name-a"})", deliveries_[0].status);
   EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{1, 2}}), deliveries_[1].sequences);

   // "*" as the user sees every user's jobs.
   deliveries_.clear();
   stream_->addRequest(2, "*", "*");
   EXPECT_EQ(3u, deliveries_.size());

   // The same id again is ignored.
   deliveries_.clear();
   stream_->addRequest(2, "*", "*");
   EXPECT_TRUE(deliveries_.empty());
}

TEST_F(JobStatusStreamTest, ChangeReachesAllJobsRequestsThenJobRequestsInOneCall)
{
   JobPtr job = addJob("j", "alice");
   addJob("other", "bob");
   stream_->addRequest(7, "alice", "*");
   stream_->addRequest(3, "alice", "j");
   stream_->addRequest(9, "bob", "*");
   deliveries_.clear();

   setStatus(job, "Running", "started");
   ASSERT_EQ(1u, deliveries_.size());
   EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{7, 2}, {3, 2}}),
             deliveries_[0].sequences);
   EXPECT_EQ(R"({"id":"j","status":"Running","statusMessage":"started","name":"name-j"})",
             deliveries_[0].status);

   // A job nobody follows and no all-jobs user matches: nothing is sent.
   deliveries_.clear();
   JobPtr unseen = boost::make_shared<Job>();
   unseen->id = "unseen";
   unseen->user = "carol";
   setStatus(unseen, "Running");
   EXPECT_TRUE(deliveries_.empty());
}

TEST_F(JobStatusStreamTest, RemovedRequestsStopAndStartOverAtOne)
{
   JobPtr job = addJob("j", "alice");
   stream_->addRequest(1, "alice", "j");
   stream_->addRequest(2, "alice", "j");
   stream_->removeRequest(1);
   stream_->removeRequest(42);
   deliveries_.clear();

   setStatus(job, "Running");
   ASSERT_EQ(1u, deliveries_.size());
   EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{2, 2}}), deliveries_[0].sequences);

   stream_->addRequest(1, "alice", "j");
   EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}}), deliveries_.back().sequences);

   // A job of another user is not sent, but the request stays subscribed.
   deliveries_.clear();
   stream_->addRequest(5, "bob", "j");
   EXPECT_TRUE(deliveries_.empty());
   setStatus(job, "Finished");
   ASSERT_EQ(1u, deliveries_.size());
   EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{1, 2}, {2, 3}, {5, 1}}),
             deliveries_[0].sequences);
}

// A delivery that comes late, of the state a request was sent already or of
// an earlier one, sends nothing: also to a request added after the job's end.
TEST_F(JobStatusStreamTest, EachRequestIsToldAJobsEndOnce)
{
   JobPtr job = addJob("j", "alice", "Running");
   stream_->addRequest(1, "alice", "*");
   setStatus(job, "Suspended");
   const JobStatusChange suspended = lastChange(job);
   setStatus(job, "Killed");
   stream_->addRequest(2, "alice", "j");
   stream_->addRequest(3, "alice", "*");
   stream_->onJobStatusUpdate(job, lastChange(job));
   stream_->onJobStatusUpdate(job, suspended);

   EXPECT_EQ(std::vector<std::string>({"Running:(1,1)", "Suspended:(1,2)", "Killed:(1,3)",
                                       "Killed:(2,1)", "Killed:(3,1)"}),
             told());
   EXPECT_EQ(R"({"id":"j","status":"Killed","name":"name-j"})", deliveries_.back().status);
}

// The job's next change lands after the notifier has changed it and before
// the stream has delivered that change: it is made by a subscriber ahead of
// the stream, on the notifying thread or, while that subscriber holds the
// delivery, on another one.
TEST_F(JobStatusStreamTest, EachStateReachesARequestOnceInOrderWhenTheNextChangeComesFirst)
{
   for (bool onAnotherThread : {false, true})
   {
      const std::string user = onAnotherThread ? "threaded" : "nested";
      SCOPED_TRACE(user);
      JobPtr job = addJob("job-" + user, user);
      std::thread other;
      auto ahead =
         notifier_->subscribeAll([&](const JobPtr& changed, const JobStatusChange& change) {
            if (change.status != "Running")
               return;
            if (!onAnotherThread)
            {
               setStatus(changed, "Killed");
               return;
            }
            auto made = std::make_shared<test::Latch>(1);
            other = std::thread([this, changed, made] {
               setStatus(changed, "Killed");
               made->countDown();
            });
            EXPECT_TRUE(made->waitFor());
         });
      startStream();
      deliveries_.clear();
      stream_->addRequest(1, user, "*");
      stream_->addRequest(2, user, job->id);

      setStatus(job, "Running");
      if (other.joinable())
         other.join();
      EXPECT_EQ(std::vector<std::string>(
                   {"Pending:(1,1)", "Pending:(2,1)", "Running:(1,2)(2,2)", "Killed:(1,3)(2,3)"}),
                told());
   }
}

TEST_F(JobStatusStreamTest, ARequestAddedWhileADeliveryWaitsGetsTheStateOnce)
{
   JobPtr job = addJob("j", "alice");
   auto ahead = notifier_->subscribeAll([this](const JobPtr&, const JobStatusChange& change) {
      if (change.status != "Running")
         return;
      stream_->addRequest(2, "alice", "j");
      stream_->addRequest(3, "alice", "*");
   });
   startStream();
   deliveries_.clear();
   stream_->addRequest(1, "alice", "*");

   setStatus(job, "Running");
   setStatus(job, "Finished");
   EXPECT_EQ(std::vector<std::string>({"Pending:(1,1)", "Running:(2,1)", "Running:(3,1)",
                                       "Running:(1,2)", "Finished:(1,3)(3,2)(2,2)"}),
             told());
}

TEST_F(JobStatusStreamTest, WhatIsKeptOfARequestGoesWithItAndWhatIsKeptOfAJobWithTheJob)
{
   // An id used again after its request ended is a new request.
   JobPtr ended = addJob("ended", "alice");
   stream_->addRequest(1, "alice", "*");
   setStatus(ended, "Killed");
   stream_->removeRequest(1);
   stream_->addRequest(1, "alice", "*");
   EXPECT_EQ(std::vector<std::string>({"Pending:(1,1)", "Killed:(1,2)", "Killed:(1,1)"}), told());

   // A hundred jobs come and go: the request keeps a few entries, not one
   // for each, and still that of the job that stays.
   for (int i = 0; i < 100; ++i)
   {
      JobPtr passing = addJob("passing-" + std::to_string(i), "alice");
      setStatus(passing, "Running");
      repository_->removeJob(passing);
   }
   EXPECT_LT(stream_->keptJobCount(1), 10u);
   deliveries_.clear();
   stream_->onJobStatusUpdate(ended, lastChange(ended));
   EXPECT_TRUE(deliveries_.empty());

   // A job made anew under a known id is another job, its changes numbered
   // from the start.
   repository_->removeJob(ended);
   ended.reset();
   JobPtr anew = addJob("ended", "alice");
   setStatus(anew, "Running");
   EXPECT_EQ(std::vector<std::string>({"Running:(1,102)"}), told());
}

TEST_F(JobStatusStreamTest, ReleasedStreamIgnoresLaterChanges)
{
   JobPtr job = addJob("j", "alice");
   stream_->addRequest(1, "alice", "*");
   deliveries_.clear();
   // The stream's subscription reaches it the same way: weakly.
   auto update = core::weakHandler(stream_, &JobStatusStream::onJobStatusUpdate);
   JobStatusChange change = lastChange(job);
   change.status = "Running";
   change.revision = 1;
   update(job, change);
   EXPECT_EQ(1u, deliveries_.size());
   stream_.reset();
   change.revision = 2;
   update(job, change);
   setStatus(job, "Running");
   EXPECT_EQ(1u, deliveries_.size());
}

} // namespace
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
