/*
 * The plugin program's kills, now that the cluster stops a deleted Job's
 * pods gracefully: the pods reach a terminal phase before they go, while
 * the plugin's own pod deletions may come late or fail. A kill whose Job
 * deletion the cluster took is answered once as done and ends "Killed",
 * never "Finished"; one whose Job deletion fails is error 9 and the job runs
 * on, and one whose deletion's answer is lost is settled by the same
 * deletion sent again. A pod that ends by itself meanwhile ends its job
 * "Finished". With the
 * fake launcher on the program's pipes and the fake API server (its garbage
 * collector playing the kubelet's stop) as its cluster.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/http/Reply.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "PluginProcessFixture.hpp"

namespace tavrind {
namespace test {
namespace {

using kubernetes::FakeKubernetesApi;
using kubernetes::Resource;

// Every terminal status the stream gives the jobs until each has one, then
// whatever else arrives by the time the job states are answered: a job
// ends once, and its state says the same.
std::map<std::string, std::vector<std::string>> endsOf(PluginProcess& plugin,
                                                       const std::vector<std::string>& ids)
{
   std::map<std::string, std::vector<std::string>> ends;
   auto isEndOfOne = [&ids](core::json::Object object) {
      return object["messageType"].getInt() == message::kJobStatus &&
             std::find(ids.begin(), ids.end(), object["id"].getString()) != ids.end() &&
             isTerminal(object["status"].getString());
   };
   core::json::Object end;
   for (std::size_t i = 0; i < ids.size() && plugin.take(isEndOfOne, &end); ++i)
      ends[end["id"].getString()].push_back(end["status"].getString());
   for (const core::json::Value& state : plugin.jobStates("*"))
   {
      core::json::Object job = state.getObject();
      if (ends.count(job["id"].getString()))
         ends[job["id"].getString()].push_back("state " + job["status"].getString());
   }
   while (plugin.take(isEndOfOne, &end, std::chrono::milliseconds(0)))
      ends[end["id"].getString()].push_back(end["status"].getString());
   return ends;
}

TEST(PluginProcessKillTest, KillsEndKilledAndAreAnsweredOnceAsDoneWhateverThePodDeletionsMeet)
{
   const http::Reply success = deletionSucceeded();
   struct Case
   {
      const char* name;
      std::function<void(FakeKubernetesApi&)> arrange;
      bool deletionsFail; // each kill then says once what it left to the cluster
   };
   const std::vector<Case> cases = {
      // A busy API server: the pods reach their end before the plugin's own
      // deletions are answered.
      {"the plugin's pod deletions answered 2 s late",
       [&success](FakeKubernetesApi& cluster) {
          http::Reply late;
          late.write(success.bytes(), std::chrono::seconds(2));
          cluster.overrideFor("DELETE", "/pods/", late, std::chrono::minutes(5));
       },
       false},
      {"the plugin's pod deletions answered 503",
       [](FakeKubernetesApi& cluster) {
          cluster.failFor("DELETE", "/pods/", 503, std::chrono::minutes(5));
       },
       true},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      // The plugin's own deletion always finds the ended pods.
      PluginProcess plugin(endedPodsStay());
      plugin.startAndBootstrap();
      plugin.subscribeToStatuses(2);
      const std::vector<std::string> ids = {plugin.jobWithPod(3, "Running"),
                                            plugin.jobWithPod(4, "Running"),
                                            plugin.jobWithPod(5, "Running")};
      c.arrange(plugin.cluster);

      // All at once, as the launcher may send them.
      std::vector<uint64_t> requests;
      for (const std::string& id : ids)
      {
         requests.push_back(plugin.nextRequestId());
         core::json::Object kill =
            plugin.jobRequest(message::kJobControlRequest, requests.back(), id);
         kill["operation"] = 3;
         ASSERT_TRUE(plugin.send(kill));
      }
      for (uint64_t request : requests)
      {
         core::json::Object answer;
         EXPECT_TRUE(plugin.takeAnswer(request, &answer)) << plugin.stderrText();
         expectControlCompleted(answer);
      }

      std::map<std::string, std::vector<std::string>> ends = endsOf(plugin, ids);
      for (const std::string& id : ids)
      {
         EXPECT_EQ((std::vector<std::string>{"Killed", "state Killed"}), ends[id])
            << id << "\n"
            << plugin.stderrText();
      }
      for (uint64_t request : requests)
      {
         core::json::Object second;
         EXPECT_FALSE(plugin.takeAnswer(request, &second, std::chrono::milliseconds(0)))
            << second.write();
      }
      EXPECT_EQ(c.deletionsFail ? ids.size() : 0u, plugin.stderrCount("could be deleted after it"))
         << plugin.stderrText();
      plugin.cluster.endTimedOverrides();
      plugin.terminate();
   }
}

// A Job deletion whose answer is an error or cut short leaves open whether
// the server carried it out: the plugin sends it again before it answers.
// Whatever the cluster does with the first one later, the job ends once,
// "Killed".
TEST(PluginProcessKillTest, AKillWhoseJobDeletionsAnswerIsLostIsSettledBeforeItIsAnswered)
{
   struct Case
   {
      const char* name;
      std::function<void(FakeKubernetesApi&, const std::string& id)> arrange;
      // The kill answered as done; else error 9, and the job runs on.
      bool done;
      // Deletions answered 504 that the cluster carries out once the kill
      // has been answered.
      size_t held = 0;
   };
   const std::vector<Case> cases = {
      {"answered 504 and carried out after the answer",
       [](FakeKubernetesApi& cluster, const std::string&) {
          cluster.holdDeletions(Resource::Jobs);
       },
       true, 1},
      {"answered 500 and never carried out",
       [](FakeKubernetesApi& cluster, const std::string& id) {
          cluster.failNext("DELETE", "/jobs/" + id, 500);
       },
       true},
      {"cut and never carried out",
       [](FakeKubernetesApi& cluster, const std::string& id) {
          cluster.overrideNext("DELETE", "/jobs/" + id,
                               http::Reply::raw("").end(http::Ending::Reset));
       },
       true},
      {"carried out and its answer cut",
       [](FakeKubernetesApi& cluster, const std::string&) {
          cluster.resetAfterDelete(Resource::Jobs);
       },
       true},
      // Neither answer tells: the job runs on until a later kill ends it.
      {"answered 500 twice and never carried out",
       [](FakeKubernetesApi& cluster, const std::string& id) {
          cluster.failNext("DELETE", "/jobs/" + id, 500, 2);
       },
       false},
      // The first may still be carried out, and then its pod's end is the
      // kill's.
      {"answered 504 twice and carried out after the answer",
       [](FakeKubernetesApi& cluster, const std::string&) {
          cluster.holdDeletions(Resource::Jobs, 2);
       },
       false, 2},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      PluginProcess plugin;
      plugin.startAndBootstrap();
      plugin.subscribeToStatuses(2);
      const std::string id = plugin.jobWithPod(3, "Running");
      c.arrange(plugin.cluster, id);

      core::json::Object answer = plugin.controlJob(id, 3);
      if (c.done)
      {
         expectControlCompleted(answer);
      }
      else
      {
         EXPECT_EQ(message::kError, answer["messageType"].getInt()) << answer.write();
         EXPECT_EQ(9, answer["errorCode"].getInt()) << answer.write();
         EXPECT_EQ("Failed to perform operation", answer["errorMessage"].getString());
         const core::json::Array states = plugin.jobStates(id);
         ASSERT_EQ(1u, states.getSize());
         EXPECT_EQ("Running", states[0].getObject()["status"].getString());
         EXPECT_FALSE(plugin.cluster.get(Resource::Jobs, id).isEmpty());
      }
      if (c.held > 0)
         EXPECT_EQ(c.held, plugin.cluster.releaseHeldDeletions());
      else if (!c.done)
         expectControlCompleted(plugin.controlJob(id, 3));
      std::map<std::string, std::vector<std::string>> ends = endsOf(plugin, {id});
      EXPECT_EQ((std::vector<std::string>{"Killed", "state Killed"}), ends[id])
         << plugin.stderrText();
      EXPECT_TRUE(plugin.cluster.get(Resource::Jobs, id).isEmpty());
      plugin.terminate();
      // The whole log, now that the plugin has gone: the settlement said
      // once, or the error.
      EXPECT_EQ(1u, plugin.stderrCount(c.done ? "the deletion sent again was answered as done"
                                              : "sent again, the deletion failed too"))
         << plugin.stderrText();
   }
}

// A pod that ends by itself while the kill's Job deletion is on its way was
// not stopped by it: the job ends "Finished", once, and the kill is
// answered by its deletion's outcome.
TEST(PluginProcessKillTest, APodsOwnEndDuringAKillIsTheJobsEnd)
{
   PluginProcess plugin;
   plugin.startAndBootstrap();
   plugin.subscribeToStatuses(2);
   const std::string id = plugin.jobWithPod(3, "Running");
   // The deletion's answer comes once the pod has ended.
   http::Reply late;
   late.write(deletionSucceeded().bytes(), std::chrono::seconds(2));
   plugin.cluster.overrideNext("DELETE", "/jobs/" + id, late);

   const uint64_t request = plugin.nextRequestId();
   core::json::Object kill = plugin.jobRequest(message::kJobControlRequest, request, id);
   kill["operation"] = 3;
   const size_t before = plugin.cluster.server().requests().size();
   ASSERT_TRUE(plugin.send(kill));
   ASSERT_TRUE(plugin.cluster.server().waitForRequests(before + 1));
   plugin.putPod(id + "-p1", id, "Succeeded");

   core::json::Object answer;
   EXPECT_TRUE(plugin.takeAnswer(request, &answer)) << plugin.stderrText();
   expectControlCompleted(answer);
   std::map<std::string, std::vector<std::string>> ends = endsOf(plugin, {id});
   EXPECT_EQ((std::vector<std::string>{"Finished", "state Finished"}), ends[id])
      << plugin.stderrText();
   const core::json::Array states = plugin.jobStates(id);
   ASSERT_EQ(1u, states.getSize());
   EXPECT_EQ(0, states[0].getObject()["exitCode"].getInt()) << states.write();
   plugin.terminate();
}

// A Service whose deletion fails after its Job went is deleted again; a
// plugin stopped before that leaves it to the next start, which deletes it.
TEST(PluginProcessKillTest, AServiceAKillLeftIsGoneAfterARestart)
{
   FakeKubernetesApi cluster;
   std::string service;
   {
      PluginProcess first(cluster);
      first.startAndBootstrap();
      first.subscribeToStatuses(2);
      const std::string id = first.jobWithPod(3, "Running");
      service = "service-" + kubernetes::uidOfObject(cluster.get(Resource::Jobs, id));
      cluster.put(Resource::Services, kubernetes::serviceObject(service, id, 8080, 30080));
      cluster.failFor("DELETE", "/services/", 500, std::chrono::minutes(5));

      expectControlCompleted(first.controlJob(id, 3));
      EXPECT_TRUE(first.launcher.waitForStderr("its Service " + service +
                                               " is deleted again until it is gone"))
         << first.stderrText();
      first.terminate();
   }
   EXPECT_FALSE(cluster.get(Resource::Services, service).isEmpty());
   cluster.endTimedOverrides();

   PluginProcess second(cluster);
   second.startAndBootstrap();
   EXPECT_TRUE(cluster.waitForRemoval(Resource::Services, service)) << second.stderrText();
   second.terminate();
}

} // namespace
} // namespace test
} // namespace tavrind
