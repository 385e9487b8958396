/*
 * Drives a real stream against a fake cluster on two threads, while time moves only when a test
 * advances the manual clock. A poll lists the job's pods, asks the metrics API for the pod it
 * picked and hands a sample to the recorder; then the timer for the next poll is armed. The
 * handlers run on the fixture's threads, so a test first waits for the sample or the armed timer
 * and only then moves the clock or compares request counts. Requests are told apart by their URL
 * text, which is how the tests know which step of a poll was reached.
 */
#include "streams/KubernetesResourceUtilizationStream.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <test_support/LogCapture.hpp>
#include <test_support/ManualClock.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "Eventually.hpp"
#include "FakeClusterFixture.hpp"
#include "ReusedJobName.hpp"
#include "RoomGate.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using test::RoomGate;
using test::StreamRecorder;
using test::kubernetes::podMetricsObject;
using test::kubernetes::podObject;
using test::kubernetes::Resource;

const char* const kMeteredJob = "job-m4q9";
const char* const kMeteredPod = "job-m4q9-a";
const boost::posix_time::ptime kStart(boost::gregorian::date(2026, 12, 15),
                                      boost::posix_time::hours(9));

class KubernetesResourceUtilizationStreamTest : public ::testing::Test
{
protected:
   // The clock is built on the fixture's io context, so the stream's timers complete on the same
   // two threads that serve its requests.
   KubernetesResourceUtilizationStreamTest()
      : clock_(boost::make_shared<test::ManualClock>(fixture_.ioContext, kStart))
   {
      fixture_.runOnThreads(2);
   }

   // The stream is null when a test ends before start(). The threads are stopped here, before any
   // member is destroyed, because the sample callback holds a bare pointer to recorder_.
   ~KubernetesResourceUtilizationStreamTest() override
   {
      if (stream_)
         stream_->stop();
      fixture_.stopThreads();
   }

   // For the job's Kubernetes job of that uid ("": not known).
   void start(const ResourceUtilizationStream::RoomCheck& room = {},
              const std::string& uid = std::string())
   {
      // The callback captures this pointer instead of the fixture object, so recorder_ must
      // outlive the running threads.
      StreamRecorder* recorder = &recorder_;
      stream_ = boost::make_shared<KubernetesResourceUtilizationStream>(
         kMeteredJob, uid, 41, fixture_.api,
         [recorder](const std::vector<plugins::StreamSequence>& sequences,
                    core::json::Object& sample, bool last) {
            // The stream was made with the single sequence 41 and nothing adds another, so each
            // sample must be addressed to exactly one.
            EXPECT_EQ(1u, sequences.size());
            recorder->add(sample, last);
         },
         clock_, room);
      // An Error converts to true when it holds a failure. A failed ASSERT here leaves only
      // start(), not the calling test, which then fails at its next wait.
      ASSERT_FALSE(stream_->start());
   }

   void addPod(const std::string& name = kMeteredPod)
   {
      fixture_.cluster.put(Resource::Pods, podObject(name, kMeteredJob, "Running"));
   }

   void addMetrics(const std::string& cpu, const std::string& memory,
                   const std::string& window = "30s")
   {
      fixture_.cluster.put(Resource::PodMetrics,
                           podMetricsObject(kMeteredPod, cpu, memory, window));
   }

