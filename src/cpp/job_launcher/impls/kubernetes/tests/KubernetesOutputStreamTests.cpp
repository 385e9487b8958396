#include "KubernetesOutputStream.hpp"

#include <functional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <test_support/LogCapture.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "FakeClusterFixture.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using test::StreamRecorder;
using test::kubernetes::podObject;
using test::kubernetes::Resource;
using test::kubernetes::StreamEnd;

const char* const kJob = "job-7x2k";

// The job's output stream on the fixture's client, handing on to the recorder.
boost::shared_ptr<KubernetesOutputStream> makeOutputStream(test::FakeClusterFixture& fixture,
                                                           StreamRecorder& recorder)
{
   StreamRecorder* kept = &recorder;
   return boost::make_shared<KubernetesOutputStream>(
      kJob, fixture.api, [kept](core::json::Object& output, bool last) { kept->add(output, last); },
      [kept]() { kept->noOutput(); });
}

class KubernetesOutputStreamTest : public ::testing::Test
{
protected:
   boost::shared_ptr<KubernetesOutputStream> makeStream()
   {
      return makeOutputStream(fixture_, recorder_);
   }

   void addPod(const std::string& name)
   {
      fixture_.cluster.put(Resource::Pods, podObject(name, kJob, "Running"));
   }

   std::vector<std::string> outputs()
   {
      std::vector<std::string> texts;
      for (StreamRecorder::Item item : recorder_.items())
         if (!item.last)
         {
            EXPECT_EQ("mixed", item.object["outputType"].getString());
            texts.push_back(item.object["output"].getString());
         }
      return texts;
   }

   test::FakeClusterFixture fixture_;
   StreamRecorder recorder_;
};

TEST_F(KubernetesOutputStreamTest, FollowsTheFirstPodsLogInThePiecesItArrivesIn)
{
   addPod("job-7x2k-b");
   addPod("job-7x2k-a");
   fixture_.cluster.appendPodLog("job-7x2k-a", "first line\nsecond line\n");
   fixture_.runOnThreads(2);

   boost::shared_ptr<KubernetesOutputStream> stream = makeStream();
   ASSERT_FALSE(stream->init());
   ASSERT_TRUE(recorder_.waitForItems(1));
   fixture_.cluster.appendPodLog("job-7x2k-a", "partial");
   ASSERT_TRUE(recorder_.waitForItems(2));
   fixture_.cluster.endPodLogs("job-7x2k-a", StreamEnd::Finish);
   ASSERT_TRUE(recorder_.waitForEnd());

   EXPECT_EQ((std::vector<std::string>{"first line\nsecond line\n", "partial"}), outputs());
   std::vector<StreamRecorder::Item> items = recorder_.items();
   ASSERT_EQ(3u, items.size());
   EXPECT_TRUE(items.back().last);
   EXPECT_EQ(3u, items.back().object["seqId"].getUInt64());
   EXPECT_EQ(0u, fixture_.requestsTo("job-7x2k-b/log"));
   EXPECT_EQ(0, recorder_.noOutputCount());
}

TEST_F(KubernetesOutputStreamTest, AJobWithoutPodsHasNoOutput)
{
   test::ScopedLogCapture log(core::log::LogLevel::ERROR);
   fixture_.runOnThreads(2);

   boost::shared_ptr<KubernetesOutputStream> stream = makeStream();
   ASSERT_FALSE(stream->init());
   ASSERT_TRUE(recorder_.waitForEnd());

   EXPECT_EQ(1, recorder_.noOutputCount());
   EXPECT_TRUE(recorder_.items().empty());
   EXPECT_TRUE(log.contains("Cannot get job output for job job-7x2k: job has no pods"));
   EXPECT_EQ(0u, fixture_.requestsTo("/log"));
}

TEST_F(KubernetesOutputStreamTest, ALogThatEndsWithoutOutputOnlyCompletes)
{
   addPod("job-7x2k-a");
   fixture_.runOnThreads(2);

   boost::shared_ptr<KubernetesOutputStream> stream = makeStream();
   ASSERT_FALSE(stream->init());
   ASSERT_TRUE(fixture_.cluster.waitForLogFollowers("job-7x2k-a", 1));
   fixture_.cluster.endPodLogs("job-7x2k-a", StreamEnd::Finish);
   ASSERT_TRUE(recorder_.waitForEnd());

   std::vector<StreamRecorder::Item> items = recorder_.items();
   ASSERT_EQ(1u, items.size());
   EXPECT_TRUE(items[0].last);
   EXPECT_EQ(0, recorder_.noOutputCount());
}

// A log that breaks off after some output ends like a complete one: the
// launcher keeps what it has.
TEST_F(KubernetesOutputStreamTest, ALogThatFailsAfterOutputCompletes)
{
   test::ScopedLogCapture log(core::log::LogLevel::ERROR);
   addPod("job-7x2k-a");
   fixture_.runOnThreads(2);

   boost::shared_ptr<KubernetesOutputStream> stream = makeStream();
   ASSERT_FALSE(stream->init());
   ASSERT_TRUE(fixture_.cluster.waitForLogFollowers("job-7x2k-a", 1));
   for (int piece = 1; piece <= 3; ++piece)
   {
      fixture_.cluster.appendPodLog("job-7x2k-a", "piece " + std::to_string(piece));
      ASSERT_TRUE(recorder_.waitForItems(static_cast<size_t>(piece)));
   }
   fixture_.cluster.endPodLogs("job-7x2k-a", StreamEnd::Reset);
   ASSERT_TRUE(recorder_.waitForEnd());

   EXPECT_EQ((std::vector<std::string>{"piece 1", "piece 2", "piece 3"}), outputs());
   EXPECT_TRUE(recorder_.items().back().last);
   EXPECT_EQ(0, recorder_.noOutputCount());
   EXPECT_FALSE(log.lines().empty());
}

