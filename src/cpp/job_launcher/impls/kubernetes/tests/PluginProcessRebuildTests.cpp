/*
 * The plugin program rebuilding its jobs from the cluster at start: an empty
 * namespace, a list that fails, a list that never ends, and a restart on a
 * cluster that holds the jobs of an earlier run (running with a published
 * port, pending with standard input, completed long ago) and a pod of no
 * known job, and a start that finds a Service whose Job is gone.
 */
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PluginProcessFixture.hpp"

namespace tavrind {
namespace test {
namespace {

using kubernetes::FakeKubernetesApi;
using kubernetes::Resource;

// The requests whose target holds the text.
std::vector<http::RecordedRequest> requestsTo(FakeKubernetesApi& cluster, const std::string& text)
{
   std::vector<http::RecordedRequest> found;
   for (const http::RecordedRequest& request : cluster.server().requests())
   {
      if (request.target.find(text) != std::string::npos)
         found.push_back(request);
   }
   return found;
}

TEST(PluginProcessRebuildTest, EmptyNamespaceListsServicesJobsAndPodsBeforeTheWatches)
{
   PluginProcess plugin;
   plugin.startAndBootstrap();
   EXPECT_EQ(0u, plugin.jobStates("*").getSize());

   std::vector<http::RecordedRequest> requests = plugin.cluster.server().requests();
   ASSERT_GE(requests.size(), 3u);
   EXPECT_EQ("/api/v1/namespaces/tavrind-jobs/services?limit=500", requests[0].target);
   EXPECT_EQ("/apis/batch/v1/namespaces/tavrind-jobs/jobs?limit=500", requests[1].target);
   EXPECT_EQ("/api/v1/namespaces/tavrind-jobs/pods?limit=500", requests[2].target);
   plugin.terminate();
}

struct FailedRebuildCase
{
   const char* name;
   const char* token;   // the configured token, or null for the right one
   const char* failing; // the list answered with 500, or null
   const char* logged;
};

TEST(PluginProcessRebuildTest, ListThatFailsEndsStartUpBeforeAnyWatch)
{
   const std::vector<FailedRebuildCase> cases = {
      {"token refused", "wrong-token-0123456789", nullptr, "401"},
      {"jobs list fails", nullptr, "/jobs?", "500"},
      {"services list fails", nullptr, "/services?", "500"},
   };
   for (const FailedRebuildCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      PluginProcess plugin;
      if (c.token)
         plugin.config["auth-token"] = c.token;
      if (c.failing)
         plugin.cluster.failNext("GET", c.failing, 500);
      plugin.startPlugin();
      EXPECT_EQ(1, plugin.exitCode());
      EXPECT_NE(std::string::npos, plugin.stderrText().find(c.logged)) << plugin.stderrText();
      EXPECT_TRUE(requestsTo(plugin.cluster, "watch=true").empty());
      EXPECT_EQ(0u, plugin.launcher.pendingMessages());
      if (c.token)
      {
         EXPECT_EQ(std::string::npos, plugin.stderrText().find(c.token));
      }
   }
}

TEST(PluginProcessRebuildTest, AListThatRepeatsItsContinueTokenEndsStartUpWithItsReason)
{
   PluginProcess plugin;
   plugin.cluster.overrideFor(
      "GET", "/jobs?",
      http::Reply::json(
         200, R"({"kind":"JobList","metadata":{"resourceVersion":"1","continue":"again"},)"
              R"("items":[]})"),
      std::chrono::seconds(60));
   plugin.startPlugin();
   EXPECT_EQ(1, plugin.exitCode());
   EXPECT_NE(std::string::npos,
             plugin.stderrText().find("The jobs list at /apis/batch/v1/namespaces/tavrind-jobs/"
                                      "jobs does not end: page 2 gave a continue token that an "
                                      "earlier page gave"))
      << plugin.stderrText();
   EXPECT_EQ(2u, requestsTo(plugin.cluster, "/jobs?").size());
   EXPECT_TRUE(requestsTo(plugin.cluster, "watch=true").empty());
   EXPECT_EQ(0u, plugin.launcher.pendingMessages());
}

// A job controller's record of a job that completed at the time.
void completeJob(FakeKubernetesApi& cluster, const std::string& id, const std::string& time,
                 const std::string& message = "")
{
   core::json::Object job = cluster.get(Resource::Jobs, id);
   core::json::Object status;
   ASSERT_FALSE(status.parse("{\"succeeded\":1,\"completionTime\":\"" + time +
                             "\",\"conditions\":[{\"type\":\"Complete\",\"status\":\"True\","
                             "\"lastTransitionTime\":\"" +
                             time + "\",\"message\":\"" + message + "\"}]}"));
   job["status"] = status;
   cluster.put(Resource::Jobs, job);
}

TEST(PluginProcessRebuildTest, RestartKnowsTheEarlierJobsFollowsThePendingOneAndPrunesTheOldOne)
{
   FakeKubernetesApi cluster;
   std::string running, pending, completed;
   {
      PluginProcess first(cluster);
      first.startAndBootstrap();
      running =
         first
            .submit(3, std::string(kJob) +
                          ",\"exposedPorts\":[{\"targetPort\":8080,\"protocol\":\"TCP\"}]")["id"]
            .getString();
      // Its pod runs, and its port is published through a Service.
      first.putPod(running + "-p1", running, "Running");
      ASSERT_TRUE(first.launcher.waitForStderr("Successfully created service for job: " + running))
         << first.stderrText();
      pending = first.submit(4, std::string(kJob) + ",\"stdin\":\"late input\"")["id"].getString();
      completed = first.submit(5, kJob)["id"].getString();
      first.terminate();
   }
   ASSERT_EQ(0u, cluster.podStreams().size());

   ASSERT_EQ(1u, cluster.list(Resource::Services).size());
   const int nodePort = cluster.list(Resource::Services)[0]["spec"]
                           .getObject()["ports"]
                           .getArray()[0]
                           .getObject()["nodePort"]
                           .getInt();

   // While no plugin ran: the third job ended long ago, and a pod of a job
   // that no longer exists is left over.
   cluster.put(Resource::Pods, kubernetes::podObject(completed + "-p1", completed, "Succeeded"));
   completeJob(cluster, completed, "2020-01-01T00:00:00Z");
   cluster.put(Resource::Pods, kubernetes::podObject("stray-p1", "gone-job", "Running"));

   PluginProcess second(cluster);
   // One object per page: the lists are followed to their end.
   second.config["fetch-limit"] = "1";
   second.startAndBootstrap();

   // Completed longer ago than the expiry: its deletion from the cluster
   // started before the watches began, and once done it is forgotten.
   std::set<std::string> known;
   EXPECT_TRUE(second.waitForJobs([&known, &completed](const core::json::Array& jobs) {
      known.clear();
      for (const core::json::Value& job : jobs)
         known.insert(job.getObject()["id"].getString());
      return known.count(completed) == 0;
   })) << second.stderrText();
   EXPECT_EQ((std::set<std::string>{running, pending}), known);
   EXPECT_TRUE(cluster.get(Resource::Jobs, completed).isEmpty());
   EXPECT_TRUE(cluster.get(Resource::Pods, completed + "-p1").isEmpty()) << second.stderrText();
   EXPECT_FALSE(requestsTo(cluster, "jobs?limit=1&continue=").empty());
   EXPECT_TRUE(second.waitForJobStatus(running, "Running")) << second.stderrText();
   // Its port is published again from its Service, and no second Service is made.
   core::json::Array exposed = second.jobStates(running)[0].getObject()["exposedPorts"].getArray();
   EXPECT_EQ(nodePort, exposed[0].getObject()["publishedPort"].getInt()) << exposed.write();

   // The pending job is followed as a new one: once its pod runs, its
   // standard input is written.
   second.putPod(pending + "-p1", pending, "Running");
   ASSERT_TRUE(cluster.waitForPodStreams(1)) << second.stderrText();
   ASSERT_TRUE(cluster.waitForPodStreamMessages(0, 1));
   kubernetes::PodStreamRecord stream = cluster.podStreams()[0];
   EXPECT_EQ("attach", stream.subresource);
   EXPECT_EQ(pending + "-p1", stream.pod);
   EXPECT_EQ(FakeKubernetesApi::channelMessage(0, "late input\n"), stream.received[0]);
   EXPECT_TRUE(second.waitForJobStatus(pending, "Running")) << second.stderrText();
   EXPECT_EQ(1u, cluster.podStreams().size());
   EXPECT_EQ(1u, cluster.list(Resource::Services).size());
   second.terminate();
}

// A Service that the plugin made for a job whose Job went while no plugin
// ran would hold its node port for good: the start deletes it.
TEST(PluginProcessRebuildTest, AServiceWhoseJobWentWhileNoPluginRanIsDeletedAtStart)
{
   PluginProcess plugin;
   const std::string uid =
      kubernetes::uidOfObject(plugin.cluster.put(Resource::Jobs, kubernetes::jobObject("gone")));
   ASSERT_TRUE(plugin.cluster.remove(Resource::Jobs, "gone", "Orphan"));
   const std::string service = "service-" + uid;
   plugin.cluster.put(Resource::Services, kubernetes::serviceObject(service, "gone", 8080, 30080));

   plugin.startAndBootstrap();
   EXPECT_TRUE(plugin.cluster.waitForRemoval(Resource::Services, service)) << plugin.stderrText();
   EXPECT_EQ(1u, plugin.stderrCount("Service " + service +
                                    " of job gone is deleted: no Job listed after it has the uid " +
                                    uid + " it is named after"))
      << plugin.stderrText();
   plugin.terminate();
}

// A job that completed while no plugin ran comes back "Finished" with its
// Job's message; its pod reporting the same end at the same time changes
// nothing and streams no second terminal status.
TEST(PluginProcessRebuildTest, ACompletedJobComesBackFinishedOnceWithItsJobsMessage)
{
   const std::string time = "2099-01-01T00:00:00Z";
   FakeKubernetesApi cluster;
   std::string done;
   {
      PluginProcess first(cluster);
      first.startAndBootstrap();
      done = first.submit(3, kJob)["id"].getString();
      first.terminate();
   }
   completeJob(cluster, done, time, "Job completed");
   core::json::Object pod = kubernetes::podObject(done + "-p1", done, "Succeeded");
   core::json::Object condition;
   condition["type"] = "Ready";
   condition["lastTransitionTime"] = time;
   core::json::Array conditions;
   conditions.push_back(condition);
   pod["status"].getObject()["conditions"] = conditions;
   cluster.put(Resource::Pods, pod);

   PluginProcess second(cluster);
   second.startAndBootstrap();
   second.subscribeToStatuses(2);
   core::json::Object status;
   ASSERT_TRUE(second.takeStatus(done, "Finished", &status)) << second.stderrText();
   EXPECT_EQ("Job completed", status["statusMessage"].getString()) << status.write();

   // A job that runs afterwards is reported in turn: a second "Finished"
   // would have come before it.
   const std::string after = second.submit(4, kJob)["id"].getString();
   second.putPod(after + "-p1", after, "Running");
   ASSERT_TRUE(second.takeStatus(after, "Running", &status)) << second.stderrText();
   EXPECT_FALSE(second.takeStatus(done, "Finished", &status, std::chrono::milliseconds(0)))
      << status.write();
   EXPECT_EQ("Job completed", second.jobStates(done)[0].getObject()["statusMessage"].getString());
   second.terminate();
}

} // namespace
} // namespace test
} // namespace tavrind
