#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <shared_core/json/Json.hpp>
#include <test_support/RunProgram.hpp>
#include <test_support/kubernetes/FakeKubernetesApi.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "FakeApiCalls.hpp"

namespace tavrind {
namespace test {
namespace kubernetes {
namespace {

using namespace std::chrono_literals;
namespace json = core::json;

TEST(FakeKubernetesApiTest, ErrorsAreStatusObjects)
{
   REQUIRE_CURL();
   FakeKubernetesApi fake;
   const std::string jobs = "apis/batch/v1/namespaces/tavrind-jobs/jobs";
   fake.put(Resource::Jobs, jobObject("existing"));
   struct Case
   {
      const char* name;
      std::string method, path, body, token;
      int status;
      std::string reason, message;
   };
   std::vector<Case> cases = {
      {"wrong token", "GET", jobs, "", "not-the-token", 401, "Unauthorized", "Unauthorized"},
      {"missing job", "GET", jobs + "/nope", "", "", 404, "NotFound",
       "jobs.batch \"nope\" not found"},
      {"missing pod", "DELETE", "api/v1/namespaces/tavrind-jobs/pods/nope", "", "", 404, "NotFound",
       "pods \"nope\" not found"},
      {"unknown path", "GET", "api/v1/namespaces/tavrind-jobs/secrets", "", "", 404, "NotFound",
       "the server could not find the requested resource"},
      {"another namespace", "POST", "apis/batch/v1/namespaces/other/jobs",
       "{\"metadata\":{\"name\":\"j\"}}", "", 404, "NotFound", "namespaces \"other\" not found"},
      {"name taken", "POST", jobs, "{\"metadata\":{\"name\":\"existing\"}}", "", 409,
       "AlreadyExists", "jobs.batch \"existing\" already exists"},
      {"no name", "POST", jobs, "{\"metadata\":{}}", "", 422, "Invalid",
       "Job \"\" is invalid: metadata.name: Required value: name or generateName is required"},
      {"not JSON", "POST", jobs, "[1,2", "", 400, "BadRequest",
       "the body of the request could not be read as a JSON object"},
      {"wrong kind", "POST", jobs, "{\"kind\":\"Pod\",\"metadata\":{\"name\":\"x\"}}", "", 400,
       "BadRequest", "the kind in the data (Pod) does not match the expected kind (Job)"},
      {"update", "PUT", jobs + "/existing", "{}", "", 405, "MethodNotAllowed",
       "the server does not allow this method on the requested resource"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      Answer answer = call(fake, c.method, c.path, c.body, c.token);
      ASSERT_EQ(c.status, answer.status) << answer.body;
      json::Object status = parseObject(answer.body);
      EXPECT_EQ("Status", text(status, "/kind"));
      EXPECT_EQ("v1", text(status, "/apiVersion"));
      EXPECT_EQ("Failure", text(status, "/status"));
      EXPECT_EQ(c.reason, text(status, "/reason"));
      EXPECT_EQ(c.message, text(status, "/message"));
      EXPECT_EQ(std::to_string(c.status), text(status, "/code"));
   }
   // A missing object names itself in the details.
   json::Object missing = parseObject(call(fake, "GET", jobs + "/nope").body);
   EXPECT_EQ("nope", text(missing, "/details/name"));
   EXPECT_EQ("batch", text(missing, "/details/group"));
   EXPECT_EQ("jobs", text(missing, "/details/kind"));
   EXPECT_EQ(cases.size() + 1, fake.server().requestCount());
}

TEST(FakeKubernetesApiTest, CreateGetAndDeleteAnswerAsAServer)
{
   REQUIRE_CURL();
   FakeKubernetesApi fake;
   const std::string jobs = "apis/batch/v1/namespaces/tavrind-jobs/jobs";
   Answer created = call(
      fake, "POST", jobs,
      "{\"kind\":\"Job\",\"apiVersion\":\"batch/v1\",\"metadata\":{\"generateName\":\"hello-\"},"
      "\"spec\":{\"template\":{\"spec\":{\"containers\":[{\"name\":\"c\"}]}}}}");
   ASSERT_EQ(201, created.status) << created.body;
   json::Object job = parseObject(created.body);
   std::string name = text(job, "/metadata/name");
   EXPECT_EQ(11u, name.size());
   EXPECT_EQ(0u, name.find("hello-"));
   EXPECT_EQ("tavrind-jobs", text(job, "/metadata/namespace"));
   EXPECT_EQ(36u, text(job, "/metadata/uid").size());
   EXPECT_EQ(fake.resourceVersion(), text(job, "/metadata/resourceVersion"));
   EXPECT_EQ(20u, text(job, "/metadata/creationTimestamp").size()); // 2026-12-15T10:05:12Z
   EXPECT_EQ(name, text(job, "/spec/template/metadata/labels/job-name"));
   EXPECT_EQ(text(job, "/metadata/uid"),
             text(job, "/spec/template/metadata/labels/controller-uid"));
   EXPECT_EQ("{}", text(job, "/status"));

   Answer read = call(fake, "GET", jobs + "/" + name);
   ASSERT_EQ(200, read.status);
   EXPECT_EQ("Job", text(parseObject(read.body), "/kind"));
   EXPECT_EQ(text(job, "/metadata/uid"), text(parseObject(read.body), "/metadata/uid"));

   Answer removed = call(fake, "DELETE", jobs + "/" + name);
   EXPECT_EQ(200, removed.status);
   EXPECT_EQ("Success", text(parseObject(removed.body), "/status"));
   EXPECT_EQ(404, call(fake, "DELETE", jobs + "/" + name).status);
   EXPECT_TRUE(fake.get(Resource::Jobs, name).isEmpty());

   // A deleted pod comes back as the object.
   fake.put(Resource::Pods, podObject("p1", "j", "Running"));
   Answer pod = call(fake, "DELETE", "api/v1/namespaces/tavrind-jobs/pods/p1?gracePeriodSeconds=0");
   EXPECT_EQ(200, pod.status);
   EXPECT_EQ("Pod", text(parseObject(pod.body), "/kind"));

   // What the client sent is on record.
   http::RecordedRequest post = fake.server().requests()[0];
   EXPECT_EQ("POST", post.method);
   EXPECT_EQ("/" + jobs, post.target);
   EXPECT_EQ("Bearer fake7f3c9a1e5b2d4068token", post.header("Authorization"));
   EXPECT_EQ("application/json", post.header("Content-Type"));
}

// A pod put for a job is tied to the Job as the job controller ties it;
// the Job's deletion then deals with it as its propagation policy says,
// batch/v1's default being to orphan it; "Background" starts the pod's
// graceful deletion after the Job's.
TEST(FakeKubernetesApiTest, AJobsDeletionDeletesOrOrphansItsPodsAsItsPolicySays)
{
   REQUIRE_CURL();
   const std::string jobs = "apis/batch/v1/namespaces/tavrind-jobs/jobs";
   struct Case
   {
      const char* name;
      std::string query, body;
      int status;
      // The changes of the job "j" and its pod "j-p", in their order.
      std::vector<std::string> changes;
   };
   const std::vector<Case> cases = {
      {"default", "", "", 200, {"MODIFIED j-p", "DELETED j"}},
      {"orphan", "", R"({"propagationPolicy":"Orphan"})", 200, {"MODIFIED j-p", "DELETED j"}},
      {"background",
       "",
       R"({"kind":"DeleteOptions","propagationPolicy":"Background"})",
       200,
       {"DELETED j", "MODIFIED j-p"}},
      {"background in the query",
       "?propagationPolicy=Background",
       "",
       200,
       {"DELETED j", "MODIFIED j-p"}},
      {"foreground",
       "",
       R"({"propagationPolicy":"Foreground"})",
       200,
       {"DELETED j-p", "DELETED j"}},
      {"unknown", "", R"({"propagationPolicy":"Sideways"})", 422, {}},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      FakeKubernetesApi fake;
      const std::string uid = text(fake.put(Resource::Jobs, jobObject("j")), "/metadata/uid");
      const json::Object pod = fake.put(Resource::Pods, podObject("j-p", "j", "Running"));
      json::Object copy = pod;
      json::Object labels = copy["metadata"].getObject()["labels"].getObject();
      EXPECT_EQ(uid, labels["controller-uid"].getString());
      EXPECT_EQ(uid, labels["batch.kubernetes.io/controller-uid"].getString());
      EXPECT_EQ("j", labels["batch.kubernetes.io/job-name"].getString());
      EXPECT_EQ(uid, text(pod, "/metadata/ownerReferences/0/uid"));
      EXPECT_EQ("Job", text(pod, "/metadata/ownerReferences/0/kind"));
      // Another job's pod, which no deletion of "j" touches.
      fake.put(Resource::Jobs, jobObject("k"));
      fake.put(Resource::Pods, podObject("k-p", "k", "Running"));

      std::mutex mutex;
      std::vector<std::string> changes;
      fake.setChangeObserver(
         [&](Resource resource, const std::string& type, const json::Object& object) {
            std::lock_guard<std::mutex> lock(mutex);
            if (resource == Resource::Jobs || resource == Resource::Pods)
               changes.push_back(type + " " + text(object, "/metadata/name"));
         });
      Answer answer = call(fake, "DELETE", jobs + "/j" + c.query, c.body);
      fake.setChangeObserver({});
      EXPECT_EQ(c.status, answer.status) << answer.body;
      EXPECT_EQ(c.changes, changes);
      EXPECT_FALSE(fake.get(Resource::Pods, "k-p").isEmpty());
      if (c.changes.size() == 2 && c.changes[1] == "MODIFIED j-p")
      {
         EXPECT_NE("<missing>",
                   text(fake.get(Resource::Pods, "j-p"), "/metadata/deletionTimestamp"));
      }
      if (c.changes.size() == 2 && c.changes[0] == "MODIFIED j-p")
      {
         // Orphaned: the pod keeps its labels and loses its owner.
         json::Object left = fake.get(Resource::Pods, "j-p");
         EXPECT_EQ(uid, text(left, "/metadata/labels/controller-uid"));
         EXPECT_EQ("[]", text(left, "/metadata/ownerReferences"));
      }
   }

   // A collection's deletion does the same for each job it deletes.
   FakeKubernetesApi fake;
   json::Object job = jobObject("j");
   job["metadata"].getObject()["labels"].getObject()["batch"] = "b1";
   fake.put(Resource::Jobs, job);
   fake.put(Resource::Pods, podObject("j-p", "j", "Running"));
   EXPECT_EQ(
      200,
      call(fake, "DELETE", jobs + "?labelSelector=batch%3Db1&propagationPolicy=Background").status);
   EXPECT_TRUE(fake.get(Resource::Jobs, "j").isEmpty());
   EXPECT_TRUE(fake.waitForRemoval(Resource::Pods, "j-p"));
}

// A held deletion is judged when it is released, against the object as it
// is by then: one of a name that another object has taken since deletes
// nothing; the deletions after those held are answered at once.
TEST(FakeKubernetesApiTest, AHeldDeletionMeetsTheObjectAsItIsWhenReleased)
{
   REQUIRE_CURL();
   const std::string jobs = "apis/batch/v1/namespaces/tavrind-jobs/jobs/";
   FakeKubernetesApi fake;
   const std::string uid = text(fake.put(Resource::Jobs, jobObject("a")), "/metadata/uid");
   fake.put(Resource::Jobs, jobObject("b"));
   fake.holdDeletions(Resource::Jobs, 2);
   EXPECT_EQ(
      504,
      call(fake, "DELETE", jobs + "a", R"({"preconditions":{"uid":")" + uid + R"("}})").status);
   EXPECT_EQ(504, call(fake, "DELETE", jobs + "b").status);
   EXPECT_EQ(200, call(fake, "DELETE", jobs + "b").status);
   EXPECT_TRUE(fake.get(Resource::Jobs, "b").isEmpty());
   EXPECT_TRUE(fake.remove(Resource::Jobs, "a"));
   const std::string later = text(fake.put(Resource::Jobs, jobObject("a")), "/metadata/uid");
   ASSERT_NE(uid, later);

   EXPECT_EQ(2u, fake.releaseHeldDeletions());
   EXPECT_EQ(later, text(fake.get(Resource::Jobs, "a"), "/metadata/uid"));
   EXPECT_EQ(0u, fake.releaseHeldDeletions());
}

// The job controller's finalizer: on a Job's new pod, beside the pod's own,
// and not on another pod or one that has ended; a replacement keeps the
// finalizers unless it gives its own, and an empty list is none.
TEST(FakeKubernetesApiTest, AJobsPodsAreMadeWithTheJobTrackingFinalizer)
{
   FakeKubernetesApi fake;
   fake.put(Resource::Jobs, jobObject("j"));
   const std::string tracked = R"(["batch.kubernetes.io/job-tracking"])";
   json::Object own = podObject("j-own", "j", "Running");
   ASSERT_FALSE(own.setValueAtPointerPath(
      "/metadata/finalizers", json::toJsonArray(std::vector<std::string>{"example.com/keep"})));
   EXPECT_EQ(R"(["example.com/keep","batch.kubernetes.io/job-tracking"])",
             text(fake.put(Resource::Pods, own), "/metadata/finalizers"));
   EXPECT_EQ(tracked, text(fake.put(Resource::Pods, podObject("j-p", "j", "Running")),
                           "/metadata/finalizers"));
   // No Job of that name: no job controller made it. A pod put ended
   // stands for one whose end the job controller counted before.
   EXPECT_EQ("<missing>", text(fake.put(Resource::Pods, podObject("j-old", "j", "Succeeded")),
                               "/metadata/finalizers"));
   EXPECT_EQ("<missing>", text(fake.put(Resource::Pods, podObject("solo", "none", "Running")),
                               "/metadata/finalizers"));

   EXPECT_EQ(tracked, text(fake.put(Resource::Pods, podObject("j-p", "j", "Failed")),
                           "/metadata/finalizers"));
   json::Object cleared = podObject("j-p", "j", "Failed");
   ASSERT_FALSE(cleared.setValueAtPointerPath("/metadata/finalizers", json::Array()));
   EXPECT_EQ("<missing>", text(fake.put(Resource::Pods, cleared), "/metadata/finalizers"));
   // A replacement does not bring it back.
   EXPECT_EQ("<missing>", text(fake.put(Resource::Pods, podObject("j-p", "j", "Failed")),
                               "/metadata/finalizers"));
}

// How a pod ends, update by update over a watch, as the API server, the
// kubelet and the job controller of a real cluster write it.
TEST(FakeKubernetesApiTest, PodsEndUpdateByUpdateAsInACluster)
{
   REQUIRE_CURL();
   const std::string pods = "api/v1/namespaces/tavrind-jobs/pods";
   const std::string job = "apis/batch/v1/namespaces/tavrind-jobs/jobs/j";
   const std::string background = R"({"propagationPolicy":"Background"})";
   auto deleteJob = [&](FakeKubernetesApi& fake) {
      EXPECT_EQ(200, call(fake, "DELETE", job, background).status);
   };
   auto deletePodWithoutGrace = [&](FakeKubernetesApi& fake) {
      Answer answer = call(fake, "DELETE", pods + "/j-p?gracePeriodSeconds=0");
      EXPECT_EQ(200, answer.status);
      EXPECT_EQ("j-p", text(parseObject(answer.body), "/metadata/name"));
   };
   struct Case
   {
      const char* name = "";
      const char* phase = "Running"; // of the pod "j-p" as it is put
      bool ofJob = true;             // put after its Job "j"
      bool ignoresSigterm = false;   // its container runs `trap '' TERM`
      int grace = -1;                // terminationGracePeriodSeconds; -1: the fixture's 30
      std::chrono::milliseconds removalDelay = 20ms;
      std::function<void(FakeKubernetesApi&)> act;
      std::vector<std::string> events;
      bool stays = false; // the pod is there at the end
   };
   std::vector<Case> cases;
   auto add = [&cases](const char* name) -> Case& {
      cases.emplace_back();
      cases.back().name = name;
      return cases.back();
   };
   {
      Case& c = add("the garbage collector's deletion of a running pod");
      c.act = deleteJob;
      c.events = {"MODIFIED Running deleting 30 tracked", "MODIFIED Failed 143 deleting 30 tracked",
                  "MODIFIED Failed 143 deleting 0 tracked", "MODIFIED Failed 143 deleting 0",
                  "DELETED Failed 143 deleting 0"};
   }
   {
      Case& c = add("a client's graceful deletion of a Job's pod");
      c.grace = 5;
      c.act = [&](FakeKubernetesApi& fake) {
         EXPECT_EQ(200, call(fake, "DELETE", pods + "/j-p").status);
      };
      c.events = {"MODIFIED Running deleting 5 tracked", "MODIFIED Failed 143 deleting 5 tracked",
                  "MODIFIED Failed 143 deleting 0 tracked", "MODIFIED Failed 143 deleting 0",
                  "DELETED Failed 143 deleting 0"};
   }
   {
      Case& c = add("a pod that ignores SIGTERM, killed when its grace has run out");
      c.ignoresSigterm = true;
      c.grace = 1;
      c.act = deleteJob;
      c.events = {"MODIFIED Running deleting 1 tracked", "MODIFIED Failed 137 deleting 1 tracked",
                  "MODIFIED Failed 137 deleting 0 tracked", "MODIFIED Failed 137 deleting 0",
                  "DELETED Failed 137 deleting 0"};
   }
   {
      Case& c = add("a pod that never ran");
      c.phase = "Pending";
      c.act = deleteJob;
      c.events = {"MODIFIED Pending deleting 30 tracked", "MODIFIED Pending deleting 0 tracked",
                  "MODIFIED Pending deleting 0", "DELETED Pending deleting 0"};
   }
   {
      Case& c = add("a deletion without grace of a running Job's pod");
      c.act = deletePodWithoutGrace;
      c.events = {"MODIFIED Running deleting 0 tracked", "MODIFIED Failed 137 deleting 0 tracked",
                  "MODIFIED Failed 137 deleting 0", "DELETED Failed 137 deleting 0"};
   }
   {
      Case& c = add("a deletion without grace of a pod that is terminating");
      c.ignoresSigterm = true; // its grace of 30 s would outlast the test
      c.act = [&](FakeKubernetesApi& fake) {
         deleteJob(fake);
         deletePodWithoutGrace(fake);
      };
      c.events = {"MODIFIED Running deleting 30 tracked", "MODIFIED Running deleting 0 tracked",
                  "MODIFIED Failed 137 deleting 0 tracked", "MODIFIED Failed 137 deleting 0",
                  "DELETED Failed 137 deleting 0"};
   }
   {
      Case& c = add("a deletion without grace of a pod that ended while terminating");
      c.removalDelay = 10min; // no last deletion of the kubelet's within the test
      c.act = [&](FakeKubernetesApi& fake) {
         deleteJob(fake);
         ASSERT_TRUE(fake.waitForObject(Resource::Pods, [](const json::Object& pod) {
            return text(pod, "/status/phase") == "Failed";
         }));
         deletePodWithoutGrace(fake);
      };
      c.events = {"MODIFIED Running deleting 30 tracked", "MODIFIED Failed 143 deleting 30 tracked",
                  "MODIFIED Failed 143 deleting 0 tracked", "MODIFIED Failed 143 deleting 0",
                  "DELETED Failed 143 deleting 0"};
   }
   {
      Case& c = add("a deletion without grace of a pod without finalizers");
      c.ofJob = false;
      c.act = deletePodWithoutGrace;
      c.events = {"DELETED Running"};
   }
   {
      Case& c = add("a Job's pod that ends on its own");
      c.act = [](FakeKubernetesApi& fake) {
         fake.put(Resource::Pods, podObject("j-p", "j", "Failed"));
         ASSERT_TRUE(fake.waitForObject(Resource::Pods, [](const json::Object& pod) {
            return text(pod, "/metadata/finalizers") == "<missing>";
         }));
      };
      c.events = {"MODIFIED Failed 1 tracked", "MODIFIED Failed 1"};
      c.stays = true;
   }
   {
      Case& c = add("a deletion whose answer is lost");
      c.act = [&](FakeKubernetesApi& fake) {
         fake.resetAfterDelete(Resource::Jobs);
         Answer lost = call(fake, "DELETE", job, background);
         EXPECT_EQ(56, lost.curlExit); // the connection reset
         EXPECT_EQ(0, lost.status);
         // Used up: the next deletion is answered.
         EXPECT_EQ(404, call(fake, "DELETE", job).status);
      };
      c.events = cases[0].events;
   }
   {
      Case& c = add("a deletion answered 504, carried out once released");
      c.act = [&](FakeKubernetesApi& fake) {
         fake.holdDeletions(Resource::Jobs);
         Answer held = call(fake, "DELETE", job, background);
         EXPECT_EQ(504, held.status);
         EXPECT_EQ("Timeout", text(parseObject(held.body), "/reason"));
         EXPECT_FALSE(fake.get(Resource::Jobs, "j").isEmpty());
         EXPECT_EQ("<missing>",
                   text(fake.get(Resource::Pods, "j-p"), "/metadata/deletionTimestamp"));
         EXPECT_EQ(1u, fake.releaseHeldDeletions());
         EXPECT_TRUE(fake.get(Resource::Jobs, "j").isEmpty());
      };
      c.events = cases[0].events;
   }
   {
      Case& c = add("a deletion answered 500, which deletes nothing");
      c.act = [&](FakeKubernetesApi& fake) {
         fake.failNext("DELETE", "/pods/j-p", 500);
         EXPECT_EQ(500, call(fake, "DELETE", pods + "/j-p?gracePeriodSeconds=0").status);
      };
      c.stays = true;
   }

   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      FakeKubernetesOptions options;
      options.podStopDelay = 20ms;
      options.podRemovalDelay = c.removalDelay;
      options.jobTrackingDelay = 20ms;
      FakeKubernetesApi fake(options);
      if (c.ofJob)
         fake.put(Resource::Jobs, jobObject("j"));
      json::Object pod = podObject("j-p", "j", c.phase);
      if (c.ignoresSigterm)
      {
         ASSERT_FALSE(pod.setValueAtPointerPath(
            "/spec/containers/0/command",
            json::toJsonArray(std::vector<std::string>{"sh", "-c", "trap '' TERM; sleep 600"})));
      }
      if (c.grace >= 0)
      {
         ASSERT_FALSE(pod.setValueAtPointerPath("/spec/terminationGracePeriodSeconds", c.grace));
      }
      fake.put(Resource::Pods, pod);
      StreamReader watch(fake, pods + "?watch=true&resourceVersion=" + fake.resourceVersion());
      ASSERT_TRUE(fake.waitForWatches(Resource::Pods, 1));

      c.act(fake);
      if (!c.stays)
      {
         EXPECT_TRUE(fake.waitForRemoval(Resource::Pods, "j-p"));
      }
      EXPECT_EQ(c.stays, !fake.get(Resource::Pods, "j-p").isEmpty());
      fake.endWatches(Resource::Pods, StreamEnd::Finish);
      const std::vector<std::string> events = lines(watch.finish().out);
      EXPECT_EQ(c.events, podEvents(events, "j-p"));
      for (const std::string& line : events)
      {
         // The kubelet's stop, as it writes it.
         const json::Object event = parseObject(line);
         const std::string code =
            text(event, "/object/status/containerStatuses/0/state/terminated/exitCode");
         if (code != "143" && code != "137")
            continue;
         EXPECT_EQ("Error",
                   text(event, "/object/status/containerStatuses/0/state/terminated/reason"));
         EXPECT_EQ(
            20u,
            text(event, "/object/status/containerStatuses/0/state/terminated/finishedAt").size());
         EXPECT_EQ("false", text(event, "/object/status/containerStatuses/0/ready"));
         EXPECT_EQ("Ready", text(event, "/object/status/conditions/0/type"));
         EXPECT_EQ("False", text(event, "/object/status/conditions/0/status"));
         EXPECT_EQ("ContainersReady", text(event, "/object/status/conditions/1/type"));
         EXPECT_EQ("False", text(event, "/object/status/conditions/1/status"));
      }
   }

   // A pod that has ended does not go back to running.
   FakeKubernetesApi fake;
   fake.put(Resource::Pods, podObject("done", "k", "Failed"));
   fake.put(Resource::Pods, podObject("done", "k", "Running"));
   EXPECT_EQ("Failed", text(fake.get(Resource::Pods, "done"), "/status/phase"));
}

// A deletion cut to no grace keeps the time it began, as the API server
// keeps it: its deletionTimestamp less its grace period.
TEST(FakeKubernetesApiTest, ADeletionCutToNoGraceKeepsTheTimeItBegan)
{
   REQUIRE_CURL();
   FakeKubernetesOptions options;
   options.podStopDelay = 10min; // the pod stays as the cut left it
   FakeKubernetesApi fake(options);
   fake.put(Resource::Jobs, jobObject("j"));
   fake.put(Resource::Pods, podObject("j-p", "j", "Running"));
   json::Object pod = fake.get(Resource::Pods, "j-p");
   ASSERT_FALSE(pod.setValueAtPointerPath("/metadata/deletionTimestamp", "2026-12-15T10:00:30Z"));
   ASSERT_FALSE(pod.setValueAtPointerPath("/metadata/deletionGracePeriodSeconds", 30));
   fake.put(Resource::Pods, pod);

   Answer answer =
      call(fake, "DELETE", "api/v1/namespaces/tavrind-jobs/pods/j-p?gracePeriodSeconds=0");
   ASSERT_EQ(200, answer.status) << answer.body;
   const json::Object cut = parseObject(answer.body);
   EXPECT_EQ("2026-12-15T10:00:00Z", text(cut, "/metadata/deletionTimestamp"));
   EXPECT_EQ("0", text(cut, "/metadata/deletionGracePeriodSeconds"));
}

TEST(FakeKubernetesApiTest, GeneratedNamesThatAreTakenAreDrawnAgainAFewTimes)
{
   REQUIRE_CURL();
   const std::string jobs = "apis/batch/v1/namespaces/tavrind-jobs/jobs";
   const std::string body = "{\"metadata\":{\"generateName\":\"j-\"}}";
   FakeKubernetesOptions seeded;
   seeded.nameSeed = 4711;
   // The names a server with this seed draws in turn when none is taken.
   std::vector<std::string> draws;
   {
      FakeKubernetesApi fresh(seeded);
      for (int i = 0; i < 8; ++i)
      {
         Answer created = call(fresh, "POST", jobs, body);
         ASSERT_EQ(201, created.status) << created.body;
         draws.push_back(text(parseObject(created.body), "/metadata/name"));
      }
   }

   // With the first `taken` draws already in use, the creation gets the
   // next one, up to the last draw; when every draw is taken it fails and
   // stores nothing.
   for (size_t taken : {size_t(1), size_t(7), size_t(8)})
   {
      SCOPED_TRACE(taken);
      FakeKubernetesApi fake(seeded);
      for (size_t i = 0; i < taken; ++i)
         fake.put(Resource::Jobs, jobObject(draws[i]));
      Answer created = call(fake, "POST", jobs, body);
      if (taken < draws.size())
      {
         ASSERT_EQ(201, created.status) << created.body;
         EXPECT_EQ(draws[taken], text(parseObject(created.body), "/metadata/name"));
         EXPECT_EQ(taken + 1, fake.list(Resource::Jobs).size());
         continue;
      }
      ASSERT_EQ(409, created.status) << created.body;
      json::Object status = parseObject(created.body);
      EXPECT_EQ("AlreadyExists", text(status, "/reason"));
      EXPECT_EQ("jobs.batch \"j-\" could not be created: failed to generate a unique name after 8 "
                "attempts",
                text(status, "/message"));
      EXPECT_EQ(taken, fake.list(Resource::Jobs).size());
   }
}

TEST(FakeKubernetesApiTest, AForcedGeneratedNameIsGivenOnceOrMeetsTheObjectThatHasIt)
{
   REQUIRE_CURL();
   const std::string jobs = "apis/batch/v1/namespaces/tavrind-jobs/jobs";
   const std::string body = "{\"metadata\":{\"generateName\":\"j-\"}}";
   FakeKubernetesApi fake;
   fake.put(Resource::Jobs, jobObject("j-taken"));

   fake.forceNextGeneratedName(Resource::Jobs, "j-free");
   // Another resource's creation does not use it up.
   ASSERT_EQ(201, call(fake, "POST", "api/v1/namespaces/tavrind-jobs/pods",
                       "{\"metadata\":{\"generateName\":\"j-\"}}")
                     .status);
   Answer created = call(fake, "POST", jobs, body);
   ASSERT_EQ(201, created.status) << created.body;
   EXPECT_EQ("j-free", text(parseObject(created.body), "/metadata/name"));

   fake.forceNextGeneratedName(Resource::Jobs, "j-taken");
   Answer refused = call(fake, "POST", jobs, body);
   ASSERT_EQ(409, refused.status) << refused.body;
   json::Object status = parseObject(refused.body);
   EXPECT_EQ("AlreadyExists", text(status, "/reason"));
   EXPECT_EQ("jobs.batch \"j-taken\" already exists", text(status, "/message"));
   EXPECT_EQ("j-taken", text(status, "/details/name"));
   EXPECT_EQ("batch", text(status, "/details/group"));
   EXPECT_EQ("jobs", text(status, "/details/kind"));
   EXPECT_EQ(2u, fake.list(Resource::Jobs).size());

   // Used up: the next creation draws a name again.
   created = call(fake, "POST", jobs, body);
   ASSERT_EQ(201, created.status) << created.body;
   const std::string drawn = text(parseObject(created.body), "/metadata/name");
   EXPECT_EQ(0u, drawn.find("j-"));
   EXPECT_NE("j-taken", drawn);
   EXPECT_NE("j-free", drawn);
}

TEST(FakeKubernetesApiTest, ANodePortServiceGetsAFreeNodePortForEachPortWithoutOne)
{
   REQUIRE_CURL();
   FakeKubernetesApi fake;
   fake.put(Resource::Services, serviceObject("taken", "j0", 80, 30000));
   const std::string services = "api/v1/namespaces/tavrind-jobs/services";
   Answer created = call(
      fake, "POST", services,
      R"({"kind":"Service","metadata":{"name":"s1"},"spec":{"type":"NodePort","ports":[)"
      R"({"port":8080,"targetPort":8080},{"port":9090,"targetPort":9090,"nodePort":31000}]}})");
   ASSERT_EQ(201, created.status) << created.body;
   json::Object service = parseObject(created.body);
   EXPECT_EQ("30001", text(service, "/spec/ports/0/nodePort"));
   EXPECT_EQ("31000", text(service, "/spec/ports/1/nodePort"));
   // A node port that the new Service names itself is not given twice.
   created =
      call(fake, "POST", services,
           R"({"kind":"Service","metadata":{"name":"s3"},"spec":{"type":"NodePort","ports":[)"
           R"({"port":1,"targetPort":1},{"port":2,"targetPort":2,"nodePort":30002}]}})");
   EXPECT_EQ("30003", text(parseObject(created.body), "/spec/ports/0/nodePort"));

   // Other Service types are left as they come.
   created = call(
      fake, "POST", services,
      R"({"kind":"Service","metadata":{"name":"s2"},"spec":{"ports":[{"port":80,"targetPort":80}]}})");
   ASSERT_EQ(201, created.status) << created.body;
   EXPECT_EQ("<missing>", text(parseObject(created.body), "/spec/ports/0/nodePort"));
}

TEST(FakeKubernetesApiTest, ListsPageWithLimitAndContinueAndFilterByLabel)
{
   REQUIRE_CURL();
   FakeKubernetesApi fake;
   for (const char* name : {"e", "a", "d", "b", "c"})
      fake.put(Resource::Pods,
               podObject(name, std::string(name) < "c" ? "first" : "second", "Running"));
   fake.put(Resource::Nodes, nodeObject("node-1", "127.0.0.1"));
   const std::string pods = "api/v1/namespaces/tavrind-jobs/pods";

   Answer whole = call(fake, "GET", pods);
   json::Object list = parseObject(whole.body);
   EXPECT_EQ("PodList", text(list, "/kind"));
   EXPECT_EQ("v1", text(list, "/apiVersion"));
   EXPECT_EQ(fake.resourceVersion(), text(list, "/metadata/resourceVersion"));
   EXPECT_EQ("<missing>", text(list, "/metadata/continue"));
   EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d", "e"}), itemNames(list));
   EXPECT_EQ("<missing>", text(list, "/items/0/kind")); // list items carry no kind

   std::vector<std::string> paged;
   std::vector<std::string> remaining;
   std::string token;
   for (int page = 0; page < 5; ++page)
   {
      Answer answer =
         call(fake, "GET", pods + "?limit=2" + (token.empty() ? "" : "&continue=" + token));
      ASSERT_EQ(200, answer.status) << answer.body;
      json::Object body = parseObject(answer.body);
      for (const std::string& name : itemNames(body))
         paged.push_back(name);
      token = text(body, "/metadata/continue");
      if (token == "<missing>")
         break;
      remaining.push_back(text(body, "/metadata/remainingItemCount"));
   }
   EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d", "e"}), paged);
   EXPECT_EQ((std::vector<std::string>{"3", "1"}), remaining);

   EXPECT_EQ(
      (std::vector<std::string>{"c", "d", "e"}),
      itemNames(parseObject(call(fake, "GET", pods + "?labelSelector=job-name%3Dsecond").body)));
   EXPECT_EQ((std::vector<std::string>{"a", "b"}),
             itemNames(parseObject(
                call(fake, "GET", pods + "?labelSelector=job-name!%3Dsecond&limit=500").body)));
   EXPECT_EQ(400, call(fake, "GET", pods + "?limit=2&continue=garbage").status);
   EXPECT_EQ((std::vector<std::string>{"node-1"}),
             itemNames(parseObject(call(fake, "GET", "api/v1/nodes").body)));
   EXPECT_EQ("NodeList", text(parseObject(call(fake, "GET", "api/v1/nodes").body), "/kind"));
   EXPECT_EQ("[]", text(parseObject(call(fake, "GET", "api/v1/namespaces/elsewhere/pods").body),
                        "/items"));
}

std::string eventSummary(const std::string& line)
{
   json::Object event = parseObject(line);
   return text(event, "/type") + " " + text(event, "/object/kind") + " " +
          text(event, "/object/metadata/name");
}

TEST(FakeKubernetesApiTest, WatchesStreamStateChangesAndTestEventsUntilTheyEnd)
{
   REQUIRE_CURL();
   FakeKubernetesApi fake;
   fake.put(Resource::Pods, podObject("a", "j", "Pending"));
   fake.put(Resource::Pods, podObject("other", "k", "Pending"));
   const std::string pods = "api/v1/namespaces/tavrind-jobs/pods?watch=true&";
   // Ended by the test, not by a timeout: a loaded machine may take longer
   // than any short timeout between opening the watch and the last event.
   StreamReader reader(fake, pods + "allowWatchBookmarks=true&labelSelector=job-name%3Dj");
   ASSERT_TRUE(fake.waitForWatches(Resource::Pods, 1));
   fake.put(Resource::Pods, podObject("a", "j", "Running"));
   fake.put(Resource::Pods, podObject("other", "k", "Running")); // not selected
   fake.remove(Resource::Pods, "a");
   fake.sendBookmark(Resource::Pods);
   fake.endWatches(Resource::Pods, StreamEnd::Finish);
   ProgramResult result = reader.finish();
   EXPECT_EQ(0, result.exitCode);
   std::vector<std::string> events = lines(result.out);
   ASSERT_EQ(4u, events.size()) << result.out;
   EXPECT_EQ("ADDED Pod a", eventSummary(events[0]));
   EXPECT_EQ("MODIFIED Pod a", eventSummary(events[1]));
   EXPECT_EQ("Running", text(parseObject(events[1]), "/object/status/phase"));
   EXPECT_EQ("DELETED Pod a", eventSummary(events[2]));
   EXPECT_EQ("BOOKMARK Pod <missing>", eventSummary(events[3]));
   EXPECT_EQ(fake.resourceVersion(),
             text(parseObject(events[3]), "/object/metadata/resourceVersion"));
   EXPECT_TRUE(fake.waitForWatches(Resource::Pods, 0));

   // A watch that nothing ends sends the state and ends at its timeout, the
   // reply complete.
   StreamReader timed(fake, pods + "timeoutSeconds=1");
   result = timed.finish();
   EXPECT_EQ(0, result.exitCode);
   events = lines(result.out);
   ASSERT_EQ(1u, events.size()) << result.out;
   EXPECT_EQ("ADDED Pod other", eventSummary(events[0]));
   EXPECT_TRUE(fake.waitForWatches(Resource::Pods, 0));
}

TEST(FakeKubernetesApiTest, WatchesResumeFromAResourceVersionOrAreToldItIsGone)
{
   REQUIRE_CURL();
   FakeKubernetesApi fake;
   fake.put(Resource::Services, serviceObject("s1", "j", 80, 30080));
   std::string seen = fake.resourceVersion();
   fake.put(Resource::Services, serviceObject("s2", "j", 81, 30081));
   fake.remove(Resource::Services, "s1");
   const std::string services =
      "api/v1/namespaces/tavrind-jobs/services?watch=true&timeoutSeconds=1";

   StreamReader resumed(fake, services + "&resourceVersion=" + seen);
   std::vector<std::string> events = lines(resumed.finish().out);
   ASSERT_EQ(2u, events.size());
   EXPECT_EQ("ADDED Service s2", eventSummary(events[0]));
   EXPECT_EQ("DELETED Service s1", eventSummary(events[1]));

   fake.compactHistory();
   StreamReader gone(fake, services + "&resourceVersion=" + seen);
   ProgramResult result = gone.finish();
   EXPECT_EQ(0, result.exitCode);
   events = lines(result.out);
   ASSERT_EQ(1u, events.size());
   json::Object error = parseObject(events[0]);
   EXPECT_EQ("ERROR", text(error, "/type"));
   EXPECT_EQ("410", text(error, "/object/code"));
   EXPECT_EQ("too old resource version: " + seen + " (" + fake.resourceVersion() + ")",
             text(error, "/object/message"));
}

TEST(FakeKubernetesApiTest, WatchesEndAsTheTestSays)
{
   REQUIRE_CURL();
   struct Case
   {
      const char* name;
      StreamEnd end;
      int curlExit; // 0: complete reply; 18: cut short; 56: reset
   };
   for (const Case& c :
        {Case{"finished", StreamEnd::Finish, 0}, Case{"cut mid-line", StreamEnd::Cut, 18},
         Case{"reset", StreamEnd::Reset, 56}})
   {
      SCOPED_TRACE(c.name);
      FakeKubernetesApi fake;
      StreamReader reader(fake, "api/v1/namespaces/tavrind-jobs/events?watch=true");
      ASSERT_TRUE(fake.waitForWatches(Resource::Events, 1));
      fake.sendWatchEvent(Resource::Events, "ADDED", eventObject("e1", "p", "Pulled", "pulled"));
      fake.sendWatchText(Resource::Events, "{\"type\":\"MODIFIED\",\"obj");
      fake.sendWatchError(Resource::Events, 500, "internal");
      fake.endWatches(Resource::Events, c.end);
      ProgramResult result = reader.finish();
      EXPECT_EQ(c.curlExit, result.exitCode);
      if (c.end != StreamEnd::Reset)
      {
         std::vector<std::string> got = lines(result.out);
         ASSERT_EQ(2u, got.size()) << result.out;
         EXPECT_EQ("ADDED Event e1", eventSummary(got[0]));
         EXPECT_EQ(0u, got[1].find("{\"type\":\"MODIFIED\",\"obj{\"type\":\"ERROR\""));
      }
   }
}

TEST(FakeKubernetesApiTest, PodLogsAreServedWholeOrFollowed)
{
   REQUIRE_CURL();
   FakeKubernetesApi fake;
   fake.put(Resource::Pods, podObject("p", "j", "Running"));
   fake.appendPodLog("p", "line 1\n");
   const std::string log = "api/v1/namespaces/tavrind-jobs/pods/p/log";

   Answer whole = call(fake, "GET", log);
   EXPECT_EQ(200, whole.status);
   EXPECT_EQ("line 1\n", whole.body);
   EXPECT_EQ(404,
             call(fake, "GET", "api/v1/namespaces/tavrind-jobs/pods/nope/log?follow=true").status);

   StreamReader follower(fake, log + "?follow=true");
   ASSERT_TRUE(fake.waitForLogFollowers("p", 1));
   fake.appendPodLog("p", "line 2\n");
   fake.appendPodLog("p", "line 3");
   fake.endPodLogs("p", StreamEnd::Finish);
   ProgramResult followed = follower.finish();
   EXPECT_EQ(0, followed.exitCode);
   EXPECT_EQ("line 1\nline 2\nline 3", followed.out);

   StreamReader cut(fake, log + "?follow=true");
   ASSERT_TRUE(fake.waitForLogFollowers("p", 1));
   fake.endPodLogs("p", StreamEnd::Cut);
   EXPECT_EQ(18, cut.finish().exitCode);
}

TEST(FakeKubernetesApiTest, ScriptedAnswersAndAPathPrefix)
{
   REQUIRE_CURL();
   FakeKubernetesOptions options;
   options.pathPrefix = "/k8s";
   FakeKubernetesApi fake(options);
   EXPECT_EQ("http://127.0.0.1:" + std::to_string(fake.server().port()) + "/k8s/", fake.apiUrl());
   fake.put(Resource::PodMetrics, podMetricsObject("p", "424260084n", "35152Ki"));
   const std::string metrics = "apis/metrics.k8s.io/v1beta1/namespaces/tavrind-jobs/pods/p";

   fake.failNext("GET", "/pods/p", 503, 2);
   fake.overrideNext("GET", "/pods/p", http::Reply::withBody(200, "[]"));
   EXPECT_EQ(503, call(fake, "GET", metrics).status);
   EXPECT_EQ("ServiceUnavailable", text(parseObject(call(fake, "GET", metrics).body), "/reason"));
   EXPECT_EQ("[]", call(fake, "GET", metrics).body);
   Answer real = call(fake, "GET", metrics);
   EXPECT_EQ(200, real.status);
   EXPECT_EQ("PodMetrics", text(parseObject(real.body), "/kind"));
   EXPECT_EQ("424260084n", text(parseObject(real.body), "/containers/0/usage/cpu"));
   EXPECT_EQ("35152Ki", text(parseObject(real.body), "/containers/0/usage/memory"));

   // Outside the prefix there is nothing.
   ProgramResult outside =
      runProgram("curl", {"--silent", "--write-out", "%{http_code}", "--output", "/dev/null",
                          "--header", "Authorization: Bearer fake7f3c9a1e5b2d4068token",
                          fake.server().url("/" + metrics)});
   EXPECT_EQ("404", outside.out);
}

// A held request waits, without holding up any other, until the test lets
// it go, and is answered as the objects stand then.
TEST(FakeKubernetesApiTest, AHeldRequestIsAnsweredAtItsReleaseAsTheObjectsThenStand)
{
   REQUIRE_CURL();
   FakeKubernetesApi fake;
   const std::string services = "api/v1/namespaces/tavrind-jobs/services";
   fake.put(Resource::Services, serviceObject("before", "job-1", 8080, 30080));
   fake.holdNext("GET", "/services?");

   // Neither another target nor another method meets the hold.
   EXPECT_EQ(200, call(fake, "GET", "api/v1/namespaces/tavrind-jobs/pods?limit=5").status);
   EXPECT_EQ(
      201,
      call(fake, "POST", services, serviceObject("posted", "job-2", 8080, 30081).write()).status);
   Answer held;
   std::thread listing([&] { held = call(fake, "GET", services + "?limit=5"); });
   ASSERT_TRUE(fake.waitForHeld());
   // The next list is answered while the held one waits.
   EXPECT_EQ((std::vector<std::string>{"before", "posted"}),
             itemNames(parseObject(call(fake, "GET", services + "?limit=5").body)));
   fake.put(Resource::Services, serviceObject("meanwhile", "job-3", 8080, 30082));
   fake.releaseHeld();
   listing.join();
   EXPECT_EQ(200, held.status) << held.body;
   EXPECT_EQ((std::vector<std::string>{"before", "meanwhile", "posted"}),
             itemNames(parseObject(held.body)));

   // A hold that no request has met goes with the release.
   fake.holdNext("GET", "/services?");
   fake.releaseHeld();
   EXPECT_EQ(200, call(fake, "GET", services + "?limit=5").status);
   EXPECT_FALSE(fake.waitForHeld(0ms));
}

} // namespace
} // namespace kubernetes
} // namespace test
} // namespace tavrind