// Each way of getting nothing at all: the pod list fails, the log request is
// refused, the connection of the log is reset before any output, or the pod has no name.
TEST_F(KubernetesOutputStreamTest, FailuresBeforeAnyOutputReportNoOutput)
{
   struct Case
   {
      const char* name;
      std::function<void(test::FakeClusterFixture&)> arrange;
      std::function<void(test::FakeClusterFixture&)> act;
   };
   const std::vector<Case> cases = {
      {"pod list fails",
       [](test::FakeClusterFixture& f) { f.cluster.failNext("GET", "labelSelector", 500); },
       [](test::FakeClusterFixture&) {}},
      {"log refused", [](test::FakeClusterFixture& f) { f.cluster.failNext("GET", "/log", 404); },
       [](test::FakeClusterFixture&) {}},
      {"log reset", [](test::FakeClusterFixture&) {},
       [](test::FakeClusterFixture& f) {
          ASSERT_TRUE(f.cluster.waitForLogFollowers("job-7x2k-a", 1));
          f.cluster.endPodLogs("job-7x2k-a", StreamEnd::Reset);
       }},
      {"pod without a name",
       [](test::FakeClusterFixture& f) {
          f.cluster.overrideNext(
             "GET", "labelSelector",
             test::http::Reply::json(200, R"({"metadata":{},"items":[{"kind":"Pod"}]})"));
       },
       [](test::FakeClusterFixture&) {}},
   };

   for (const Case& testCase : cases)
   {
      SCOPED_TRACE(testCase.name);
      test::FakeClusterFixture fixture;
      StreamRecorder recorder;
      fixture.cluster.put(Resource::Pods, podObject("job-7x2k-a", kJob, "Running"));
      testCase.arrange(fixture);
      fixture.runOnThreads(2);

      boost::shared_ptr<KubernetesOutputStream> stream = makeOutputStream(fixture, recorder);
      ASSERT_FALSE(stream->init());
      testCase.act(fixture);
      ASSERT_TRUE(recorder.waitForEnd());
      EXPECT_EQ(1, recorder.noOutputCount());
      EXPECT_TRUE(recorder.items().empty());
      stream->stop();
      fixture.stopThreads();
   }
}

TEST_F(KubernetesOutputStreamTest, StopClosesTheLogRequest)
{
   addPod("job-7x2k-a");
   fixture_.runOnThreads(2);

   boost::shared_ptr<KubernetesOutputStream> stream = makeStream();
   ASSERT_FALSE(stream->init());
   ASSERT_TRUE(fixture_.cluster.waitForLogFollowers("job-7x2k-a", 1));
   fixture_.cluster.appendPodLog("job-7x2k-a", "before");
   ASSERT_TRUE(recorder_.waitForItems(1));

   stream->stop();
   ASSERT_TRUE(fixture_.cluster.waitForLogFollowers("job-7x2k-a", 0));
   fixture_.cluster.appendPodLog("job-7x2k-a", "after");
   fixture_.stopThreads();

   EXPECT_EQ(std::vector<std::string>{"before"}, outputs());
   EXPECT_EQ(0, recorder_.noOutputCount());
}

TEST_F(KubernetesOutputStreamTest, AStreamStoppedBeforeItsPodListStartsNoLogRequest)
{
   addPod("job-7x2k-a");

   boost::shared_ptr<KubernetesOutputStream> stream = makeStream();
   ASSERT_FALSE(stream->init());
   stream->stop();
   fixture_.runUntilDone();

   EXPECT_EQ(1u, fixture_.requestsTo("labelSelector"));
   EXPECT_EQ(0u, fixture_.requestsTo("/log"));
   EXPECT_TRUE(recorder_.items().empty());
   EXPECT_EQ(0, recorder_.noOutputCount());
}

// A stream whose job ended before it ever ran (canceled while pending, or
// gone straight from "Pending" to "Finished") still ends with exactly one
// final completed response, after whatever log the job left; the
// no-output callback is not for it. A second end, or a late init, does
// nothing more.
TEST_F(KubernetesOutputStreamTest, AStreamWhoseJobEndedBeforeItStartedEndsCompleteOnce)
{
   struct EndedCase
   {
      const char* name;
      bool hasPod;
      const char* log;
   };
   const EndedCase cases[] = {
      {"canceled while pending: no pod left", false, ""},
      {"finished straight from pending", true, "all done\n"},
   };
   for (const EndedCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      test::FakeClusterFixture fixture;
      StreamRecorder recorder;
      if (c.hasPod)
      {
         fixture.cluster.put(Resource::Pods, podObject("job-7x2k-a", kJob, "Succeeded"));
         fixture.cluster.appendPodLog("job-7x2k-a", c.log);
         fixture.cluster.finishPodLog("job-7x2k-a");
      }
      test::ScopedLogCapture capture(core::log::LogLevel::DEBUG);
      boost::shared_ptr<KubernetesOutputStream> stream = makeOutputStream(fixture, recorder);
      stream->onJobEnded();
      stream->onJobEnded();
      ASSERT_FALSE(stream->init());
      fixture.runUntilDone();

      std::vector<StreamRecorder::Item> items = recorder.items();
      ASSERT_FALSE(items.empty());
      EXPECT_TRUE(items.back().last);
      EXPECT_EQ(c.hasPod ? 2u : 1u, items.size());
      if (c.hasPod)
      {
         EXPECT_EQ(c.log, items.front().object["output"].getString());
      }
      EXPECT_EQ(0, recorder.noOutputCount());
      EXPECT_EQ(1u, fixture.requestsTo("labelSelector"));
      EXPECT_FALSE(capture.contains("job has no pods"));
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
