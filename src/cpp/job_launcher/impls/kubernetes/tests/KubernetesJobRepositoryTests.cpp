/*
 * Checks the repository's bookkeeping around its jobs: which pod leads to which job, which removed
 * jobs it still remembers, and the update ids it keeps in a job's plugin data. Calls that touch a
 * job's own records take a JobLock. The helpers addPod and podsOf take it for one call and let go,
 * which matters because removeJob waits for whoever holds that lock.
 */
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <job_launcher/impls/kubernetes/watch/KubernetesJobRepository.hpp>

#include "objects/KubernetesConstants.hpp"

#include <test_support/Latch.hpp>
#include <test_support/AssertionWatch.hpp>
#include <test_support/LogCapture.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

// Without a uid the plugin data gets no uid entry at all, rather than an empty one.
JobPtr makeJob(const std::string& id, const std::string& uid = std::string())
{
   JobPtr job = boost::make_shared<Job>();
   job->id = id;
   job->user = "alice";
   if (!uid.empty())
      job->pluginData[kKubernetesUidKey] = uid;
   return job;
}

void addPod(KubernetesJobRepository& repository, const JobPtr& job, const std::string& pod)
{
   JobLock lock = job->lock();
   repository.addJobPod(lock, job, pod);
}

// Reads the job's own record of its pods, not the repository's index, and copies it while the lock
// is held. It throws when no pod was ever recorded for the job, as the "pods" entry is then
// missing.
std::set<std::string> podsOf(const JobPtr& job)
{
   JobLock lock = job->lock();
   return boost::any_cast<std::set<std::string>>(job->pluginData.at("pods"));
}

TEST(KubernetesJobRepositoryTest, PodsLeadToTheirJobUntilTheJobIsRemoved)
{
   KubernetesJobRepository repository;
   JobPtr job = makeJob("job-1");
   repository.addJob(job);
   addPod(repository, job, "job-1-a");
   // The same pod again must change nothing: the record is a set, and two names are expected
   // below.
   addPod(repository, job, "job-1-a");
   addPod(repository, job, "job-1-b");

   EXPECT_EQ(job, repository.getJobForPod("job-1-a"));
   EXPECT_EQ(job, repository.getJobForPod("job-1-b"));
   EXPECT_FALSE(repository.getJobForPod("other"));
   EXPECT_EQ((std::set<std::string>{"job-1-a", "job-1-b"}), podsOf(job));

   repository.removeJob(job);
   EXPECT_FALSE(repository.getJob("job-1", "*"));
   EXPECT_FALSE(repository.getJobForPod("job-1-a"));
   EXPECT_FALSE(repository.getJobForPod("job-1-b"));
   // The job keeps its own record.
   EXPECT_EQ(2u, podsOf(job).size());
}

// The index from pods to jobs holds one job per pod, so the second call replaces the first. The
// first job's own set is not touched by that, and removing a job goes by this set.
TEST(KubernetesJobRepositoryTest, APodRecordedForASecondJobMovesButTheFirstStillForgetsIt)
{
   KubernetesJobRepository repository;
   JobPtr first = makeJob("first");
   JobPtr second = makeJob("second");
   repository.addJob(first);
   repository.addJob(second);
   addPod(repository, first, "shared");
   addPod(repository, second, "shared");

   EXPECT_EQ(second, repository.getJobForPod("shared"));
   EXPECT_EQ(std::set<std::string>{"shared"}, podsOf(first));

   repository.removeJob(first);
   EXPECT_FALSE(repository.getJobForPod("shared"));
   EXPECT_EQ(second, repository.getJob("second", "*"));
}

TEST(KubernetesJobRepositoryTest, JobsWithoutPodsAreRemovedByIdAlone)
{
   KubernetesJobRepository repository;
   // No pod and no uid are given, so the removal has neither record to work with.
   JobPtr job = makeJob("job-1");
   JobPtr other = makeJob("job-2");
   repository.addJob(job);
   repository.addJob(other);
   addPod(repository, other, "job-2-a");

   repository.removeJob(job);
   EXPECT_FALSE(repository.getJob("job-1", "*"));
   EXPECT_EQ(other, repository.getJobForPod("job-2-a"));
}

