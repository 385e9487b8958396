/*
 * Two plugin programs on one namespace, as a rolling upgrade runs them: the
 * new one starts while the old one makes jobs. The new one's start-up
 * leaves the Service of a job that the old one made meanwhile and deletes
 * beside it a Service whose Job is gone; both following one job make one
 * Service between them, and both publish its node port.
 */
#include <string>

#include <gtest/gtest.h>

#include "PluginProcessFixture.hpp"

namespace tavrind {
namespace test {
namespace {

using kubernetes::FakeKubernetesApi;
using kubernetes::Resource;

const std::string kPortedJob =
   std::string(kJob) + ",\"exposedPorts\":[{\"targetPort\":8080,\"protocol\":\"TCP\"}]";

// The requests of the method whose target holds the text.
size_t requestCount(FakeKubernetesApi& cluster, const std::string& method, const std::string& text)
{
   size_t count = 0;
   for (const http::RecordedRequest& request : cluster.server().requests())
      count += request.method == method && request.target.find(text) != std::string::npos;
   return count;
}

// The name of the Service of the Kubernetes job of the job.
std::string jobServiceName(FakeKubernetesApi& cluster, const std::string& jobId)
{
   return "service-" + kubernetes::uidOfObject(cluster.get(Resource::Jobs, jobId));
}

int nodePortOf(core::json::Object service)
{
   return service["spec"].getObject()["ports"].getArray()[0].getObject()["nodePort"].getInt();
}

// The published port of the job's first exposed port as the plugin tells
// it, 0 while it has none.
int publishedPort(PluginProcess& plugin, const std::string& jobId)
{
   core::json::Array jobs = plugin.jobStates(jobId);
   if (jobs.isEmpty())
      return 0;
   core::json::Object port = jobs[0].getObject()["exposedPorts"].getArray()[0].getObject();
   return port.hasMember("publishedPort") ? port["publishedPort"].getInt() : 0;
}

TEST(PluginProcessTwoPluginsTest, AServiceMadeWhileTheOtherPluginStartsStaysAndALeftOneGoes)
{
   FakeKubernetesApi cluster;
   PluginProcess first(cluster);
   first.startAndBootstrap();
   // A Service whose Job went while the second plugin did not run.
   const std::string goneUid =
      kubernetes::uidOfObject(cluster.put(Resource::Jobs, kubernetes::jobObject("gone")));
   ASSERT_TRUE(cluster.remove(Resource::Jobs, "gone", "Orphan"));
   const std::string left = "service-" + goneUid;
   cluster.put(Resource::Services, kubernetes::serviceObject(left, "gone", 8080, 30080));

   // The second's Service list is answered only once the first has made a
   // Job and its Service: a busy API server.
   PluginProcess second(cluster);
   second.config["fetch-limit"] = "7";
   cluster.holdNext("GET", "/services?limit=7");
   second.startPlugin();
   ASSERT_TRUE(cluster.waitForHeld()) << second.stderrText();
   const std::string id = first.submit(3, kPortedJob)["id"].getString();
   first.putPod(id + "-p1", id, "Running");
   ASSERT_TRUE(first.launcher.waitForStderr("Successfully created service for job: " + id))
      << first.stderrText();
   cluster.releaseHeld();
   second.bootstrap();
   ASSERT_FALSE(::testing::Test::HasFatalFailure());

   EXPECT_TRUE(cluster.waitForRemoval(Resource::Services, left)) << second.stderrText();
   EXPECT_EQ(1u, second.stderrCount("Service " + left +
                                    " of job gone is deleted: no Job listed after it has the uid " +
                                    goneUid + " it is named after"))
      << second.stderrText();
   // The new job's Service stays, and the second publishes its port from it.
   const std::string service = jobServiceName(cluster, id);
   EXPECT_EQ(0u, second.stderrCount("Service " + service)) << second.stderrText();
   EXPECT_EQ(0u, requestCount(cluster, "DELETE", "/services/" + service));
   EXPECT_EQ(nodePortOf(cluster.get(Resource::Services, service)), publishedPort(second, id));
   EXPECT_EQ(nodePortOf(cluster.get(Resource::Services, service)), publishedPort(first, id));
   EXPECT_EQ(1u, requestCount(cluster, "POST", "/services"));
   second.terminate();
   first.terminate();
   EXPECT_FALSE(cluster.get(Resource::Services, service).isEmpty());
}

// Each plugin takes in the other's jobs at start and follows a pending one
// as its own: both post its Service once its pod runs. The one answered
// AlreadyExists reads the Service the other made.
TEST(PluginProcessTwoPluginsTest, BothFollowingAJobMakeOneServiceAndBothReadItsPorts)
{
   FakeKubernetesApi cluster;
   PluginProcess first(cluster);
   first.startAndBootstrap();
   const std::string id = first.submit(3, kPortedJob)["id"].getString();
   PluginProcess second(cluster);
   second.startAndBootstrap();
   ASSERT_FALSE(::testing::Test::HasFatalFailure());

   first.putPod(id + "-p1", id, "Running");
   // Each logs its creation's outcome once the ports are read.
   for (PluginProcess* plugin : {&first, &second})
      ASSERT_TRUE(plugin->launcher.waitForStderr("service for job: " + id)) << plugin->stderrText();

   ASSERT_EQ(1u, cluster.list(Resource::Services).size());
   const int nodePort = nodePortOf(cluster.list(Resource::Services)[0]);
   EXPECT_EQ(2u, requestCount(cluster, "POST", "/services"));
   EXPECT_EQ(1u, first.stderrCount("Successfully created service for job: " + id) +
                    second.stderrCount("Successfully created service for job: " + id));
   const std::string found = "Service " + jobServiceName(cluster, id) + " of job " + id +
                             " exists already: its ports are read from it";
   EXPECT_EQ(1u, first.stderrCount(found) + second.stderrCount(found));
   for (PluginProcess* plugin : {&first, &second})
   {
      EXPECT_EQ(nodePort, publishedPort(*plugin, id));
      EXPECT_EQ(0u, plugin->stderrCount(" ERROR ")) << plugin->stderrText();
   }
   second.terminate();
   first.terminate();
}

} // namespace
} // namespace test
} // namespace tavrind
