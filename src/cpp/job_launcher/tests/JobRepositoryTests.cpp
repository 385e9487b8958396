/*
 * Exercises the job repository's lookup, listing, adding and removal, first on one thread and then
 * on several at once. Both tests build bare jobs that carry just an id and a user, the two fields
 * the checks depend on. The first test is one running sequence: each expectation relies on the
 * jobs added or removed before it. The second lets writers and a reader share one repository and
 * checks the totals after all threads have joined.
 */
#include <job_launcher/impls/JobRepository.hpp>

#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace {

JobPtr makeJob(const std::string& id, const std::string& user)
{
   JobPtr job = boost::make_shared<Job>();
   job->id = id;
   job->user = user;
   return job;
}

// Keeps the order of the input, so comparing the result also checks the order of a listing.
std::vector<std::string> ids(const std::vector<JobPtr>& jobs)
{
   std::vector<std::string> result;
   for (const JobPtr& job : jobs)
      result.push_back(job->id);
   return result;
}

TEST(JobRepositoryTest, LooksUpByIdAndUser)
{
   JobRepository repository;
   EXPECT_TRUE(repository.getJobs("*").empty());
   EXPECT_EQ(0u, repository.getJobCount());

   JobPtr first = makeJob("b", "bob");
   EXPECT_TRUE(repository.addJob(first));
   EXPECT_TRUE(repository.addJob(makeJob("a10", "alice")));
   EXPECT_TRUE(repository.addJob(makeJob("a2", "*")));

   // Compares pointers: the lookup must return the very object that was added, not an equal copy.
   EXPECT_EQ(first, repository.getJob("b", "*"));
   EXPECT_EQ(first, repository.getJob("b", "bob"));
   EXPECT_FALSE(repository.getJob("b", "alice"));
   EXPECT_FALSE(repository.getJob("missing", "*"));
   // A job whose own user is "*" is no wildcard.
   EXPECT_FALSE(repository.getJob("a2", "alice"));

   // Ids sort as text, not by number or by insertion: "a10" precedes "a2" because '1' is below
   // '2'.
   EXPECT_EQ(std::vector<std::string>({"a10", "a2", "b"}), ids(repository.getJobs("*")));
   EXPECT_EQ(std::vector<std::string>({"a10"}), ids(repository.getJobs("alice")));
   EXPECT_EQ(3u, repository.getJobCount());

   // A second job of the same id is refused and the first one stays.
   EXPECT_FALSE(repository.addJob(makeJob("b", "carol")));
   EXPECT_EQ(first, repository.getJob("b", "*"));

   // Removal goes by id, whichever job object names it.
   repository.removeJob(makeJob("b", "someone"));
   EXPECT_FALSE(repository.getJob("b", "*"));
   repository.removeJob(makeJob("never-added", ""));
   EXPECT_EQ(2u, repository.getJobCount());
}

TEST(JobRepositoryTest, ConcurrentWritersAndReaders)
{
   const int kWriters = 4;
   const int kJobsPerWriter = 200;
   JobRepository repository;

   std::vector<std::thread> threads;
   for (int w = 0; w < kWriters; ++w)
   {
      // The writer number is captured by value because the loop changes it while threads run.
      threads.emplace_back([&repository, w] {
         const std::string user = "user" + std::to_string(w);
         for (int i = 0; i < kJobsPerWriter; ++i)
         {
            JobPtr job = makeJob(user + "-" + std::to_string(i), user);
            // The writer number in the id keeps threads from colliding, so each add must succeed.
            EXPECT_TRUE(repository.addJob(job));
            EXPECT_EQ(job, repository.getJob(job->id, user));
            // Every other job leaves again.
            if (i % 2 == 1)
               repository.removeJob(job);
         }
      });
   }
   // How many jobs this reader sees depends on timing, so it checks just their user.
   threads.emplace_back([&repository] {
      for (int i = 0; i < kJobsPerWriter; ++i)
         for (const JobPtr& job : repository.getJobs("user0"))
            EXPECT_EQ("user0", job->user);
   });
   for (std::thread& thread : threads)
      thread.join();

   // Odd indexes were removed: 4 * 200 / 2 = 400 jobs remain, 100 per writer.
   EXPECT_EQ(static_cast<uint64_t>(kWriters * kJobsPerWriter / 2), repository.getJobCount());
   for (int w = 0; w < kWriters; ++w)
      EXPECT_EQ(static_cast<size_t>(kJobsPerWriter / 2),
                repository.getJobs("user" + std::to_string(w)).size());
}

} // namespace
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
