#include <job_launcher/impls/kubernetes/api/JobsRebuild.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include "objects/KubernetesJobObject.hpp"
#include "watch/LeftServiceDeleter.hpp"

#include <test_support/LogCapture.hpp>
#include <test_support/ManualClock.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "FakeClusterFixture.hpp"
#include "KubernetesJobTestSupport.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using boost::posix_time::hours;
using boost::posix_time::time_from_string;
using test::kubernetes::FakeKubernetesApi;
using test::kubernetes::podObject;
using test::kubernetes::Resource;
using test::kubernetes::serviceObject;
using test::kubernetes::uidOfObject;

const char* const kNow = "2026-01-10 12:00:00";

// A Job object as an earlier run of the plugin submitted it, from the
// launcher job's JSON members, under the name the cluster gave it and with
// the protocol that the API server fills in for a container port.
core::json::Object submittedJob(const std::string& name, const std::string& members = "")
{
   core::json::Object object;
   core::Error error = jobToKubernetesJobObject(
      test::jobFromJson(
         R"({"name":"j","user":"alice","command":"run","container":{"image":"img"})" +
         (members.empty() ? "" : "," + members) + "}"),
      1.0, 1.0, &object);
   EXPECT_FALSE(error) << error.asString();
   EXPECT_FALSE(object.setValueAtPointerPath("/metadata/name", core::json::Value(name)));
   core::json::Object container = object["spec"]
                                     .getObject()["template"]
                                     .getObject()["spec"]
                                     .getObject()["containers"]
                                     .getArray()[0]
                                     .getObject();
   core::json::Array ports;
   for (const core::json::Value& port : container["ports"].getArray())
   {
      core::json::Object stored = port.getObject();
      if (stored.find("protocol") == stored.end())
         stored["protocol"] = "TCP";
      ports.push_back(stored);
   }
   EXPECT_FALSE(object.setValueAtPointerPath("/spec/template/spec/containers/0/ports", ports));
   return object;
}

// The same, completed at the time (UTC, "YYYY-MM-DD HH:MM:SS").
core::json::Object completedJob(const std::string& name, const std::string& finished,
                                const std::string& members = "")
{
   core::json::Object object = submittedJob(name, members);
   std::string time = finished;
   time[10] = 'T';
   core::json::Object status = test::parseObject(
      R"({"conditions":[{"type":"Complete","status":"True","lastTransitionTime":")" + time +
      R"(Z"}]})");
   EXPECT_FALSE(object.setValueAtPointerPath("/status", status));
   return object;
}

// The uid of a Job of the name that has been deleted, leaving what it
// owned (its Service, for one) behind.
std::string uidOfGoneJob(FakeKubernetesApi& cluster, const std::string& name)
{
   const std::string uid = uidOfObject(
      cluster.put(Resource::Jobs, submittedJob(name, R"("exposedPorts":[{"targetPort":8080}])")));
   EXPECT_TRUE(cluster.remove(Resource::Jobs, name, "Orphan"));
   return uid;
}

// The cluster, the repository and pruner that the rebuild fills and runs,
// the deleter it hands left Services to, and the follow-ups it hands on,
// each as "<kind> <job> stdin=<0|1> service=<0|1>".
class RebuildScene
{
public:
   explicit RebuildScene(uint32_t fetchLimit = 500)
      : fixture(test::kubernetes::FakeKubernetesOptions(), std::string(), fetchLimit),
        repository(boost::make_shared<KubernetesJobRepository>()),
        clock(boost::make_shared<test::ManualClock>(fixture.ioContext, time_from_string(kNow))),
        leftServices(boost::make_shared<LeftServiceDeleter>(fixture.api))
   {
      boost::shared_ptr<KubernetesApi> api = fixture.api;
      pruner = boost::make_shared<JobPruner>(
         fixture.ioContext, repository, hours(24), hours(1),
         [api](const JobPtr& job, const boost::function<void()>& onDone,
               const boost::function<void(const core::Error&)>& onError) {
            api->fullyDeleteJob(job->id, onDone, onError);
         },
         clock);
      followUp.whenRunning = [this](const JobPtr& job, const JobFollowUpNeeds& needs) {
         note("whenRunning", job, needs);
      };
      followUp.now = [this](const JobPtr& job, const JobFollowUpNeeds& needs) {
         note("now", job, needs);
      };
   }

