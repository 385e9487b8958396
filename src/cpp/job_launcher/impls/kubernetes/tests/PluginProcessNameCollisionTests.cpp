/*
 * The plugin program when the cluster names a new Job after a finished job
 * that the plugin still holds, whose Job is gone (removed early, as a TTL
 * does, or by a prune that failed after it): the new Job is not taken for the held job. It is deleted, and the
 * submission is answered with a job of a new name that runs, gives its
 * output and is pruned, while the held job stays as it was. With the fake
 * launcher on the program's pipes and the fake API server as its cluster,
 * which is told which name to draw.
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
   plugin.putPod(fresh + "-p1", fresh, "Running");
   ASSERT_TRUE(plugin.takeStatus(fresh, "Running", &status)) << plugin.stderrText();
   const uint64_t output = plugin.requestOutput(fresh);
   plugin.cluster.appendPodLog(fresh + "-p1", "the new job's work\n");
   plugin.cluster.finishPodLog(fresh + "-p1");
   plugin.putPod(fresh + "-p1", fresh, "Succeeded");
   ASSERT_TRUE(plugin.takeStatus(fresh, "Finished", &status)) << plugin.stderrText();
   core::json::Object answer;
   ASSERT_TRUE(plugin.takeAnswer(output, &answer)) << plugin.stderrText();
   EXPECT_EQ("the new job's work\n", answer["output"].getString()) << answer.write();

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

} // namespace
} // namespace test
} // namespace tavrind
