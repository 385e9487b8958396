/*
 * The deleter of Services that their Jobs left behind, through the
 * Kubernetes client and the fake API server: a Service goes at the first
 * try or is not found, a failed deletion is tried again until the Service
 * is gone with one warning that names the server's answer, a Service handed again while its deletion is
 * under way or waits gets no second one, and a retry that comes after the
 * deleter has gone does nothing.
 */
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <test_support/LogCapture.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "FakeClusterFixture.hpp"
#include "watch/LeftServiceDeleter.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using test::kubernetes::Resource;

const std::string kLeftService = "service-0b7c3a52-5d1e-4f3a-9c2b-6e8f1d4a7b90";
const char* const kDeletionWarning = "could not be deleted (";

// Retries that come at once, so that the context runs dry when the
// Service is gone.
const RetryBackoff kLeftServiceRetries{std::chrono::milliseconds(1), std::chrono::milliseconds(2)};

struct LeftServiceScene
{
   LeftServiceScene()
      : deleter(boost::make_shared<LeftServiceDeleter>(fixture.api, kLeftServiceRetries))
   {}

   // The Service in the cluster, its first deletions failing.
   void putService(int failures = 0)
   {
      fixture.cluster.put(Resource::Services,
                          test::kubernetes::serviceObject(kLeftService, "job-1", 8080, 30080));
      if (failures > 0)
         fixture.cluster.failNext("DELETE", "/services/" + kLeftService, 500, failures);
   }

   size_t deletions() { return fixture.requestsTo("/services/" + kLeftService); }

   bool gone() { return fixture.cluster.get(Resource::Services, kLeftService).isEmpty(); }

   // Runs the context on this thread until the first failed deletion has
   // been told of (its retry is armed then), or nothing is left to run; the
   // retry cannot run before the context runs again. True once told of.
   bool runUntilWarned(const test::ScopedLogCapture& log)
   {
      fixture.ioContext.restart();
      for (int i = 0; i < 10000 && !log.contains(kDeletionWarning); ++i)
         if (fixture.ioContext.run_one() == 0)
            break;
      return log.contains(kDeletionWarning);
   }

   test::FakeClusterFixture fixture;
   boost::shared_ptr<LeftServiceDeleter> deleter;
};

TEST(LeftServiceDeleterTest, AServiceIsGoneAtTheFirstTryWhetherDeletedOrNotFound)
{
   for (bool present : {true, false})
   {
      SCOPED_TRACE(present ? "deleted" : "not found");
      LeftServiceScene scene;
      if (present)
         scene.putService();
      test::ScopedLogCapture log(core::log::LogLevel::WARNING);

      scene.deleter->deleteService(kLeftService, "job-1");
      scene.fixture.runUntilDone();
      EXPECT_EQ(1u, scene.deletions());
      EXPECT_TRUE(scene.gone());
      EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());

      // Its deletion has ended: the Service handed again is deleted again.
      scene.deleter->deleteService(kLeftService, "job-1");
      scene.fixture.runUntilDone();
      EXPECT_EQ(2u, scene.deletions());
   }
}

TEST(LeftServiceDeleterTest, AFailedDeletionIsTriedAgainUntilTheServiceIsGoneWithOneWarning)
{
   LeftServiceScene scene;
   scene.putService(2);
   test::ScopedLogCapture log(core::log::LogLevel::WARNING);

   scene.deleter->deleteService(kLeftService, "job-1");
   scene.fixture.runUntilDone();

   EXPECT_EQ(3u, scene.deletions());
   EXPECT_TRUE(scene.gone());
   ASSERT_EQ(1u, log.lines().size()) << testing::PrintToString(log.lines());
   EXPECT_NE(std::string::npos, log.lines()[0].find("Service " + kLeftService +
                                                    " of job job-1 could not be deleted ("))
      << log.lines()[0];
   EXPECT_NE(std::string::npos, log.lines()[0].find("): it is deleted again until it is gone"))
      << log.lines()[0];
}

TEST(LeftServiceDeleterTest, TheWarningNamesTheServersAnswer)
{
   LeftServiceScene scene;
   scene.putService();
   // What an API server says to a Role that may not delete Services.
   const std::string refusal = "services \"" + kLeftService +
                               "\" is forbidden: User \"system:serviceaccount:tavrind:launcher\" "
                               "cannot delete resource \"services\" in API group \"\" in the "
                               "namespace \"tavrind-jobs\"";
   scene.fixture.cluster.overrideNext(
      "DELETE", "/services/" + kLeftService,
      test::http::Reply::json(
         403, test::kubernetes::FakeKubernetesApi::status(403, "Forbidden", refusal).write()));
   test::ScopedLogCapture log(core::log::LogLevel::WARNING);

   scene.deleter->deleteService(kLeftService, "job-1");
   ASSERT_TRUE(scene.runUntilWarned(log));

   ASSERT_EQ(1u, log.lines().size()) << testing::PrintToString(log.lines());
   EXPECT_NE(std::string::npos,
             log.lines()[0].find("could not be deleted (403 Forbidden: services "))
      << log.lines()[0];
   EXPECT_NE(std::string::npos, log.lines()[0].find("cannot delete resource")) << log.lines()[0];
   EXPECT_EQ(std::string::npos, log.lines()[0].find("system error")) << log.lines()[0];
}

TEST(LeftServiceDeleterTest, AServiceHandedAgainWhileItsDeletionIsUnderWayOrWaitsGetsNoSecondOne)
{
   LeftServiceScene scene;
   scene.putService(1);
   test::ScopedLogCapture log(core::log::LogLevel::WARNING);

   scene.deleter->deleteService(kLeftService, "job-1");
   scene.deleter->deleteService(kLeftService, "job-1");
   ASSERT_TRUE(scene.runUntilWarned(log));
   EXPECT_EQ(1u, scene.deletions());
   // Its retry waits.
   scene.deleter->deleteService(kLeftService, "job-1");
   scene.fixture.runUntilDone();

   // The failed try and its retry only.
   EXPECT_EQ(2u, scene.deletions());
   EXPECT_TRUE(scene.gone());
}

TEST(LeftServiceDeleterTest, ARetryThatComesAfterTheDeleterHasGoneDoesNothing)
{
   LeftServiceScene scene;
   scene.putService(1);
   test::ScopedLogCapture log(core::log::LogLevel::WARNING);

   scene.deleter->deleteService(kLeftService, "job-1");
   ASSERT_TRUE(scene.runUntilWarned(log));
   scene.deleter.reset();
   // The timer fires and finds nothing to retry; the context runs dry.
   scene.fixture.runUntilDone();

   EXPECT_EQ(1u, scene.deletions());
   EXPECT_FALSE(scene.gone());
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