   // Rebuilds, then lets the deletions it started run.
   core::Error rebuild(WatchStartState* watchStart = nullptr)
   {
      core::Error error = rebuildJobs(*fixture.api, *repository, *pruner, followUp, watchStart,
                                      nullptr, leftServices.get());
      fixture.runUntilDone();
      return error;
   }

   std::vector<std::string> jobIds() const
   {
      std::vector<std::string> ids;
      for (const JobPtr& job : repository->getJobs("*"))
         ids.push_back(job->id);
      return ids;
   }

   std::string jobOfPod(const std::string& pod) const
   {
      JobPtr job = repository->getJobForPod(pod);
      return job ? job->id : std::string("(none)");
   }

   // The list requests made, by their path.
   std::vector<std::string> lists()
   {
      std::vector<std::string> paths;
      for (const test::http::RecordedRequest& request : fixture.cluster.server().requests())
         if (request.method == "GET")
            paths.push_back(request.path());
      return paths;
   }

   test::FakeClusterFixture fixture;
   KubernetesJobRepositoryPtr repository;
   boost::shared_ptr<test::ManualClock> clock;
   boost::shared_ptr<LeftServiceDeleter> leftServices;
   JobPrunerPtr pruner;
   RebuiltJobFollowUp followUp;
   std::vector<std::string> followUps;

private:
   void note(const std::string& kind, const JobPtr& job, const JobFollowUpNeeds& needs)
   {
      followUps.push_back(kind + " " + job->id + " stdin=" + std::to_string(needs.writeStdin) +
                          " service=" + std::to_string(needs.createService));
   }
};

const std::string kJobsPath = "/apis/batch/v1/namespaces/tavrind-jobs/jobs";
const std::string kPodsPath = "/api/v1/namespaces/tavrind-jobs/pods";
const std::string kServicesPath = "/api/v1/namespaces/tavrind-jobs/services";

TEST(JobsRebuildTest, AnEmptyNamespaceRebuildsNothing)
{
   RebuildScene scene;

   ASSERT_FALSE(scene.rebuild());

   EXPECT_TRUE(scene.jobIds().empty());
   EXPECT_TRUE(scene.followUps.empty());
   EXPECT_EQ((std::vector<std::string>{kServicesPath, kJobsPath, kPodsPath}), scene.lists());
}

// Pods and Services find their jobs by the "job-name" label; those of jobs
// the list did not return are ignored, and objects that cannot be read are
// logged and skipped without stopping the others.
TEST(JobsRebuildTest, PodsAndServicesJoinTheJobsTheyAreLabelledWith)
{
   RebuildScene scene;
   FakeKubernetesApi& cluster = scene.fixture.cluster;
   cluster.put(Resource::Jobs, test::parseObject(R"({"metadata":{"name":"job-broken"}})"));
   const std::string uidA = uidOfObject(cluster.put(
      Resource::Jobs,
      submittedJob("job-a", R"("exposedPorts":[{"targetPort":8080},{"targetPort":8081}])")));
   cluster.put(Resource::Jobs, submittedJob("job-b"));
   cluster.put(Resource::Pods, podObject("job-a-1", "job-a", "Running"));
   cluster.put(Resource::Pods, podObject("job-a-2", "job-a", "Failed"));
   cluster.put(Resource::Pods, podObject("job-b-1", "job-b", "Pending"));
   cluster.put(Resource::Pods, podObject("orphan-1", "job-gone", "Running"));
   core::json::Object unlabelledPod = podObject("unlabelled-1", "job-a", "Running");
   ASSERT_FALSE(unlabelledPod.setValueAtPointerPath("/metadata/labels", core::json::Object()));
   cluster.put(Resource::Pods, unlabelledPod);
   cluster.put(Resource::Services, serviceObject("service-" + uidA, "job-a", 8080, 30080));
   cluster.put(Resource::Services, serviceObject("svc-gone", "job-gone", 8081, 30081));
   core::json::Object unlabelledService = serviceObject("svc-unlabelled", "job-b", 9000, 30090);
   ASSERT_FALSE(unlabelledService.setValueAtPointerPath("/metadata/labels", core::json::Object()));
   cluster.put(Resource::Services, unlabelledService);
   test::ScopedLogCapture log(core::log::LogLevel::ERROR);

   ASSERT_FALSE(scene.rebuild());

   EXPECT_EQ((std::vector<std::string>{"job-a", "job-b"}), scene.jobIds());
   EXPECT_EQ("job-a", scene.jobOfPod("job-a-1"));
   EXPECT_EQ("job-a", scene.jobOfPod("job-a-2"));
   EXPECT_EQ("job-b", scene.jobOfPod("job-b-1"));
   EXPECT_EQ("(none)", scene.jobOfPod("orphan-1"));
   EXPECT_EQ("(none)", scene.jobOfPod("unlabelled-1"));
   // The node port of the job's Service publishes its port; the other stays
   // unpublished, and the job, which has a Service, is not given another.
   EXPECT_EQ(
      R"([{"targetPort":8080,"publishedPort":30080,"protocol":"TCP"},{"targetPort":8081,"protocol":"TCP"}])",
      test::portsText(*scene.repository->getJob("job-a", "*")));
   EXPECT_EQ("[]", test::portsText(*scene.repository->getJob("job-b", "*")));
   EXPECT_TRUE(scene.followUps.empty());
   // The broken job, the unlabelled pod and the unlabelled Service.
   EXPECT_EQ(3u, log.lines().size()) << testing::PrintToString(log.lines());
   EXPECT_TRUE(log.contains("spec")) << testing::PrintToString(log.lines());
}

