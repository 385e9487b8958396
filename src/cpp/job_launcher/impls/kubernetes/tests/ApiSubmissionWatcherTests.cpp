#include "api/Api.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <test_support/http/Reply.hpp>

#include "ApiFixture.hpp"
#include "objects/KubernetesConstants.hpp"
#include "objects/KubernetesJobObject.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using core::json::Object;
using test::kubernetes::FakeKubernetesApi;
using test::kubernetes::Resource;

// The pod watch can add a new job from the cluster at any moment after the
// create call has returned, also while the submission announces the job:
// the notifier lets go of the job's lock while it tells the subscribers.
// Here the watcher's job, already running, arrives exactly then.
TEST(ApiSubmissionWatcherTest, AJobTheWatcherAddsWhileTheNewJobIsAnnouncedIsAnsweredAndFollowed)
{
   test::ApiFixture fixture;
   ASSERT_FALSE(fixture.start());

   // The created Job as the cluster returns it, and its running pod. The Job
   // itself is not left in the cluster, so that the watcher cannot add it
   // at a moment of its own choosing.
   // Its pod is put while the Job is there, so that it carries the Job's
   // uid as the job controller's pods do.
   const Object created = fixture.putClusterJob("job-w");
   fixture.putPod("job-w-pod", "job-w", "Running");
   ASSERT_TRUE(fixture.cluster.remove(Resource::Jobs, "job-w", "Orphan"));
   fixture.cluster.overrideNext("POST", "/jobs", test::http::Reply::json(201, created.write()));

   struct Arrival
   {
      std::atomic<bool> done{false};
      JobPtr job;
   };
   auto arrival = std::make_shared<Arrival>();
   JobStatusNotifier::SubscriptionPtr subscription = fixture.api->notifier()->subscribeAll(
      [&fixture, arrival](const JobPtr& announced, const JobStatusChange&) {
         JobLock lock = announced->lock();
         if (announced->status != Job::kPending || arrival->done.exchange(true))
            return;
         JobPtr fromCluster;
         EXPECT_FALSE(Job::fromJson(announced->toJson(), &fromCluster, false));
         // The watcher's job is read from the same Job, uid and all.
         fromCluster->pluginData[kKubernetesUidKey] = kubernetesUidOf(*announced);
         fromCluster->status = Job::kRunning;
         fromCluster->lastUpdateTime = boost::posix_time::microsec_clock::universal_time();
         arrival->job = fromCluster;
         EXPECT_TRUE(fixture.api->repository()->addJob(fromCluster));
      });

   fixture.send<plugins::SubmitJobRequest>(
      fixture.request(plugins::SubmitJobRequest::kType, 1,
                      R"("job":{"name":"job","user":")" + fixture.userName +
                         R"(","command":"sleep","container":{"image":"img"},"stdin":"hello"})"));
   std::vector<Object> responses = fixture.waitForResponses(1);
   ASSERT_FALSE(responses.empty());
   ASSERT_TRUE(arrival->done.load());
   ASSERT_TRUE(responses[0]["jobs"].isArray()) << responses[0].write();
   Object answered = responses[0]["jobs"].getArray()[0].getObject();

   // The stored job is the one the launcher hears of and the one that stays.
   EXPECT_EQ("job-w", answered["id"].getString());
   EXPECT_EQ("Running", answered["status"].getString());
   EXPECT_EQ(arrival->job, fixture.job("job-w"));

   // It already runs, so no later change would start its follow-up: its
   // standard input is written at once.
   ASSERT_TRUE(fixture.cluster.waitForPodStreamMessages(0, 1));
   test::kubernetes::PodStreamRecord attach = fixture.cluster.podStreams()[0];
   EXPECT_EQ("job-w-pod", attach.pod);
   EXPECT_EQ("attach", attach.subresource);
   EXPECT_EQ(FakeKubernetesApi::channelMessage(0, "hello\n"), attach.received[0]);
   subscription.reset();
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
