/*
 * Starts the Kubernetes Api against a fake cluster and checks what it rebuilds from the objects
 * already there and what it does next. Each test fills the cluster, then starts the Api through
 * the fixture, and reads the outcome from the job repository and from the requests, pod streams
 * and objects that the cluster recorded. Work after start-up runs in the background, so expected
 * effects are waited for, and in several tests the communicator is drained before a count shows
 * that nothing more was sent. Errors convert to true on failure, which is why a successful start
 * is written as ASSERT_FALSE.
 */
#include "api/Api.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/optional/optional_io.hpp>

#include <gtest/gtest.h>

#include <job_launcher/impls/kubernetes/watch/KubernetesJobRepository.hpp>

#include <test_support/LogCapture.hpp>

#include "ApiFixture.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using core::json::Object;
using test::eventually;
using test::requestCount;
using test::kubernetes::FakeKubernetesApi;
using test::kubernetes::Resource;

// Gives none in two cases the caller cannot tell apart: the job exposes no such target port, or it
// exposes the port but nothing has published it yet.
boost::optional<int> publishedPort(const JobPtr& job, int targetPort)
{
   // The lock is held until the return, because the tests poll this while background handlers may
   // be changing the job's ports.
   JobLock lock = job->lock();
   for (const ExposedPort& port : job->exposedPorts)
      if (port.targetPort == targetPort)
         return port.publishedPort;
   return boost::none;
}

// A batch Job's status as the job controller leaves it when the job has
// completed at that time.
Object completedStatus(const std::string& time)
{
   Object condition;
   condition["type"] = "Complete";
   condition["status"] = "True";
   condition["lastTransitionTime"] = time;
   core::json::Array conditions;
   conditions.push_back(condition);
   Object status;
   status["conditions"] = conditions;
   status["succeeded"] = 1;
   return status;
}

class ApiBootstrapTest : public ::testing::Test
{
protected:
   // GoogleTest builds a new test object for each test, so no cluster state or Api carries over
   // from one test to the next.
   test::ApiFixture fixture_;
};

TEST_F(ApiBootstrapTest, AnEmptyNamespaceGivesNoJobsAndTheWatchesStart)
{
   ASSERT_FALSE(fixture_.start());
   EXPECT_TRUE(fixture_.api->repository()->getJobs("*").empty());
   EXPECT_TRUE(fixture_.cluster.waitForWatches(Resource::Pods, 1));
   EXPECT_TRUE(fixture_.cluster.waitForWatches(Resource::Events, 1));
   EXPECT_TRUE(fixture_.cluster.waitForWatches(Resource::Services, 1));
}

TEST_F(ApiBootstrapTest, JobsComeBackWithTheirPodsAndPublishedPorts)
{
   // The uid is taken from the stored job because the Service put below is named after it.
   const std::string uid = test::kubernetes::uidOfObject(
      fixture_.putClusterJob("web", R"("exposedPorts":[{"targetPort":8080},{"targetPort":9090}])"));
   fixture_.putPod("web-pod", "web", "Pending");
   // Publishes only 8080, as 30080; 9090 stays exposed but unpublished, so the checks below cover
   // both outcomes of publishedPort.
   fixture_.cluster.put(Resource::Services,
                        test::kubernetes::serviceObject("service-" + uid, "web", 8080, 30080));
   // Pods and services of a job the list did not return are not ours.
   fixture_.putPod("stray-pod", "gone", "Running");
   fixture_.cluster.put(Resource::Services,
                        test::kubernetes::serviceObject("svc-gone", "gone", 80, 30001));
   // A job that does not convert is skipped; the others are still read.
   Object broken = fixture_.putClusterJob("broken");
   (void)broken.erase("spec");
   fixture_.cluster.put(Resource::Jobs, broken);

   // Capturing has to begin before the start, since the unreadable job is reported while the list
   // is being read.
   test::ScopedLogCapture log;
   ASSERT_FALSE(fixture_.start());

   std::vector<JobPtr> jobs = fixture_.api->repository()->getJobs("*");
   ASSERT_EQ(1u, jobs.size());
   EXPECT_EQ("web", jobs[0]->id);
   EXPECT_EQ(Job::kPending, jobs[0]->status);
   EXPECT_EQ(fixture_.userName, jobs[0]->user);
   EXPECT_EQ(boost::optional<int>(30080), publishedPort(jobs[0], 8080));
   EXPECT_EQ(boost::optional<int>(), publishedPort(jobs[0], 9090));
   // The lookup by pod name is reached through the concrete repository type, hence the cast.
   auto repository =
      boost::static_pointer_cast<KubernetesJobRepository>(fixture_.api->repository());
   EXPECT_EQ(jobs[0], repository->getJobForPod("web-pod"));
   EXPECT_FALSE(repository->getJobForPod("stray-pod"));

   // Both words must stand in the same line, so an unrelated error elsewhere in the log does not
   // satisfy the check.
   bool brokenLogged = false;
   for (const std::string& line : log.lines())
      brokenLogged = brokenLogged || (line.find("ERROR") != std::string::npos &&
                                      line.find("spec") != std::string::npos);
   EXPECT_TRUE(brokenLogged);
}