// A job still starting is followed until it runs, with what it needed at
// start: its standard input, and a Service when it has none and a port
// without a published one. Jobs that need neither, and completed ones, are
// left alone.
TEST(JobsRebuildTest, PendingJobsAreFollowedWithWhatTheyStillNeed)
{
   RebuildScene scene;
   FakeKubernetesApi& cluster = scene.fixture.cluster;
   const std::string port = R"("exposedPorts":[{"targetPort":8080}])";
   cluster.put(Resource::Jobs, submittedJob("job-1-both", R"("stdin":"input",)" + port));
   cluster.put(Resource::Jobs, submittedJob("job-2-port", port));
   const std::string uid3 = uidOfObject(cluster.put(
      Resource::Jobs,
      submittedJob("job-3-stdin-served",
                   R"("stdin":"x","exposedPorts":[{"targetPort":8080},{"targetPort":8081}])")));
   cluster.put(Resource::Services,
               serviceObject("service-" + uid3, "job-3-stdin-served", 8080, 30080));
   const std::string uid4 =
      uidOfObject(cluster.put(Resource::Jobs, submittedJob("job-4-served", port)));
   cluster.put(Resource::Services, serviceObject("service-" + uid4, "job-4-served", 8080, 30081));
   cluster.put(
      Resource::Jobs,
      submittedJob(
         "job-5-published",
         R"("exposedPorts":[{"targetPort":8080,"publishedPort":30000,"protocol":"TCP"}])"));
   cluster.put(Resource::Jobs, submittedJob("job-6-plain"));
   cluster.put(Resource::Jobs,
               completedJob("job-7-done", "2026-01-10 11:00:00", R"("stdin":"input",)" + port));
   // A pod that already runs does not make its job "Running" here: the pod
   // watch does that, and the follow-up then writes the input.
   cluster.put(Resource::Pods, podObject("job-1-both-x", "job-1-both", "Running"));

   ASSERT_FALSE(scene.rebuild());

   EXPECT_EQ((std::vector<std::string>{"whenRunning job-1-both stdin=1 service=1",
                                       "whenRunning job-2-port stdin=0 service=1",
                                       "whenRunning job-3-stdin-served stdin=1 service=0"}),
             scene.followUps);
   EXPECT_EQ(7u, scene.jobIds().size()) << testing::PrintToString(scene.jobIds());
   EXPECT_EQ(Job::kFinished, scene.repository->getJob("job-7-done", "*")->status);
}