   // Waits, bounded, until the poll chain has armed its timer again.
   ::testing::AssertionResult waitForArmedTimer()
   {
      // These are real milliseconds, at least 5 seconds in all, since the manual clock does not
      // move by itself. The count must be exactly one: the chain arms its next timer only after a
      // poll has ended, so two would mean two chains.
      for (int attempt = 0; attempt < 1000; ++attempt)
      {
         if (clock_->pendingTimers() == 1)
            return ::testing::AssertionSuccess();
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return ::testing::AssertionFailure() << "no poll was scheduled";
   }

   // The next poll comes after exactly the delay, not a second earlier;
   // changeCluster runs just before it is due. Every poll begins with the
   // job's pod list, which tells that it came: the timer alone cannot, as a
   // poll that finds no pod arms it again at once.
   void expectNextPollAfter(const boost::posix_time::time_duration& delay,
                            const std::function<void()>& changeCluster = {})
   {
      // The timer must be armed before the count is taken and time moves. Otherwise a poll still
      // running could be counted as the next one, or the clock would advance with no timer there
      // to fire.
      ASSERT_TRUE(waitForArmedTimer());
      const size_t polls = podLists();
      // For a delay of 30 the clock goes forward 29 seconds, the timer must still be pending and
      // no new list may have come; the last second below makes it due. A zero delay has no earlier
      // moment to check.
      if (delay > boost::posix_time::seconds(0))
      {
         clock_->advance(delay - boost::posix_time::seconds(1));
         EXPECT_EQ(1, clock_->pendingTimers()) << "polled before " << delay.total_seconds() << " s";
         EXPECT_EQ(polls, podLists()) << "polled before " << delay.total_seconds() << " s";
      }
      // The change comes after the early check and before the due second, so the coming poll is
      // the first one to see it.
      if (changeCluster)
         changeCluster();
      clock_->advance(delay > boost::posix_time::seconds(0) ? boost::posix_time::seconds(1)
                                                            : boost::posix_time::seconds(0));
      // The list request is made on another thread, so its arrival is waited for instead of being
      // read at once.
      EXPECT_TRUE(test::eventually([&] { return podLists() > polls; }))
         << "did not poll after " << delay.total_seconds() << " s";
   }

   // Matches only the list by label. A request for one pod by name has no such query, so it does
   // not count as the start of a poll.
   size_t podLists() { return fixture_.requestsTo("/pods?labelSelector="); }

   // Counts requests for pod metrics, including those that were answered with an error.
   size_t metricsRequests() { return fixture_.requestsTo("metrics.k8s.io"); }

   // The order of the members matters: clock_ is built from this fixture's context, and stream_,
   // declared last, is destroyed first, while the clock, recorder and API it was given still
   // exist.
   test::FakeClusterFixture fixture_;
   boost::shared_ptr<test::ManualClock> clock_;
   StreamRecorder recorder_;
   boost::shared_ptr<KubernetesResourceUtilizationStream> stream_;
};

// A launcher that does not read: the poll that falls due waits for room
// instead of asking the metrics API, however many windows pass, and is made
// once there is room again; then the polls go on every window.
TEST_F(KubernetesResourceUtilizationStreamTest, WithoutRoomThePollsWaitAndGoOnWhenThereIsRoom)
{
   addPod();
   addMetrics("250m", "262144Ki");
   RoomGate room;
   // Room for one sample only, so the first poll goes through and the second is the one that must
   // wait.
   room.allow(1);
   start(room.sampleRoom());
   ASSERT_TRUE(recorder_.waitForItems(1));
   ASSERT_TRUE(waitForArmedTimer());
   const size_t polled = metricsRequests();

   clock_->advance(boost::posix_time::seconds(30));
   // The refusal shows that the due poll has reached the room check. Without this wait the windows
   // below could pass before it was asked, and the test would prove nothing.
   ASSERT_TRUE(room.waitForRefusal());
   for (int window = 0; window < 5; ++window)
      clock_->advance(boost::posix_time::seconds(30));
   // A waiting poll holds no timer; it is the room handler that resumes it.
   EXPECT_EQ(0, clock_->pendingTimers()) << "a poll was armed without room";
   EXPECT_EQ(polled, metricsRequests());
   EXPECT_EQ(1u, recorder_.items().size());

   room.allow(2);
   ASSERT_TRUE(recorder_.waitForItems(2));
   // Six windows, 180 seconds, have passed since the first sample, yet only one poll is made for
   // them: missed windows are not caught up.
   EXPECT_EQ(polled + 1, metricsRequests());
   expectNextPollAfter(boost::posix_time::seconds(30));
   ASSERT_TRUE(recorder_.waitForItems(3));
   EXPECT_FALSE(recorder_.items().back().last);
}

// Stopped while its poll waits for room: the late handler polls nothing.
TEST_F(KubernetesResourceUtilizationStreamTest, AStreamStoppedWhileItsPollWaitsForRoomPollsNoMore)
{
   addPod();
   addMetrics("250m", "262144Ki");
   RoomGate room;
   start(room.sampleRoom());
   // There was never any room, so the very first poll is the one left waiting, and the metrics API
   // has not been asked at all.
   ASSERT_TRUE(room.waitForRefusal());
   stream_->stop();
   room.allow(1);
   EXPECT_EQ(0u, metricsRequests());
   EXPECT_EQ(0, clock_->pendingTimers());
   EXPECT_TRUE(recorder_.items().empty());
}

TEST_F(KubernetesResourceUtilizationStreamTest, SamplesTheFirstContainerOfTheFirstPodEveryWindow)
{
   addPod(kMeteredPod);
   addPod("job-m4q9-b");
   // The first container uses a quarter of a core and 262144Ki, which is 256 MiB, so 25 percent
   // and 256 are expected. The sidecar's 4 cores and 1Gi would give 400 and 1024, and a sum of
   // both 425 and 1280, so a wrong choice shows in either value.
   core::json::Object metrics = podMetricsObject(kMeteredPod, "250m", "262144Ki", "30s");
   core::json::Object second;
   second.insert("name", "sidecar");
   core::json::Object usage;
   usage.insert("cpu", "4");
   usage.insert("memory", "1Gi");
   second.insert("usage", usage);
   metrics["containers"].getArray().push_back(second);
   fixture_.cluster.put(Resource::PodMetrics, metrics);
   start();

   ASSERT_TRUE(recorder_.waitForItems(1));
   expectNextPollAfter(boost::posix_time::seconds(30));
   ASSERT_TRUE(recorder_.waitForItems(2));

   for (StreamRecorder::Item item : recorder_.items())
   {
      EXPECT_FALSE(item.last);
      EXPECT_DOUBLE_EQ(25.0, item.object["cpuPercent"].getDouble());
      EXPECT_DOUBLE_EQ(256.0, item.object["virtualMemory"].getDouble());
   }
   // The second pod's name must appear in no request: it is passed over on the list and not even
   // asked for.
   EXPECT_EQ(0u, fixture_.requestsTo("job-m4q9-b"));
}

// A job whose Job was deleted and whose name now is another Job's, listed
// first: the stream measures the pod that the job's own Job left, and with
// none waits for one; the other Job's pod is never measured.
TEST_F(KubernetesResourceUtilizationStreamTest, MeasuresOnlyAPodOfTheJobsOwnKubernetesJob)
{
   // The other Job's pod gets the usual name kMeteredPod and the job's own pod is job-m4q9-b.
   // Their metrics differ, 400 against 25 percent, so the sample tells which one was measured.
   const test::ReusedJobName reused =
      test::giveTheNameToAnotherJob(fixture_.cluster, kMeteredJob, "job-m4q9-b", kMeteredPod);
   addMetrics("4", "1Gi");
   fixture_.cluster.put(Resource::PodMetrics,
                        podMetricsObject("job-m4q9-b", "250m", "262144Ki", "30s"));
   // The uid is what separates the two Jobs, as both carry the same job name.
   start({}, reused.uid);
   ASSERT_TRUE(recorder_.waitForItems(1));
   EXPECT_DOUBLE_EQ(25.0, recorder_.items()[0].object["cpuPercent"].getDouble());

   // Without its own pod it waits, as for a job whose pod has not come yet.
   ASSERT_TRUE(fixture_.cluster.remove(Resource::Pods, "job-m4q9-b"));
   // The first pause still comes from the 30s window of the last sample. The poll after it finds
   // no pod of its own, so the next pause is the 10 seconds of a stream that waits for its pod.
   expectNextPollAfter(boost::posix_time::seconds(30));
   expectNextPollAfter(boost::posix_time::seconds(10));
   ASSERT_TRUE(waitForArmedTimer());
   EXPECT_EQ(1u, recorder_.items().size());
   EXPECT_EQ(0u, fixture_.requestsTo("pods/" + std::string(kMeteredPod)));
}

// CPU as the metrics API writes it (nano-, micro-, millicores and cores),
// and the pause that each window gives.
TEST_F(KubernetesResourceUtilizationStreamTest, ReadsEachCpuUnitAndWaitsForTheWindow)
{
   struct Case
   {
      const char* cpu;
      const char* window;
      double percent;
      int pauseSeconds;
   };
   // One core is 100 percent: 1500000n is 0.0015 cores and so 0.15, and 2500u is 0.0025 cores and
   // so 0.25. The pause is the window in whole seconds, 20.055s giving 20, and a window that does
   // not parse gives 30.
   const std::vector<Case> cases = {
      {"1500000n", "20.055s", 0.15, 20},
      {"2500u", "1m0s", 0.25, 60},
      // A window of 0s still waits a second, so a broken server cannot make
      // the stream spin.
      {"250m", "0s", 25.0, 1},
      {"1", "soon", 100.0, 30},
   };
   addPod();
   for (size_t index = 0; index < cases.size(); ++index)
   {
      const Case& testCase = cases[index];
      SCOPED_TRACE(testCase.cpu);
      auto setMetrics = [this, &testCase] {
         addMetrics(testCase.cpu, "1073741824", testCase.window);
      };
      // The first case must be in the cluster before the stream starts. A later one replaces it
      // just before the poll that the previous case's window made due, so each round checks the
      // pause of the case before it.
      if (index == 0)
      {
         setMetrics();
         start();
      }
      else
         expectNextPollAfter(boost::posix_time::seconds(cases[index - 1].pauseSeconds), setMetrics);
      ASSERT_TRUE(recorder_.waitForItems(index + 1));
      core::json::Object sample = recorder_.items()[index].object;
      EXPECT_DOUBLE_EQ(testCase.percent, sample["cpuPercent"].getDouble());
      EXPECT_DOUBLE_EQ(1024.0, sample["virtualMemory"].getDouble());
   }
   // The loop checks a pause only when the next case comes, so the last case's pause is checked
   // here.
   expectNextPollAfter(boost::posix_time::seconds(cases.back().pauseSeconds));
}

// Until the pod and its metrics are there the stream waits and asks again
// every 10 seconds; nothing is sent meanwhile.
TEST_F(KubernetesResourceUtilizationStreamTest, WaitsForThePodAndItsMetrics)
{
   test::ScopedLogCapture log(core::log::LogLevel::ERROR);
   start();
   // Four polls run, at 0, 10, 20 and 30 seconds: no pod, a pod without metrics, metrics without
   // containers, and full metrics. Each callback runs before the next poll, so its count covers
   // the polls so far: the first asked for no metrics, the second brings the count to 1 and the
   // third to 2.
   expectNextPollAfter(boost::posix_time::seconds(10), [this] {
      EXPECT_EQ(0u, metricsRequests());
      addPod();
   });
   core::json::Object noContainers = podMetricsObject(kMeteredPod, "1", "1");
   noContainers.insert("containers", core::json::Array());
   expectNextPollAfter(boost::posix_time::seconds(10), [this, &noContainers] {
      EXPECT_EQ(1u, metricsRequests());
      fixture_.cluster.put(Resource::PodMetrics, noContainers);
   });
   expectNextPollAfter(boost::posix_time::seconds(10), [this] {
      EXPECT_EQ(2u, metricsRequests());
      addMetrics("500m", "64Mi");
   });
   ASSERT_TRUE(recorder_.waitForItems(1));
   EXPECT_DOUBLE_EQ(50.0, recorder_.items()[0].object["cpuPercent"].getDouble());
   // Waiting is a normal state of a new job, so none of the three empty polls may log an error.
   EXPECT_TRUE(log.lines().empty());
}

TEST_F(KubernetesResourceUtilizationStreamTest, AMemoryTextThatIsNotAQuantityLeavesMemoryOut)
{
   test::ScopedLogCapture log(core::log::LogLevel::ERROR);
   addPod();
   // The fraction makes the memory text unreadable while the CPU text stays good, so one value can
   // be dropped without losing the other.
   addMetrics("250m", "1.5Gi");
   start();

   ASSERT_TRUE(recorder_.waitForItems(1));
   core::json::Object sample = recorder_.items()[0].object;
   EXPECT_FALSE(recorder_.items()[0].last);
   EXPECT_DOUBLE_EQ(25.0, sample["cpuPercent"].getDouble());
   EXPECT_FALSE(sample.hasMember("virtualMemory"));
   EXPECT_TRUE(log.contains("Could not parse Kubernetes memory usage: 1.5Gi"));
   // The bad memory text is not a failure of the stream: the next poll is armed as usual.
   ASSERT_TRUE(waitForArmedTimer());
}

// Every other failure ends the stream with one final empty sample and no
// further poll.
TEST_F(KubernetesResourceUtilizationStreamTest, OtherFailuresEndTheStream)
{
   struct Case
   {
      const char* name;
      std::function<void(test::FakeClusterFixture&)> arrange;
      const char* logged;
   };
   // Each arrangement spoils one step of the first poll: the list, the metrics request, or the
   // reading of a reply that came with status 200. The last column is text that the error log must
   // contain, so a case cannot pass by failing for another reason.
   const std::vector<Case> cases = {
      {"pod list fails",
       [](test::FakeClusterFixture& f) { f.cluster.failNext("GET", "labelSelector", 500); }, "500"},
      {"metrics refused",
       [](test::FakeClusterFixture& f) { f.cluster.failNext("GET", "metrics.k8s.io", 403); },
       "403"},
      {"no usage",
       [](test::FakeClusterFixture& f) {
          f.cluster.overrideNext(
             "GET", "metrics.k8s.io",
             test::http::Reply::json(200, R"({"window":"30s","containers":[{"name":"c"}]})"));
       },
       "JsonReadError"},
      {"no window",
       [](test::FakeClusterFixture& f) {
          f.cluster.overrideNext("GET", "metrics.k8s.io",
                                 test::http::Reply::json(
                                    200, R"({"containers":[{"usage":{"cpu":"1","memory":"1"}}]})"));
       },
       "JsonReadError"},
      {"container not an object",
       [](test::FakeClusterFixture& f) {
          f.cluster.overrideNext(
             "GET", "metrics.k8s.io",
             test::http::Reply::json(200, R"({"window":"30s","containers":["c"]})"));
       },
       "jsonrpc"},
   };

   for (const Case& testCase : cases)
   {
      SCOPED_TRACE(testCase.name);
      test::ScopedLogCapture log(core::log::LogLevel::ERROR);
      // An ended stream does not start again, so each case has its own cluster, clock and
      // recorder. The log capture is declared before them and so outlives them.
      test::FakeClusterFixture fixture;
      boost::shared_ptr<test::ManualClock> clock =
         boost::make_shared<test::ManualClock>(fixture.ioContext, kStart);
      StreamRecorder recorder;
      fixture.cluster.put(Resource::Pods, podObject(kMeteredPod, kMeteredJob, "Running"));
      fixture.cluster.put(Resource::PodMetrics, podMetricsObject(kMeteredPod, "1", "1"));
      // Arranged before the threads run and the stream starts, so the very first matching request
      // meets the failure.
      testCase.arrange(fixture);
      fixture.runOnThreads(2);

      auto stream = boost::make_shared<KubernetesResourceUtilizationStream>(
         kMeteredJob, std::string(), 7, fixture.api,
         [&recorder](const std::vector<plugins::StreamSequence>&, core::json::Object& sample,
                     bool last) { recorder.add(sample, last); },
         clock);
      ASSERT_FALSE(stream->start());
      ASSERT_TRUE(recorder.waitForEnd());
      // With the threads stopped no handler can still add a sample or arm a timer, so the exact
      // counts below are final.
      fixture.stopThreads();

      std::vector<StreamRecorder::Item> items = recorder.items();
      ASSERT_EQ(1u, items.size());
      EXPECT_TRUE(items[0].last);
      EXPECT_TRUE(items[0].object.isEmpty());
      EXPECT_EQ(0, clock->pendingTimers());
      EXPECT_TRUE(log.contains(testCase.logged)) << testCase.logged;
   }
}

TEST_F(KubernetesResourceUtilizationStreamTest, StopEndsThePollChain)
{
   addPod();
   addMetrics("250m", "64Mi");
   start();
   ASSERT_TRUE(recorder_.waitForItems(1));
   ASSERT_TRUE(waitForArmedTimer());

   stream_->stop();
   EXPECT_EQ(0, clock_->pendingTimers());
   // Ten windows of 30 seconds pass; a chain still alive would have polled again in them.
   clock_->advance(boost::posix_time::seconds(300));
   fixture_.stopThreads();

   EXPECT_EQ(1u, metricsRequests());
   EXPECT_EQ(1u, recorder_.items().size());
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
