#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/weak_ptr.hpp>

#include <gtest/gtest.h>

#include <test_support/LogCapture.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "ApiFixture.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using test::ApiFixture;
using test::requestCount;
using test::kubernetes::Resource;

TEST(ApiTest, AnInvalidUrlFailsInitBeforeAnythingReachesTheCluster)
{
   for (const std::string url : {"not a url", "ftp://127.0.0.1:1/", "https://"})
   {
      SCOPED_TRACE(url);
      ApiFixture fixture;
      fixture.create(boost::posix_time::hours(24), url);
      core::Error error = fixture.api->init();
      EXPECT_EQ(EINVAL, error.getCode()) << error.asString();
      EXPECT_EQ(0u, fixture.cluster.server().requestCount());
   }
}

TEST(ApiTest, ASubscriptionStoredUnderATakenKeyEndsTheOneBefore)
{
   ApiFixture fixture;
   ASSERT_FALSE(fixture.start());
   JobPtr job = boost::make_shared<Job>();
   job->id = "job-s";
   job->status = Job::kPending;

   std::vector<std::string> calls;
   std::mutex mutex;
   auto subscriber = [&](const std::string& name) {
      return fixture.api->notifier()->subscribe(job->id,
                                                [&, name](const JobPtr&, const JobStatusChange&) {
                                                   std::lock_guard<std::mutex> lock(mutex);
                                                   calls.push_back(name);
                                                });
   };
   fixture.api->addJobSubscription("CREATE.job-s", subscriber("first"));
   fixture.api->addJobSubscription("CREATE.job-s", subscriber("second"));
   fixture.setStatus(job, Job::kRunning);
   fixture.api->removeJobSubscription("CREATE.job-s");
   fixture.setStatus(job, Job::kFinished);

   std::lock_guard<std::mutex> lock(mutex);
   EXPECT_EQ(std::vector<std::string>{"second"}, calls);
}

// Runs the I/O context on this thread, a handler at a time, until the
// condition holds; false when it does not within the time.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& condition)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   io.restart();
   while (!condition())
   {
      if (std::chrono::steady_clock::now() >= deadline)
         return false;
      io.run_one_for(std::chrono::milliseconds(50));
   }
   return true;
}

TEST(ApiTest, APruneThatRunsAfterTheApiIsGoneDoesNothing)
{
   for (bool apiAlive : {true, false})
   {
      SCOPED_TRACE(apiAlive ? "Api alive" : "Api gone");
      // Jobs expire at once; the pool never starts, so this thread runs
      // every handler itself.
      ApiFixture fixture;
      fixture.create(boost::posix_time::seconds(0));
      ASSERT_FALSE(fixture.api->init());
      JobRepositoryPtr repository = fixture.api->repository();
      boost::asio::io_context& io = fixture.communicator->getIoService();

      // The pod watch adds the finished job from the cluster; the handler
      // that completes it posts its prune, which has not run yet.
      fixture.cluster.put(Resource::Jobs, test::kubernetes::jobObject("job-p"));
      fixture.cluster.put(Resource::Pods,
                          test::kubernetes::podObject("job-p-1", "job-p", "Succeeded"));
      ASSERT_TRUE(runUntil(io, [&] {
         JobPtr job = repository->getJob("job-p", "*");
         return job && job->isCompleted();
      }));

      test::ScopedLogCapture log(core::log::LogLevel::ERROR);
      if (apiAlive)
      {
         // The same prune with the Api in place deletes the job.
         EXPECT_TRUE(runUntil(io, [&] { return !repository->getJob("job-p", "*"); }));
         EXPECT_LT(0u, requestCount(fixture.cluster, "DELETE", "job-p"));
         continue;
      }
      boost::weak_ptr<Api> weak = fixture.api;
      fixture.api.reset();
      ASSERT_TRUE(weak.expired());
      io.restart();
      io.poll();
      // Neither callback ran: the job is still there and no failure was logged.
      EXPECT_TRUE(repository->getJob("job-p", "*"));
      EXPECT_FALSE(log.contains("Could not prune job"));
      EXPECT_EQ(0u, requestCount(fixture.cluster, "DELETE", ""));
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