// A Service that an earlier Job of a job's name left is not the job's: it
// publishes none of the job's ports, the job is still given its own, and
// the Service, whose Job is gone, is deleted.
TEST(JobsRebuildTest, AServiceOfAnEarlierJobOfTheNameIsNotTheJobs)
{
   RebuildScene scene;
   FakeKubernetesApi& cluster = scene.fixture.cluster;
   const std::string port = R"("exposedPorts":[{"targetPort":8080}])";
   const std::string earlierUid = uidOfGoneJob(cluster, "job-1");
   cluster.put(Resource::Jobs, submittedJob("job-1", port));
   cluster.put(Resource::Services, serviceObject("service-" + earlierUid, "job-1", 8080, 30080));
   test::ScopedLogCapture log(core::log::LogLevel::INFO);

   ASSERT_FALSE(scene.rebuild());

   EXPECT_EQ(R"([{"targetPort":8080,"protocol":"TCP"}])",
             test::portsText(*scene.repository->getJob("job-1", "*")));
   EXPECT_EQ((std::vector<std::string>{"whenRunning job-1 stdin=0 service=1"}), scene.followUps);
   EXPECT_TRUE(cluster.list(Resource::Services).empty());
   EXPECT_TRUE(log.contains("Service service-" + earlierUid +
                            " of job job-1 is deleted: no Job listed after it has the uid " +
                            earlierUid +
                            " it is named after; a Job named job-1 was listed with another uid"))
      << testing::PrintToString(log.lines());
}

// A Service that the plugin made for a Job that is gone (named after a uid
// that no listed Job has, and labelled with a job's name) is deleted at
// start, with a line saying why; those of listed Jobs, held or not, and
// those of other forms stay.
TEST(JobsRebuildTest, AServiceWhoseJobIsGoneIsDeletedAtStart)
{
   RebuildScene scene;
   FakeKubernetesApi& cluster = scene.fixture.cluster;
   const std::string port = R"("exposedPorts":[{"targetPort":8080}])";
   const std::string heldUid =
      uidOfObject(cluster.put(Resource::Jobs, submittedJob("job-held", port)));
   cluster.put(Resource::Services, serviceObject("service-" + heldUid, "job-held", 8080, 30080));
   // A Job that is not taken in is still there: its Service is not left.
   core::json::Object broken = submittedJob("job-broken", port);
   (void)broken.erase("spec");
   const std::string brokenUid = uidOfObject(cluster.put(Resource::Jobs, broken));
   cluster.put(Resource::Services,
               serviceObject("service-" + brokenUid, "job-broken", 8080, 30081));
   const std::string goneUid = uidOfGoneJob(cluster, "job-gone");
   const std::string goneService = "service-" + goneUid;
   cluster.put(Resource::Services, serviceObject(goneService, "job-gone", 8080, 30082));
   // Not the plugin's: another name, the name a job without a known uid
   // gets, no label.
   cluster.put(Resource::Services, serviceObject("web-frontend", "job-gone", 8080, 30083));
   cluster.put(Resource::Services, serviceObject("service-job-held", "job-held", 8080, 30084));
   core::json::Object unlabelled =
      serviceObject("service-0b7c3a52-5d1e-4f3a-9c2b-6e8f1d4a7b90", "job-gone", 8080, 30085);
   ASSERT_FALSE(unlabelled.setValueAtPointerPath("/metadata/labels", core::json::Object()));
   cluster.put(Resource::Services, unlabelled);
   // Made by hand in the plugin's form for a Job that is there, labelled
   // with a name that no Job has.
   const std::string otherUid = uidOfObject(cluster.put(Resource::Jobs, submittedJob("job-other")));
   cluster.put(Resource::Services, serviceObject("service-" + otherUid, "hand-made", 8080, 30086));
   test::ScopedLogCapture log(core::log::LogLevel::INFO);

   ASSERT_FALSE(scene.rebuild());

   std::vector<std::string> kept;
   for (core::json::Object service : cluster.list(Resource::Services))
      kept.push_back(service["metadata"].getObject()["name"].getString());
   std::sort(kept.begin(), kept.end());
   std::vector<std::string> expected = {"service-" + heldUid,
                                        "service-" + brokenUid,
                                        "web-frontend",
                                        "service-job-held",
                                        "service-0b7c3a52-5d1e-4f3a-9c2b-6e8f1d4a7b90",
                                        "service-" + otherUid};
   std::sort(expected.begin(), expected.end());
   EXPECT_EQ(expected, kept);
   EXPECT_EQ(1u, scene.fixture.requestsTo("/services/"));
   EXPECT_TRUE(log.contains("Service " + goneService +
                            " of job job-gone is deleted: no Job listed after it has the uid " +
                            goneUid + " it is named after"))
      << testing::PrintToString(log.lines());
   EXPECT_FALSE(log.contains("a Job named job-gone")) << testing::PrintToString(log.lines());
   // The held job's Service still publishes its port.
   EXPECT_EQ(R"([{"targetPort":8080,"publishedPort":30080,"protocol":"TCP"}])",
             test::portsText(*scene.repository->getJob("job-held", "*")));
}