TEST_F(ApiBootstrapTest, APendingJobGetsItsStandardInputAndServiceOnceItsPodRuns)
{
   fixture_.putClusterJob("fresh", R"("stdin":"hello","exposedPorts":[{"targetPort":8787}])");
   ASSERT_FALSE(fixture_.start());
   JobPtr job = fixture_.job("fresh");
   ASSERT_TRUE(job);
   // The pod is added only once the pod watch is open, so its start reaches the job as a watch
   // event. The two checks that follow show that a pending job has caused neither an attach nor a
   // Service.
   ASSERT_TRUE(fixture_.cluster.waitForWatches(Resource::Pods, 1));
   EXPECT_TRUE(fixture_.cluster.podStreams().empty());
   EXPECT_EQ(0u, requestCount(fixture_.cluster, "POST", "/services"));

   fixture_.putPod("fresh-pod", "fresh", "Running");
   ASSERT_TRUE(fixture_.waitForStatus("fresh", Job::kRunning));

   // Waiting for one message on stream 0 also makes the two index accesses below valid.
   ASSERT_TRUE(fixture_.cluster.waitForPodStreamMessages(0, 1));
   test::kubernetes::PodStreamRecord attach = fixture_.cluster.podStreams()[0];
   EXPECT_EQ("fresh-pod", attach.pod);
   EXPECT_EQ("attach", attach.subresource);
   // One frame: the text and a newline, as typed into a terminal.
   EXPECT_EQ(FakeKubernetesApi::channelMessage(0, "hello\n"), attach.received[0]);

   // The port is filled in some time after the job turns Running; value_or(0) lets a port that is
   // still unpublished count as not yet.
   ASSERT_TRUE(eventually([&] { return publishedPort(job, 8787).value_or(0) != 0; }));
   std::vector<Object> services = fixture_.cluster.list(Resource::Services);
   ASSERT_EQ(1u, services.size());
   Object port = services[0]["spec"].getObject()["ports"].getArray()[0].getObject();
   EXPECT_EQ(8787, port["targetPort"].getInt());
   // The job must report the node port that the stored Service carries, not merely some nonzero
   // number.
   EXPECT_EQ(publishedPort(job, 8787), boost::optional<int>(port["nodePort"].getInt()));

   // Once the job has left "Pending" its follow-up is over.
   fixture_.putPod("fresh-pod", "fresh", "Succeeded");
   ASSERT_TRUE(fixture_.waitForStatus("fresh", Job::kFinished));
   fixture_.communicator->drain();
   EXPECT_EQ(1u, fixture_.cluster.podStreams().size());
   EXPECT_EQ(1u, requestCount(fixture_.cluster, "POST", "/services"));
}

