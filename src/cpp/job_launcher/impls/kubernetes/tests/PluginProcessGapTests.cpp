/*
 * The plugin program across gaps in its pod watch: the watch answered 410,
 * cut, or failing with 500 for a while, as jobs are killed, canceled or lose
 * their pods meanwhile; and the output requests that wait on a job that
 * ends before it ever runs. The fake launcher is on the plugin's pipes and
 * the fake API server is its cluster.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <test_support/http/Reply.hpp>

#include "PluginProcessFixture.hpp"

namespace tavrind {
namespace test {
namespace {

using kubernetes::FakeKubernetesApi;
using kubernetes::Resource;
using kubernetes::StreamEnd;

// The pod watch stays out in the gap cases until the test ends the outage;
// this only bounds it should a test fail before that.
const std::chrono::milliseconds kOutage(std::chrono::minutes(5));

// Sends the control operation and checks that it completed.
void control(PluginProcess& plugin, const std::string& jobId, int operation)
{
   const uint64_t requestId = plugin.nextRequestId();
   core::json::Object request = plugin.jobRequest(message::kJobControlRequest, requestId, jobId);
   request["operation"] = operation;
   ASSERT_TRUE(plugin.send(request));
   core::json::Object answer;
   ASSERT_TRUE(plugin.takeAnswer(requestId, &answer)) << plugin.stderrText();
   EXPECT_EQ(message::kJobControl, answer["messageType"].getInt()) << answer.write();
}

struct GapCase
{
   const char* name;
   // Ends the open pod watch and keeps the next ones out for kOutage.
   std::function<void(FakeKubernetesApi&)> open;
};

TEST(PluginProcessGapTest, JobsChangedWhileThePodWatchIsOutReachTheirTrueStatusOnce)
{
   const std::vector<GapCase> cases = {
      {"410 from every watch",
       [](FakeKubernetesApi& cluster) {
          cluster.overrideFor(
             "GET", "pods?watch",
             FakeKubernetesApi::watchErrorReply(410, "too old resource version: 5 (9)"), kOutage);
          cluster.sendWatchError(Resource::Pods, 410, "too old resource version: 5 (9)");
       }},
      {"watch cut again and again",
       [](FakeKubernetesApi& cluster) {
          cluster.overrideFor("GET", "pods?watch",
                              http::Reply::chunked(200).end(http::Ending::CloseWithoutNotify),
                              kOutage);
          cluster.endWatches(Resource::Pods, StreamEnd::Cut);
       }},
      {"500 from the watch and the list",
       [](FakeKubernetesApi& cluster) {
          cluster.failFor("GET", "pods?watch", 500, kOutage);
          cluster.failFor("GET", "pods?limit", 500, kOutage);
          cluster.endWatches(Resource::Pods, StreamEnd::Reset);
       }},
   };
   for (const GapCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      PluginProcess plugin;
      plugin.startAndBootstrap();
      plugin.subscribeToStatuses(2);
      const std::string killed = plugin.jobWithPod(3, "Running");
      const std::string canceled = plugin.jobWithPod(4, "Pending");
      const std::string podGone = plugin.jobWithPod(5, "Running");

      c.open(plugin.cluster);
      ASSERT_TRUE(plugin.cluster.waitForWatches(Resource::Pods, 0));
      control(plugin, killed, 3);
      control(plugin, canceled, 4);
      ASSERT_TRUE(plugin.cluster.remove(Resource::Pods, podGone + "-p1"));
      // None of it reached an open pod watch.
      EXPECT_EQ(0u, plugin.cluster.openWatches(Resource::Pods));
      plugin.cluster.endTimedOverrides();

      core::json::Object status;
      EXPECT_TRUE(plugin.takeStatus(killed, "Killed", &status)) << plugin.stderrText();
      EXPECT_TRUE(plugin.takeStatus(canceled, "Canceled", &status)) << plugin.stderrText();
      EXPECT_TRUE(plugin.takeStatus(podGone, "Killed", &status)) << plugin.stderrText();

      // Once the watch is back, a job that runs afterwards is reported in
      // turn: any second terminal status would have come before it.
      // The watcher's retry wait may have grown to its longest meanwhile.
      ASSERT_TRUE(plugin.cluster.waitForWatches(Resource::Pods, 1, std::chrono::seconds(60)));
      const std::string after = plugin.jobWithPod(6, "Running");
      for (const core::json::Object& left : plugin.drain(std::chrono::milliseconds(0)))
      {
         core::json::Object object = left;
         if (object["messageType"].getInt() == message::kJobStatus)
         {
            EXPECT_FALSE(isTerminal(object["status"].getString())) << object.write();
         }
      }
      plugin.terminate();
   }
}

// The cluster stops a killed job's pods gracefully: a pod may have ended
// (Failed) and still be there, being deleted, when the watch comes back and
// lists it. A job the plugin killed or canceled meanwhile ends "Killed" or
// "Canceled" all the same, never "Finished".
TEST(PluginProcessGapTest, JobsKilledInAGapWhosePodsEndedBeforeTheyWentEndKilledAndCanceled)
{
   kubernetes::FakeKubernetesOptions options = endedPodsStay();
   options.podStopDelay = std::chrono::milliseconds(20);
   PluginProcess plugin(options);
   plugin.startAndBootstrap();
   plugin.subscribeToStatuses(2);
   const std::string killed = plugin.jobWithPod(3, "Running");
   const std::string canceled = plugin.jobWithPod(4, "Pending");

   plugin.cluster.failFor("GET", "pods?watch", 500, kOutage);
   plugin.cluster.failFor("GET", "pods?limit", 500, kOutage);
   plugin.cluster.endWatches(Resource::Pods, StreamEnd::Reset);
   ASSERT_TRUE(plugin.cluster.waitForWatches(Resource::Pods, 0));
   // The plugin's own deletions are answered, but leave the pods to the
   // garbage collector.
   plugin.cluster.overrideNext("DELETE", "/pods/", deletionSucceeded(), 2);
   control(plugin, killed, 3);
   control(plugin, canceled, 4);
   auto endedPod = [&plugin](const std::string& pod) {
      return plugin.cluster.waitForObject(Resource::Pods, [&pod](const core::json::Object& object) {
         core::json::Object copy = object;
         return copy["metadata"].getObject()["name"].getString() == pod &&
                copy["status"].getObject()["phase"].getString() == "Failed";
      });
   };
   ASSERT_TRUE(endedPod(killed + "-p1"));
   // A pod that never started may end Failed too as it is deleted.
   plugin.putPod(canceled + "-p1", canceled, "Failed");
   ASSERT_TRUE(endedPod(canceled + "-p1"));
   // What changed meanwhile is only in a new list.
   plugin.cluster.compactHistory();
   plugin.cluster.endTimedOverrides();

   core::json::Object status;
   EXPECT_TRUE(plugin.takeStatus(killed, "Killed", &status)) << plugin.stderrText();
   EXPECT_TRUE(plugin.takeStatus(canceled, "Canceled", &status)) << plugin.stderrText();
   for (const core::json::Value& state : plugin.jobStates("*"))
   {
      core::json::Object job = state.getObject();
      const std::string id = job["id"].getString();
      EXPECT_EQ(id == killed ? "Killed" : "Canceled", job["status"].getString()) << id;
   }
   for (const core::json::Object& left : plugin.drain(std::chrono::milliseconds(0)))
   {
      core::json::Object object = left;
      if (object["messageType"].getInt() == message::kJobStatus)
      {
         EXPECT_FALSE(isTerminal(object["status"].getString())) << object.write();
      }
   }
   plugin.terminate();
}

// A pod that ends by itself while the pod watch is out, its job then killed
// before the watch is back: the list that the watch takes then shows the
// pod ended a minute before the kill's deletion of it began, or no longer
// holds it, the kill having read it ended and deleted it. Either way the
// job ended by itself: "Finished" with the pod's exit code, once.
TEST(PluginProcessGapTest, APodThatEndedByItselfInAGapBeforeItsJobWasKilledEndsTheJobFinished)
{
   struct Case
   {
      const char* name;
      bool podGone; // the plugin's own deletion of the pod is carried out
   };
   const std::vector<Case> cases = {{"the pod still there, being deleted", false},
                                    {"the pod gone", true}};
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      // Only the plugin's own deletion takes the pod away, after the kill
      // has read it.
      PluginProcess plugin(endedPodsStay());
      plugin.startAndBootstrap();
      plugin.subscribeToStatuses(2);
      const std::string job = plugin.jobWithPod(3, "Running");
      const std::string pod = job + "-p1";

      plugin.cluster.failFor("GET", "pods?watch", 500, kOutage);
      plugin.cluster.failFor("GET", "pods?limit", 500, kOutage);
      plugin.cluster.endWatches(Resource::Pods, StreamEnd::Reset);
      ASSERT_TRUE(plugin.cluster.waitForWatches(Resource::Pods, 0));
      core::json::Object ended = kubernetes::podObject(pod, job, "Succeeded");
      const std::string aMinuteAgo =
         boost::posix_time::to_iso_extended_string(
            boost::posix_time::second_clock::universal_time() - boost::posix_time::minutes(1)) +
         "Z";
      for (const char* time : {"startedAt", "finishedAt"})
      {
         ASSERT_FALSE(ended.setValueAtPointerPath(
            std::string("/status/containerStatuses/0/state/terminated/") + time, aMinuteAgo));
      }
      plugin.cluster.put(Resource::Pods, ended);
      if (!c.podGone)
         plugin.cluster.overrideNext("DELETE", "/pods/", deletionSucceeded(), 1);
      control(plugin, job, 3);
      if (c.podGone)
      {
         ASSERT_TRUE(plugin.cluster.waitForRemoval(Resource::Pods, pod));
      }
      else
      {
         ASSERT_TRUE(
            plugin.cluster.waitForObject(Resource::Pods, [&pod](const core::json::Object& object) {
               core::json::Object copy = object;
               core::json::Object metadata = copy["metadata"].getObject();
               return metadata["name"].getString() == pod &&
                      metadata.hasMember("deletionTimestamp");
            }));
      }
      // What changed meanwhile is only in a new list.
      plugin.cluster.compactHistory();
      plugin.cluster.endTimedOverrides();

      core::json::Object status;
      EXPECT_TRUE(plugin.takeStatus(job, "Finished", &status)) << plugin.stderrText();
      const core::json::Array states = plugin.jobStates(job);
      ASSERT_EQ(1u, states.getSize());
      core::json::Object state = states[0].getObject();
      EXPECT_EQ("Finished", state["status"].getString()) << state.write();
      EXPECT_EQ(0, state["exitCode"].getInt()) << state.write();
      for (const core::json::Object& left : plugin.drain(std::chrono::milliseconds(0)))
      {
         core::json::Object object = left;
         if (object["messageType"].getInt() == message::kJobStatus)
         {
            EXPECT_FALSE(isTerminal(object["status"].getString())) << object.write();
         }
      }
      plugin.terminate();
   }
}

TEST(PluginProcessGapTest, AWatchThatEndsNormallyResumesFromItsVersionWithoutAList)
{
   PluginProcess plugin;
   plugin.startAndBootstrap();
   plugin.subscribeToStatuses(2);
   const std::string job = plugin.jobWithPod(3, "Running");
   auto podLists = [&plugin]() {
      size_t count = 0;
      for (const http::RecordedRequest& request : plugin.cluster.server().requests())
         count += request.target.find("/pods?limit=") != std::string::npos;
      return count;
   };
   const size_t listsBefore = podLists();

   plugin.cluster.endWatches(Resource::Pods, StreamEnd::Finish);
   ASSERT_TRUE(plugin.cluster.waitForWatches(Resource::Pods, 0));
   ASSERT_TRUE(plugin.cluster.remove(Resource::Pods, job + "-p1"));
   core::json::Object status;
   EXPECT_TRUE(plugin.takeStatus(job, "Killed", &status)) << plugin.stderrText();
   EXPECT_EQ(listsBefore, podLists());
   // Every watch asked for bookmarks, and the resumed one carried a version.
   const std::vector<http::RecordedRequest> requests = plugin.cluster.server().requests();
   size_t watches = 0;
   for (const http::RecordedRequest& request : requests)
   {
      if (request.target.find("/pods?watch=true") == std::string::npos)
         continue;
      ++watches;
      EXPECT_NE(std::string::npos, request.target.find("allowWatchBookmarks=true"));
      EXPECT_NE(std::string::npos, request.target.find("resourceVersion="));
   }
   EXPECT_LE(2u, watches);
   plugin.terminate();
}

// An output request that waits on a job which ends before it runs gets
// exactly one final answer: complete, after whatever output the job left.
TEST(PluginProcessGapTest, OutputRequestsOnJobsThatEndWhilePendingEndCompleteOnce)
{
   PluginProcess plugin;
   plugin.startAndBootstrap();
   plugin.subscribeToStatuses(2);

   // Canceled while still pending: no output at all.
   const std::string canceled = plugin.jobWithPod(3, "Pending");
   const uint64_t first = plugin.requestOutput(canceled);
   control(plugin, canceled, 4);
   core::json::Object status;
   ASSERT_TRUE(plugin.takeStatus(canceled, "Canceled", &status)) << plugin.stderrText();
   core::json::Object answer;
   ASSERT_TRUE(plugin.takeAnswer(first, &answer)) << plugin.stderrText();
   EXPECT_EQ(message::kJobOutput, answer["messageType"].getInt()) << answer.write();
   EXPECT_TRUE(answer["complete"].getBool()) << answer.write();
   EXPECT_FALSE(answer.hasMember("output")) << answer.write();

   // Straight from "Pending" to "Finished": its whole log, then the end.
   const std::string quick = plugin.jobWithPod(4, "Pending");
   const uint64_t second = plugin.requestOutput(quick);
   plugin.cluster.appendPodLog(quick + "-p1", "quick work\n");
   plugin.cluster.finishPodLog(quick + "-p1");
   plugin.putPod(quick + "-p1", quick, "Succeeded");
   ASSERT_TRUE(plugin.takeStatus(quick, "Finished", &status)) << plugin.stderrText();
   ASSERT_TRUE(plugin.takeAnswer(second, &answer)) << plugin.stderrText();
   EXPECT_EQ("quick work\n", answer["output"].getString()) << answer.write();
   EXPECT_FALSE(answer["complete"].getBool()) << answer.write();
   ASSERT_TRUE(plugin.takeAnswer(second, &answer)) << plugin.stderrText();
   EXPECT_TRUE(answer["complete"].getBool()) << answer.write();

   // Nothing more for either request once the next request is answered.
   plugin.jobStates(quick);
   EXPECT_FALSE(plugin.takeAnswer(first, &answer, std::chrono::milliseconds(0))) << answer.write();
   EXPECT_FALSE(plugin.takeAnswer(second, &answer, std::chrono::milliseconds(0))) << answer.write();
   plugin.terminate();
}

} // namespace
} // namespace test
} // namespace tavrind