// Another plugin process on the namespace makes a Job, then its Service,
// while the rebuild lists: whichever list they come before, the Service
// stays, and a Service whose Job went before the start goes beside it.
TEST(JobsRebuildTest, AServiceMadeWhileTheRebuildListsStays)
{
   struct Case
   {
      const char* heldList; // the list answered only after both are made
      const char* ports;    // of the new job as rebuilt, "(none)" when not taken in
   };
   const std::vector<Case> cases = {
      {"/services?", R"([{"targetPort":8080,"publishedPort":30081,"protocol":"TCP"}])"},
      {"/jobs?", R"([{"targetPort":8080,"protocol":"TCP"}])"},
      {"/pods?", "(none)"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.heldList);
      RebuildScene scene;
      FakeKubernetesApi& cluster = scene.fixture.cluster;
      const std::string goneService = "service-" + uidOfGoneJob(cluster, "job-gone");
      cluster.put(Resource::Services, serviceObject(goneService, "job-gone", 8080, 30080));
      cluster.holdNext("GET", c.heldList);

      core::Error error;
      std::thread rebuild([&] { error = scene.rebuild(); });
      const bool held = cluster.waitForHeld();
      std::string liveService;
      if (held)
      {
         liveService =
            "service-" + uidOfObject(cluster.put(
                            Resource::Jobs,
                            submittedJob("job-live", R"("exposedPorts":[{"targetPort":8080}])")));
         cluster.put(Resource::Services, serviceObject(liveService, "job-live", 8080, 30081));
      }
      cluster.releaseHeld();
      rebuild.join();
      ASSERT_TRUE(held);
      ASSERT_FALSE(error) << error.asString();

      EXPECT_FALSE(cluster.get(Resource::Services, liveService).isEmpty());
      EXPECT_EQ(0u, scene.fixture.requestsTo("/services/" + liveService));
      EXPECT_TRUE(cluster.get(Resource::Services, goneService).isEmpty());
      JobPtr job = scene.repository->getJob("job-live", "*");
      EXPECT_EQ(c.ports, job ? test::portsText(*job) : std::string("(none)"));
   }
}

// Completed jobs whose last update is older than the expiry are deleted in
// the cluster, with their pods and Service, and leave the repository.
// Also what the watches go on from: the listed pods of the jobs kept, and
// the versions the pod and service lists were taken at.
TEST(JobsRebuildTest, OldCompletedJobsArePrunedAtStart)
{
   RebuildScene scene;
   FakeKubernetesApi& cluster = scene.fixture.cluster;
   const std::string oldUid =
      uidOfObject(cluster.put(Resource::Jobs, completedJob("job-old", "2026-01-08 12:00:00")));
   cluster.put(Resource::Pods, podObject("job-old-1", "job-old", "Succeeded"));
   cluster.put(Resource::Services, serviceObject("service-" + oldUid, "job-old", 8080, 30080));
   cluster.put(Resource::Jobs, completedJob("job-recent", "2026-01-10 11:00:00"));
   cluster.put(Resource::Pods, podObject("job-recent-1", "job-recent", "Succeeded"));
   cluster.put(Resource::Jobs, submittedJob("job-pending"));
   cluster.put(Resource::Pods, podObject("stray-1", "gone-job", "Running"));
   const std::string listedAt = cluster.resourceVersion();

   WatchStartState watchStart;
   ASSERT_FALSE(scene.rebuild(&watchStart));
   // The pod of no known job is not handed on.
   ASSERT_EQ(2u, watchStart.pods.getSize());
   EXPECT_EQ("job-old-1",
             watchStart.pods[0].getObject()["metadata"].getObject()["name"].getString());
   EXPECT_EQ("job-recent-1",
             watchStart.pods[1].getObject()["metadata"].getObject()["name"].getString());
   EXPECT_EQ(listedAt, watchStart.podsVersion);
   EXPECT_EQ(listedAt, watchStart.servicesVersion);

   EXPECT_EQ((std::vector<std::string>{"job-pending", "job-recent"}), scene.jobIds());
   EXPECT_TRUE(cluster.get(Resource::Jobs, "job-old").isEmpty());
   EXPECT_TRUE(cluster.get(Resource::Pods, "job-old-1").isEmpty());
   // By the prune alone: its Job was listed, so its Service was not left.
   EXPECT_TRUE(cluster.list(Resource::Services).empty());
   EXPECT_EQ(1u, scene.fixture.requestsTo("/services/service-" + oldUid));
   EXPECT_FALSE(cluster.get(Resource::Jobs, "job-recent").isEmpty());
   EXPECT_FALSE(cluster.get(Resource::Pods, "job-recent-1").isEmpty());
}

