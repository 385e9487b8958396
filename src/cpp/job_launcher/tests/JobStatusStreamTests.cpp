#include <job_launcher/impls/JobStatusStream.hpp>

#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include <shared_core/WeakHandler.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;

const ptime kStreamStart(boost::gregorian::date(2021, 1, 1), boost::posix_time::hours(0));

// One call of the data callback: (request id, sequence id) pairs and the status text.
struct Delivery
{
   std::vector<std::pair<uint64_t, uint64_t>> sequences;
   std::string status;
};

class JobStatusStreamTest : public ::testing::Test
{
protected:
   JobStatusStreamTest()
   {
      stream_ = boost::make_shared<JobStatusStream>(
         repository_, notifier_,
         [this](const std::vector<plugins::StreamSequence>& sequences, core::json::Object& status) {
            Delivery delivery;
            for (const plugins::StreamSequence& sequence : sequences)
               delivery.sequences.emplace_back(sequence.requestId, sequence.seqId);
            delivery.status = status.write();
            deliveries_.push_back(delivery);
         });
      stream_->start();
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

// A delivery reads the job's state as it sends it, so two deliveries may
// meet one end: each request is told it once, also a request that came
// after it.
TEST_F(JobStatusStreamTest, EachRequestIsToldAJobsEndOnce)
{
   JobPtr job = addJob("j", "alice", "Running");
   stream_->addRequest(1, "alice", "*");
   setStatus(job, "Killed");
   stream_->addRequest(2, "alice", "j");
   stream_->addRequest(3, "alice", "*");
   // The late delivery of an earlier change that meets the end.
   stream_->onJobStatusUpdate(job);

   std::vector<std::vector<std::pair<uint64_t, uint64_t>>> told;
   for (const Delivery& delivery : deliveries_)
      told.push_back(delivery.sequences);
   EXPECT_EQ((std::vector<std::vector<std::pair<uint64_t, uint64_t>>>{
                {{1, 1}}, {{1, 2}}, {{2, 1}}, {{3, 1}}}),
             told);
   EXPECT_EQ(R"({"id":"j","status":"Killed","name":"name-j"})", deliveries_.back().status);
}

TEST_F(JobStatusStreamTest, ReleasedStreamIgnoresLaterChanges)
{
   JobPtr job = addJob("j", "alice");
   stream_->addRequest(1, "alice", "*");
   deliveries_.clear();
   // The stream's subscription reaches it the same way: weakly.
   auto update = core::weakHandler(stream_, &JobStatusStream::onJobStatusUpdate);
   update(job);
   EXPECT_EQ(1u, deliveries_.size());
   stream_.reset();
   update(job);
   setStatus(job, "Running");
   EXPECT_EQ(1u, deliveries_.size());
}

} // namespace
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
