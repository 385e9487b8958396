/*
 * The plugin program when the cluster's generated name for a new Job meets
 * a name that is in use. Named after a finished job that the plugin still
 * holds, whose Job is gone (removed early, as a TTL does, or by a prune
 * that failed after it), the new Job is not taken for the held job: it is
 * deleted, and the submission is answered with a job of a new name that
 * runs, gives its output and is pruned, while the held job stays as it
 * was. Refused as taken by a server that does not draw again (409
 * AlreadyExists, nothing created), the Job is posted again and gets
 * another name. With the fake launcher on the program's pipes and the fake
 * API server as its cluster, which is told which name to draw.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "Eventually.hpp"
#include "PluginProcessFixture.hpp"

namespace tavrind {
namespace test {
namespace {

using kubernetes::Resource;

bool holds(const core::json::Array& jobs, const std::string& id)
{
   for (const core::json::Value& job : jobs)
   {
      if (job.getObject()["id"].getString() == id)
         return true;
   }
   return false;
}

// The submitted job's pod runs and succeeds, with the output read while it
// runs: the job ends "Finished" and its output is the text.
void runToItsEnd(PluginProcess& plugin, const std::string& id, const std::string& text)
{
   core::json::Object status;
   plugin.putPod(id + "-p1", id, "Running");
   ASSERT_TRUE(plugin.takeStatus(id, "Running", &status)) << plugin.stderrText();
   const uint64_t output = plugin.requestOutput(id);
   plugin.cluster.appendPodLog(id + "-p1", text);
   plugin.cluster.finishPodLog(id + "-p1");
   plugin.putPod(id + "-p1", id, "Succeeded");
   ASSERT_TRUE(plugin.takeStatus(id, "Finished", &status)) << plugin.stderrText();
   core::json::Object answer;
   ASSERT_TRUE(plugin.takeAnswer(output, &answer)) << plugin.stderrText();
   EXPECT_EQ(text, answer["output"].getString()) << answer.write();
}

size_t jobPosts(kubernetes::FakeKubernetesApi& cluster)
{
   size_t posts = 0;
   for (const http::RecordedRequest& request : cluster.server().requests())
   {
      if (request.method == "POST" && request.target.find("/jobs") != std::string::npos)
         ++posts;
   }
   return posts;
}

TEST(PluginProcessNameCollisionTest, ANewJobNamedAfterAHeldJobIsSubmittedAgainUnderAnotherName)
{
   PluginProcess plugin;
   // A finished job is pruned at once: the held job stays only because its
   // prune fails, after its Job has gone.
   plugin.config["job-expiry-hours"] = "0";
   plugin.startAndBootstrap();
   plugin.subscribeToStatuses(2);

   const std::string held = plugin.submit(3, kJob)["id"].getString();
   const std::string heldUid = kubernetes::uidOfObject(plugin.cluster.get(Resource::Jobs, held));
   plugin.cluster.failFor("DELETE", "/services/service-" + heldUid, 500, std::chrono::minutes(5));
   plugin.putPod(held + "-p1", held, "Succeeded");
   core::json::Object status;
   ASSERT_TRUE(plugin.takeStatus(held, "Finished", &status)) << plugin.stderrText();
   ASSERT_TRUE(eventually([&] { return plugin.stderrCount("Could not prune job: " + held) > 0; }))
      << plugin.stderrText();
   // The prune got as far as the Job.
   ASSERT_TRUE(plugin.cluster.get(Resource::Jobs, held).isEmpty());
   plugin.drain(std::chrono::milliseconds(0));

   plugin.cluster.forceNextGeneratedName(Resource::Jobs, held);
   const std::string fresh = plugin.submit(4, kJob)["id"].getString();
   EXPECT_NE(held, fresh);
   ASSERT_FALSE(fresh.empty());
   // The Job named after the held job went, by its own uid.
   EXPECT_TRUE(plugin.cluster.waitForRemoval(Resource::Jobs, held)) << plugin.stderrText();
   EXPECT_EQ(1u, plugin.stderrCount("as a job the plugin holds whose Kubernetes job is gone"))
      << plugin.stderrText();

   // The new job runs to its end with its output.
   runToItsEnd(plugin, fresh, "the new job's work\n");
   if (HasFatalFailure())
      return;

   // And it is pruned; the held job stays as it was, and the launcher heard
   // nothing more of it.
   EXPECT_TRUE(plugin.waitForJobs([&](const core::json::Array& jobs) {
      return !holds(jobs, fresh) && holds(jobs, held);
   })) << plugin.stderrText();
   const core::json::Array states = plugin.jobStates(held);
   ASSERT_EQ(1u, states.getSize());
   EXPECT_EQ("Finished", states[0].getObject()["status"].getString());
   for (const core::json::Object& left : plugin.drain(std::chrono::milliseconds(0)))
   {
      core::json::Object object = left;
      EXPECT_FALSE(object["messageType"].getInt() == message::kJobStatus &&
                   object["id"].getString() == held)
         << object.write();
   }
   plugin.cluster.endTimedOverrides();
   plugin.terminate();
}

TEST(PluginProcessNameCollisionTest, AGeneratedNameRefusedAsTakenIsPostedAgainAndTheJobRuns)
{
   PluginProcess plugin;
   plugin.startAndBootstrap();
   plugin.subscribeToStatuses(2);

   // A Job that has the name, which the first POST meets.
   const std::string taken = "taken-name";
   const std::string takenUid =
      kubernetes::uidOfObject(plugin.cluster.put(Resource::Jobs, kubernetes::jobObject(taken)));
   plugin.cluster.forceNextGeneratedName(Resource::Jobs, taken);
   const std::string fresh = plugin.submit(3, kJob)["id"].getString();
   ASSERT_FALSE(fresh.empty()) << plugin.stderrText();
   EXPECT_NE(taken, fresh);
   EXPECT_EQ(2u, jobPosts(plugin.cluster));
   EXPECT_EQ(1u, plugin.stderrCount("because its generated name is taken")) << plugin.stderrText();
   // Nothing of the submission went to the Job that has the name.
   EXPECT_EQ(takenUid, kubernetes::uidOfObject(plugin.cluster.get(Resource::Jobs, taken)));

   runToItsEnd(plugin, fresh, "the job's work\n");
   if (HasFatalFailure())
      return;
   EXPECT_EQ(2u, jobPosts(plugin.cluster));
   plugin.terminate();
}

} // namespace
} // namespace test
} // namespace tavrind
