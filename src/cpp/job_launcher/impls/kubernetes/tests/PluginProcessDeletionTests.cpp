/*
 * The plugin program's deletions of a job whose Kubernetes Job is gone
 * while the cluster has given its name to another Job: kill, cancel and
 * prune delete what the job's own Job left behind (its orphaned pod) and
 * never the other Job or its pods; the job ends as if its Job were gone,
 * and once pruned, the other Job is followed as any Job of a name the
 * plugin does not hold. With the fake launcher on the program's pipes and
 * the fake API server as its cluster.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "Eventually.hpp"
#include "PluginProcessFixture.hpp"

namespace tavrind {
namespace test {
namespace {

using kubernetes::Resource;
using kubernetes::uidOfObject;

const char* const kNameTakenLine =
   "is gone: a Job of that name now is another one, which is left alone";

// A job of the plugin whose Kubernetes Job someone else deleted without its
// pod, which stays (orphaned), and whose name the cluster then gave to
// another Job, like it but for its uid, with a pod of its own.
struct ReusedName
{
   std::string id;       // the job's, and both Jobs' name
   std::string uid;      // of the job's own Kubernetes Job
   std::string ownPod;   // "<id>-p1", orphaned
   std::string otherPod; // "<id>-other", the other Job's
   std::string otherUid;
};

ReusedName giveTheNameToAnotherJob(PluginProcess& plugin, const std::string& phase)
{
   ReusedName reused;
   reused.id = plugin.submit(3, kJob)["id"].getString();
   reused.ownPod = reused.id + "-p1";
   reused.otherPod = reused.id + "-other";
   plugin.putPod(reused.ownPod, reused.id, phase);
   if (phase == "Running")
   {
      EXPECT_TRUE(plugin.waitForJobStatus(reused.id, phase)) << plugin.stderrText();
   }

   core::json::Object own = plugin.cluster.get(Resource::Jobs, reused.id);
   reused.uid = uidOfObject(own);
   EXPECT_TRUE(plugin.cluster.remove(Resource::Jobs, reused.id, "Orphan"));
   EXPECT_FALSE(plugin.cluster.get(Resource::Pods, reused.ownPod).isEmpty());

   core::json::Object other = own;
   core::json::Object metadata = other["metadata"].getObject();
   for (const char* member : {"uid", "resourceVersion", "creationTimestamp"})
      (void)metadata.erase(member);
   metadata["labels"].getObject()["submission-id"] = "a-later-submission";
   reused.otherUid = uidOfObject(plugin.cluster.put(Resource::Jobs, other));
   EXPECT_NE(reused.uid, reused.otherUid);
   plugin.putPod(reused.otherPod, reused.id, "Running");
   // Seen after the job's own pod, on the same watch, and left alone.
   EXPECT_TRUE(eventually([&] {
      return plugin.stderrCount("Pod " + reused.otherPod + " is of another Job") > 0;
   })) << plugin.stderrText();
   return reused;
}

// Only what the job's own Job left is gone, by a deletion that named that
// Job's uid and asked for its pods too.
void expectOnlyTheJobsOwnPodDeleted(PluginProcess& plugin, const ReusedName& reused)
{
   EXPECT_TRUE(eventually([&] {
      return plugin.cluster.get(Resource::Pods, reused.ownPod).isEmpty();
   })) << plugin.stderrText();
   EXPECT_EQ(reused.otherUid, uidOfObject(plugin.cluster.get(Resource::Jobs, reused.id)));
   EXPECT_FALSE(plugin.cluster.get(Resource::Pods, reused.otherPod).isEmpty());
   size_t deletions = 0;
   for (const http::RecordedRequest& request : plugin.cluster.server().requests())
   {
      if (request.method != "DELETE" ||
          request.path().find("/jobs/" + reused.id) == std::string::npos)
         continue;
      ++deletions;
      core::json::Object options;
      ASSERT_FALSE(options.parse(request.body)) << request.body;
      EXPECT_EQ(reused.uid, options["preconditions"].getObject()["uid"].getString())
         << request.body;
      EXPECT_EQ("Background", options["propagationPolicy"].getString()) << request.body;
   }
   EXPECT_EQ(1u, deletions);
   EXPECT_EQ(1u, plugin.stderrCount("Job " + reused.id + " " + kNameTakenLine))
      << plugin.stderrText();
}

TEST(PluginProcessDeletionTest, KillAndCancelAfterTheNameWentToAnotherJobEndOnlyTheJob)
{
   struct Case
   {
      const char* name;
      int operation;
      const char* podPhase; // of the job's own pod, which sets what the operation may be
      const char* ended;
   };
   const std::vector<Case> cases = {
      {"kill", 3, "Running", "Killed"},
      {"cancel", 4, "Pending", "Canceled"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      PluginProcess plugin;
      plugin.startAndBootstrap();
      plugin.subscribeToStatuses(2);
      const ReusedName reused = giveTheNameToAnotherJob(plugin, c.podPhase);

      expectControlCompleted(plugin.controlJob(reused.id, c.operation));
      expectOnlyTheJobsOwnPodDeleted(plugin, reused);
      core::json::Object status;
      EXPECT_TRUE(plugin.takeStatus(reused.id, c.ended, &status)) << plugin.stderrText();

      // The other Job's pod goes on and changes nothing of the job.
      plugin.putPod(reused.otherPod, reused.id, "Succeeded");
      EXPECT_TRUE(eventually(
         [&] { return plugin.stderrCount("Pod " + reused.otherPod + " is of another Job") > 1; }));
      const core::json::Array states = plugin.jobStates(reused.id);
      ASSERT_EQ(1u, states.getSize());
      EXPECT_EQ(c.ended, states[0].getObject()["status"].getString());
      plugin.terminate();
   }
}

TEST(PluginProcessDeletionTest, APruneAfterTheNameWentToAnotherJobLeavesItToBeFollowed)
{
   PluginProcess plugin;
   // A finished job is pruned at once.
   plugin.config["job-expiry-hours"] = "0";
   plugin.startAndBootstrap();
   const ReusedName reused = giveTheNameToAnotherJob(plugin, "Running");

   plugin.putPod(reused.ownPod, reused.id, "Succeeded");
   expectOnlyTheJobsOwnPodDeleted(plugin, reused);
   // The prune succeeded: the job has left the plugin.
   EXPECT_TRUE(plugin.waitForJobs([&reused](const core::json::Array& jobs) {
      for (const core::json::Value& job : jobs)
      {
         if (job.getObject()["id"].getString() == reused.id)
            return false;
      }
      return true;
   })) << plugin.stderrText();

   // The plugin remembers the pruned job by its uid, not its name: the next
   // update of the other Job's pod takes that Job in, as the launcher's.
   plugin.putPod(reused.otherPod, reused.id, "Running");
   EXPECT_TRUE(plugin.waitForJobStatus(reused.id, "Running")) << plugin.stderrText();
   EXPECT_FALSE(plugin.cluster.get(Resource::Pods, reused.otherPod).isEmpty());
   plugin.terminate();
}

} // namespace
} // namespace test
} // namespace tavrind