TEST_F(ApiBootstrapTest, AJobWhosePodRanBeforeTheStartGetsItsStandardInputAgain)
{
   // The cluster keeps no status that says the job runs: it comes back
   // "Pending", and the pod watch's first report makes it "Running".
   fixture_.putClusterJob("again", R"("stdin":"once more")");
   // Unlike in the previous test, the pod is already running before the Api starts.
   fixture_.putPod("again-pod", "again", "Running");
   ASSERT_FALSE(fixture_.start());
   ASSERT_TRUE(fixture_.waitForStatus("again", Job::kRunning));

   ASSERT_TRUE(fixture_.cluster.waitForPodStreamMessages(0, 1));
   test::kubernetes::PodStreamRecord attach = fixture_.cluster.podStreams()[0];
   EXPECT_EQ("again-pod", attach.pod);
   EXPECT_EQ(FakeKubernetesApi::channelMessage(0, "once more\n"), attach.received[0]);
   EXPECT_TRUE(fixture_.cluster.waitForPodStreamClosed(0));
}

TEST_F(ApiBootstrapTest, AJobThatHasAServiceGetsNoSecondOne)
{
   // Standard input gives the job a follow-up; its unpublished second port
   // does not give it a second Service.
   const std::string uid = test::kubernetes::uidOfObject(fixture_.putClusterJob(
      "web", R"("stdin":"x","exposedPorts":[{"targetPort":8080},{"targetPort":9090}])"));
   fixture_.cluster.put(Resource::Services,
                        test::kubernetes::serviceObject("service-" + uid, "web", 8080, 30080));
   ASSERT_FALSE(fixture_.start());
   ASSERT_TRUE(fixture_.cluster.waitForWatches(Resource::Pods, 1));

   fixture_.putPod("web-pod", "web", "Running");
   ASSERT_TRUE(fixture_.waitForStatus("web", Job::kRunning));
   // Seeing the input arrive proves that the follow-up ran, so the zero count below is not just a
   // check made too early.
   ASSERT_TRUE(fixture_.cluster.waitForPodStreamMessages(0, 1));
   fixture_.communicator->drain();
   EXPECT_EQ(0u, requestCount(fixture_.cluster, "POST", "/services"));
}

TEST_F(ApiBootstrapTest, AJobThatEndsWhilePendingGetsNeitherStep)
{
   fixture_.putClusterJob("doomed", R"("stdin":"x","exposedPorts":[{"targetPort":8080}])");
   ASSERT_FALSE(fixture_.start());
   ASSERT_TRUE(fixture_.cluster.waitForWatches(Resource::Pods, 1));

   // The pod goes straight to Failed without ever being reported as Running, so the job finishes
   // from Pending.
   fixture_.putPod("doomed-pod", "doomed", "Failed");
   ASSERT_TRUE(fixture_.waitForStatus("doomed", Job::kFinished));
   fixture_.communicator->drain();
   EXPECT_TRUE(fixture_.cluster.podStreams().empty());
   EXPECT_EQ(0u, requestCount(fixture_.cluster, "POST", "/services"));
}