// The cluster may give a removed job's name to another Job: the repository
// keeps out the Job it removed, by its uid, and no other.
TEST(KubernetesJobRepositoryTest, RemovedJobsAreRememberedByTheirUidsNotTheirNames)
{
   KubernetesJobRepository repository;
   JobPtr pruned = makeJob("job-1", "uid-a");
   repository.addJob(pruned);
   repository.removeJob(pruned);
   EXPECT_TRUE(repository.wasRemoved("uid-a"));
   EXPECT_FALSE(repository.wasRemoved("job-1"));
   // An empty uid never matches, although jobs without a uid exist.
   EXPECT_FALSE(repository.wasRemoved(""));

   // Refused for its uid: the name is free again by now, as the next job with the same name shows.
   EXPECT_FALSE(repository.addFetchedJob(makeJob("job-1", "uid-a")));
   JobPtr later = makeJob("job-1", "uid-b");
   EXPECT_TRUE(repository.addFetchedJob(later));
   EXPECT_EQ(later, repository.getJob("job-1", "*"));

   // The last ones only, however many jobs have the one name.
   for (std::size_t i = 0; i < KubernetesJobRepository::kRemovedJobsRemembered; ++i)
   {
      // Adds as many removals as the repository remembers. Were the limit 3, the removals would be
      // uid-a, uid-0, uid-1, uid-2, and uid-a, the oldest, would drop out while the three others
      // stay.
      JobPtr job = makeJob("job-2", "uid-" + std::to_string(i));
      repository.addJob(job);
      repository.removeJob(job);
   }
   EXPECT_FALSE(repository.wasRemoved("uid-a"));
   EXPECT_TRUE(repository.wasRemoved("uid-0"));
   EXPECT_TRUE(repository.wasRemoved(
      "uid-" + std::to_string(KubernetesJobRepository::kRemovedJobsRemembered - 1)));
}

TEST(KubernetesJobRepositoryTest, TheThreeUpdateIdsStartAtZeroAndAreIndependent)
{
   KubernetesJobRepository repository;
   JobPtr job = makeJob("job-1");
   // The getters and setters take the lock as an argument, so one lock is held across the whole
   // test.
   JobLock lock = job->lock();

   EXPECT_EQ(0u, repository.getLastEventId(lock, job));
   // Once read, the id is present in the plugin data as a zero. The cast needs exactly this
   // integer type.
   EXPECT_EQ(uint_least64_t(0), boost::any_cast<uint_least64_t>(job->pluginData.at("eventid")));

   repository.setLastEventId(lock, job, 7);
   repository.setLastPodUpdateId(lock, job, 3);
   EXPECT_EQ(7u, repository.getLastEventId(lock, job));
   EXPECT_EQ(3u, repository.getLastPodUpdateId(lock, job));
   // Still zero after the two others were set to different values, so the ids do not share a
   // record.
   EXPECT_EQ(0u, repository.getLastServiceUpdateId(lock, job));

   // The setters do not compare: the caller decides what is newer.
   repository.setLastEventId(lock, job, 2);
   EXPECT_EQ(2u, repository.getLastEventId(lock, job));
}

TEST(KubernetesJobRepositoryTest, ALockThatDoesNotOwnTheJobIsReportedAndTheCallGoesOn)
{
   test::ScopedLogCapture capture(core::log::LogLevel::WARNING);
   test::ExpectedAssertions expected;
   KubernetesJobRepository repository;
   JobPtr job = makeJob("job-1");
   // Built without a mutex, so it owns nothing and owns_lock() is false.
   JobLock notHeld;

   repository.setLastServiceUpdateId(notHeld, job, 5);
   EXPECT_TRUE(capture.contains("ASSERTION FAILED: jobLock.owns_lock()"));
   // The value was stored in spite of the failed assertion: the check reports, it does not turn
   // the call away.
   EXPECT_EQ(5u, repository.getLastServiceUpdateId(notHeld, job));
}

TEST(KubernetesJobRepositoryTest, RemovingAJobWaitsForAHolderOfItsLock)
{
   KubernetesJobRepository repository;
   JobPtr job = makeJob("job-1");
   repository.addJob(job);
   addPod(repository, job, "job-1-a");

   test::Latch removed(1);
   // Taken before the thread starts, so removeJob is certain to find the job locked.
   JobLock held = job->lock();
   std::thread remover([&]() {
      repository.removeJob(job);
      removed.countDown();
   });

   // The id leaves at once; the pods only once the holder is done with the job.
   EXPECT_FALSE(removed.waitFor(std::chrono::milliseconds(100)));
   // Added while the removal is waiting. The removal reads the job's pods after it gets the lock,
   // so this late pod must be forgotten as well.
   repository.addJobPod(held, job, "job-1-b");
   held.unlock();
   EXPECT_TRUE(removed.waitFor());
   // The thread uses this test's locals by reference and must be joined before they go; destroying
   // a joinable std::thread ends the program.
   remover.join();

   EXPECT_FALSE(repository.getJob("job-1", "*"));
   EXPECT_FALSE(repository.getJobForPod("job-1-a"));
   EXPECT_FALSE(repository.getJobForPod("job-1-b"));
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