TEST(JobsRebuildTest, ListsOfManyPagesAreReadWhole)
{
   RebuildScene scene(2);
   FakeKubernetesApi& cluster = scene.fixture.cluster;
   for (int i = 1; i <= 5; ++i)
   {
      const std::string job = "job-" + std::to_string(i);
      const std::string uid = uidOfObject(
         cluster.put(Resource::Jobs, submittedJob(job, R"("exposedPorts":[{"targetPort":8080}])")));
      cluster.put(Resource::Pods, podObject(job + "-a", job, "Running"));
      cluster.put(Resource::Services, serviceObject("service-" + uid, job, 8080, 30080 + i));
   }

   ASSERT_FALSE(scene.rebuild());

   EXPECT_EQ((std::vector<std::string>{"job-1", "job-2", "job-3", "job-4", "job-5"}),
             scene.jobIds());
   for (int i = 1; i <= 5; ++i)
   {
      const std::string job = "job-" + std::to_string(i);
      EXPECT_EQ(job, scene.jobOfPod(job + "-a"));
      EXPECT_EQ(R"([{"targetPort":8080,"publishedPort":)" + std::to_string(30080 + i) +
                   R"(,"protocol":"TCP"}])",
                test::portsText(*scene.repository->getJob(job, "*")));
   }
   EXPECT_TRUE(scene.followUps.empty());
   EXPECT_EQ(3u, scene.fixture.requestsTo(kJobsPath));
   EXPECT_EQ(3u, scene.fixture.requestsTo(kPodsPath));
   EXPECT_EQ(3u, scene.fixture.requestsTo(kServicesPath));
}

// The first list that fails ends the rebuild with its error: the jobs added
// so far stay, no later list is asked for, nothing is followed up and no
// pruning pass runs.
TEST(JobsRebuildTest, AFailedListEndsTheRebuild)
{
   struct Case
   {
      const char* name;
      std::function<void(FakeKubernetesApi&)> arrange;
      std::vector<std::string> lists;
      size_t jobsKept;
      const char* description;
   };
   const std::vector<Case> cases = {
      {"services list fails",
       [](FakeKubernetesApi& cluster) { cluster.failNext("GET", "/services", 500); },
       {kServicesPath},
       0,
       "Error retrieving collection at"},
      {"jobs list fails",
       [](FakeKubernetesApi& cluster) { cluster.failNext("GET", "/jobs", 500); },
       {kServicesPath, kJobsPath},
       0,
       "Error retrieving collection at"},
      {"pods list fails",
       [](FakeKubernetesApi& cluster) { cluster.failNext("GET", "/pods", 403); },
       {kServicesPath, kJobsPath, kPodsPath},
       2,
       "Error retrieving collection at"},
      {"a listed pod is not an object",
       [](FakeKubernetesApi& cluster) {
          cluster.overrideNext(
             "GET", "/pods",
             test::http::Reply::json(200, R"({"metadata":{},"items":[{"metadata":{}},7]})"));
       },
       {kServicesPath, kJobsPath, kPodsPath},
       2,
       "Invalid body returned from get resource at"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      RebuildScene scene;
      FakeKubernetesApi& cluster = scene.fixture.cluster;
      cluster.put(Resource::Jobs, submittedJob("job-follow", R"("stdin":"input")"));
      cluster.put(Resource::Jobs, completedJob("job-old", "2026-01-01 12:00:00"));
      cluster.put(Resource::Pods, podObject("job-follow-1", "job-follow", "Running"));
      c.arrange(cluster);

      core::Error error = scene.rebuild();

      EXPECT_EQ(EPROTO, error.getCode()) << error.asString();
      EXPECT_EQ(0u, error.getProperty("description").find(c.description)) << error.asString();
      EXPECT_EQ(c.lists, scene.lists());
      EXPECT_EQ(c.jobsKept, scene.jobIds().size());
      EXPECT_TRUE(scene.followUps.empty());
      EXPECT_FALSE(cluster.get(Resource::Jobs, "job-old").isEmpty());
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