// The deletion of a Service whose Job went while no plugin ran is queued by
// the rebuild, runs once the pool does, and is tried again when it fails.
// The Api's deleter takes a Service handed to it later the same way.
TEST_F(ApiBootstrapTest, AServiceWhoseJobIsGoneIsDeletedOnceThePoolRunsUntilItIsGone)
{
   const std::string uid = test::kubernetes::uidOfObject(fixture_.putClusterJob("gone"));
   // The uid had to be read before this removal, as the leftover Service is named after it.
   ASSERT_TRUE(fixture_.cluster.remove(Resource::Jobs, "gone", "Orphan"));
   const std::string service = "service-" + uid;
   fixture_.cluster.put(Resource::Services,
                        test::kubernetes::serviceObject(service, "gone", 8080, 30080));
   // Only the first DELETE fails, so the count of 2 below is one failed attempt plus the one that
   // succeeds.
   fixture_.cluster.failNext("DELETE", "/services/" + service, 500);
   test::ScopedLogCapture log(core::log::LogLevel::WARNING);

   // Creation, init and the communicator's start are separate steps here, so the test can look
   // between them: after init no DELETE has been sent yet.
   fixture_.create();
   ASSERT_FALSE(fixture_.api->init());
   EXPECT_EQ(0u, requestCount(fixture_.cluster, "DELETE", "/services/"));
   ASSERT_FALSE(fixture_.communicator->start());

   EXPECT_TRUE(fixture_.cluster.waitForRemoval(Resource::Services, service));
   EXPECT_EQ(2u, requestCount(fixture_.cluster, "DELETE", "/services/" + service));
   EXPECT_TRUE(log.contains("Service " + service + " of job gone could not be deleted ("))
      << testing::PrintToString(log.lines());

   // This Service appears after the rebuild, so only the direct call to the deleter can account
   // for its removal.
   fixture_.cluster.put(Resource::Services, test::kubernetes::serviceObject("service-of-a-kill",
                                                                            "killed", 8080, 30081));
   fixture_.api->leftServices()->deleteService("service-of-a-kill", "killed");
   EXPECT_TRUE(fixture_.cluster.waitForRemoval(Resource::Services, "service-of-a-kill"));
}

TEST_F(ApiBootstrapTest, AFailedListEndsStartUpBeforeTheWatches)
{
   struct Case
   {
      std::string list;
      size_t jobsKept;
   };
   // The counts follow from how far the rebuild got: a failed services or jobs list leaves 0 jobs,
   // while a failed pods list comes after the one job was stored and leaves 1.
   const Case cases[] = {{"/services?", 0}, {"/jobs?", 0}, {"/pods?", 1}};
   for (const Case& c : cases)
   {
      // Each case needs its own cluster and Api, since an earlier case's jobs and requests would
      // spoil the counts.
      test::ApiFixture fixture;
      fixture.putClusterJob("kept");
      fixture.cluster.failNext("GET", c.list, 500);
      core::Error error = fixture.start();
      EXPECT_TRUE(error) << c.list;
      // The jobs read before the failure stay; nothing is watched.
      EXPECT_EQ(c.jobsKept, fixture.api->repository()->getJobs("*").size()) << c.list;
      EXPECT_EQ(0u, requestCount(fixture.cluster, "GET", "watch=true")) << c.list;
   }
}

TEST_F(ApiBootstrapTest, CompletedJobsPastTheirExpiryArePrunedAtStart)
{
   // Completion times of 2020 and 2999 keep the outcome independent of the day the test runs: the
   // first is long past its expiry, the second still ahead of the clock.
   Object old = fixture_.putClusterJob("old");
   old["status"] = completedStatus("2020-01-01T00:00:00Z");
   fixture_.cluster.put(Resource::Jobs, old);
   fixture_.putPod("old-pod", "old", "Succeeded");
   Object recent = fixture_.putClusterJob("recent");
   recent["status"] = completedStatus("2999-01-01T00:00:00Z");
   fixture_.cluster.put(Resource::Jobs, recent);

   ASSERT_FALSE(fixture_.start());
   // The cluster and the repository are waited for separately, as the job need not leave both at
   // the same moment. The pod is then checked without a wait, so it must be gone by that time.
   EXPECT_TRUE(eventually([&] { return fixture_.cluster.get(Resource::Jobs, "old").isEmpty(); }));
   EXPECT_TRUE(eventually([&] { return !fixture_.job("old"); }));
   EXPECT_TRUE(fixture_.cluster.get(Resource::Pods, "old-pod").isEmpty());
   ASSERT_TRUE(fixture_.job("recent"));
   EXPECT_EQ(Job::kFinished, fixture_.job("recent")->status);
   EXPECT_FALSE(fixture_.cluster.get(Resource::Jobs, "recent").isEmpty());
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
