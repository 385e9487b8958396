#include "api/Api.hpp"

#include <functional>
#include <string>
#include <vector>

#include <boost/weak_ptr.hpp>

#include <gtest/gtest.h>

#include <test_support/http/Reply.hpp>

#include "ApiFixture.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using test::http::Ending;
using HttpReply = test::http::Reply;
using test::kubernetes::PodStreamScript;

// A request whose cluster call has not answered when the program stops
// sits in the I/O context, which the Api owns through its communicator: it
// must not keep the Api, or neither would ever go.
TEST(ApiShutdownTest, ARequestInFlightWhenThePoolStopsDoesNotKeepTheApi)
{
   struct Case
   {
      std::string name;
      // Makes the cluster keep the request's call waiting, then sends it.
      std::function<void(test::ApiFixture&)> send;
      // True once the cluster has the call, given the count of requests
      // before it.
      std::function<bool(test::ApiFixture&, size_t)> reached;
   };
   auto requestArrived = [](test::ApiFixture& fixture, size_t before) {
      return fixture.cluster.server().waitForRequests(before + 1);
   };
   const std::vector<Case> cases = {
      {"submission",
       [](test::ApiFixture& fixture) {
          fixture.cluster.overrideNext("POST", "/jobs",
                                       HttpReply::chunked(201).end(Ending::KeepOpen));
          fixture.send<plugins::SubmitJobRequest>(
             fixture.request(plugins::SubmitJobRequest::kType, 1,
                             R"("job":{"name":"job","user":")" + fixture.userName +
                                R"(","command":"sleep","container":{"image":"img"}})"));
       },
       requestArrived},
      {"job network",
       [](test::ApiFixture& fixture) {
          fixture.cluster.overrideNext("GET", "/nodes",
                                       HttpReply::chunked(200).end(Ending::KeepOpen));
          fixture.send<plugins::JobNetworkRequest>(
             fixture.jobRequest(plugins::JobNetworkRequest::kType, 1, "j1"));
       },
       requestArrived},
      {"suspend",
       [](test::ApiFixture& fixture) {
          PodStreamScript silent = PodStreamScript::execDefault();
          silent.readyFrames = false;
          fixture.cluster.setPodStreamScript("exec", silent);
          fixture.send<plugins::JobControlRequest>(
             fixture.jobRequest(plugins::JobControlRequest::kType, 1, "j1", R"("operation":0)"));
       },
       [](test::ApiFixture& fixture, size_t) { return fixture.cluster.waitForPodStreams(1); }},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      boost::weak_ptr<Api> weakApi;
      {
         test::ApiFixture fixture;
         fixture.putClusterJob("j1");
         fixture.putPod("j1-pod", "j1", "Running");
         ASSERT_FALSE(fixture.start());
         ASSERT_TRUE(fixture.waitForStatus("j1", Job::kRunning));
         weakApi = fixture.api;

         const size_t before = fixture.cluster.server().requests().size();
         c.send(fixture);
         ASSERT_TRUE(c.reached(fixture, before));
      }
      EXPECT_TRUE(weakApi.expired());
   }
}

// A stop before the pool starts: the deletions that the rebuild queued on
// the I/O context never run, and they keep neither the Api nor its stop.
TEST(ApiShutdownTest, AStopBeforeThePoolStartsLeavesTheQueuedDeletionsUnrun)
{
   test::ApiFixture fixture;
   const std::string uid = test::kubernetes::uidOfObject(fixture.putClusterJob("gone"));
   ASSERT_TRUE(fixture.cluster.remove(test::kubernetes::Resource::Jobs, "gone", "Orphan"));
   const std::string service = "service-" + uid;
   fixture.cluster.put(test::kubernetes::Resource::Services,
                       test::kubernetes::serviceObject(service, "gone", 8080, 30080));
   fixture.create();
   ASSERT_FALSE(fixture.api->init());
   boost::weak_ptr<Api> weakApi = fixture.api;

   fixture.communicator->stop();
   fixture.communicator->wait();
   fixture.api.reset();

   EXPECT_TRUE(weakApi.expired());
   EXPECT_EQ(0u, test::requestCount(fixture.cluster, "DELETE", "/services/"));
   EXPECT_FALSE(fixture.cluster.get(test::kubernetes::Resource::Services, service).isEmpty());
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
