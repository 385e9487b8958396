/*
 * Submits jobs through the Api to a fake cluster and checks both ends of the path: the answer that
 * the launcher gets, and what is left in the cluster and in the Api's job repository. Tables of
 * cases cover jobs that the profile refuses or just lets through, failures of the create call and
 * generated names that are taken. Single tests follow the profile's defaults, its overrides, and a
 * job that the pod watch adds before the create call returns. Each case has a fixture of its own,
 * so counts start at zero; profiles are loaded before start(), and scripted replies are set before
 * the submission that is to get them.
 */
#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include <gtest/gtest.h>

#include <test_support/LogCapture.hpp>
#include <test_support/http/Reply.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "ApiFixture.hpp"
#include "watch/RefusedSubmissions.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using core::json::Object;
using test::ApiFixture;
using test::errorCode;
using test::errorMessage;
using test::eventually;
using test::requestCount;
using test::respondedJob;
using test::runnableJob;
using test::kubernetes::Resource;

// Counts the jobs that the Api itself keeps, as opposed to the Job objects in the cluster. The two
// are checked separately, since a failed submission must leave neither.
size_t jobCount(const ApiFixture& fixture)
{
   return fixture.api->repository()->getJobs("*").size();
}

// Gives a bare member to put inside a job object: for cpuCount and 3 it is
// "resourceLimits":[{"type":"cpuCount","value":"3"}]. The value is a JSON string even when it is a
// number, and neither argument is escaped.
std::string limit(const std::string& type, const std::string& value)
{
   return R"("resourceLimits":[{"type":")" + type + R"(","value":")" + value + R"("}])";
}

// Follows the secret as it was submitted, so the full message begins with, for example, Invalid
// secret: a:b.
const std::string kSecretForm =
   " - must be in the form of [Secret name]:[Secret key]:[Environment var name]";
// Ends where the maximum goes, which is printed with six decimals: max-cpus=2 appends 2.000000.
const std::string kBelowMaximum =
   " resource limit invalid. Must be a positive non-zero number which is less than or equal to ";
// For values that are wrong whatever the profile says: 0 CPUs, 1.5 GPUs, or text that is no
// number.
const std::string kPositive = " resource limit invalid. Must be a positive non-zero number.";

TEST(ApiSubmissionTest, RefusalsAreAnsweredOnceAndLeaveNothingBehind)
{
   struct Case
   {
      std::string name;
      std::string profile; // the "*" section
      std::string job;
      std::string user; // empty: the account the test runs as
      plugins::ErrorCode code;
      std::string message;
   };
   // Messages list the allowed values sorted, whatever the profile's order: container-images=b,a
   // gives a,b, and an empty set leaves the end of the message blank. In the first constraint case
   // gpu:x passes, because the profile's gpu has no value and so takes any; the message therefore
   // names zone:b. A default image is held to the allowed set just like a requested one.
   const std::vector<Case> cases = {
      {"unknown user", "", runnableJob(), "no-such-user-tavrind", plugins::ErrorCode::PluginFailure,
       "Could not get user information for no-such-user-tavrind"},
      {"no image and no default", "", R"({"name":"j","command":"ls"})", "",
       plugins::ErrorCode::InvalidRequest, "container required"},
      {"image outside the allowed set", "allow-unknown-images=0\ncontainer-images=b,a\n",
       runnableJob(), "", plugins::ErrorCode::InvalidRequest, "container.image must be one of a,b"},
      {"default image outside the allowed set",
       "allow-unknown-images=0\ncontainer-images=a\ndefault-container-image=d\n",
       R"({"name":"j","command":"ls"})", "", plugins::ErrorCode::InvalidRequest,
       "container.image must be one of a"},
      {"no image allowed at all", "allow-unknown-images=0\n", runnableJob(), "",
       plugins::ErrorCode::InvalidRequest, "container.image must be one of "},
      {"constraint value not allowed", "placement-constraints=zone:a,gpu\n",
       runnableJob(
          R"("placementConstraints":[{"name":"gpu","value":"x"},{"name":"zone","value":"b"}])"),
       "", plugins::ErrorCode::InvalidRequest,
       "Invalid placementConstraint value: zone:b - must be one of gpu,zone:a"},
      {"no constraint allowed", "", runnableJob(R"("placementConstraints":[{"name":"gpu"}])"), "",
       plugins::ErrorCode::InvalidRequest,
       "Invalid placementConstraint value: gpu: - must be one of "},
      {"secret of two pieces", "", runnableJob(R"("config":[{"name":"secret","value":"a:b"}])"), "",
       plugins::ErrorCode::InvalidRequest, "Invalid secret: a:b" + kSecretForm},
      {"secret of four pieces", "",
       runnableJob(R"("config":[{"name":"secret","value":"a:b:c:d"}])"), "",
       plugins::ErrorCode::InvalidRequest, "Invalid secret: a:b:c:d" + kSecretForm},
      {"CPU over its maximum", "max-cpus=2\n", runnableJob(limit("cpuCount", "3")), "",
       plugins::ErrorCode::InvalidRequest, "Specified CPU" + kBelowMaximum + "2.000000"},
      {"memory over its maximum", "max-mem-mb=1024\n", runnableJob(limit("memory", "2048")), "",
       plugins::ErrorCode::InvalidRequest, "Specified Memory" + kBelowMaximum + "1024.000000"},
      {"NVIDIA GPUs over their maximum", "max-nvidia-gpus=1\n",
       runnableJob(limit("NVIDIA GPUs", "2")), "", plugins::ErrorCode::InvalidRequest,
       "Specified NVIDIA GPUs" + kBelowMaximum + "1.000000"},
      {"AMD GPUs over their maximum", "max-amd-gpus=1\n", runnableJob(limit("AMD GPUs", "2")), "",
       plugins::ErrorCode::InvalidRequest, "Specified AMD GPUs" + kBelowMaximum + "1.000000"},
      // A negative maximum refuses every GPU.
      {"NVIDIA GPUs with a negative maximum", "max-nvidia-gpus=-1\n",
       runnableJob(limit("NVIDIA GPUs", "1")), "", plugins::ErrorCode::InvalidRequest,
       "Specified NVIDIA GPUs" + kBelowMaximum + "-1.000000"},
      {"AMD GPUs with a negative maximum", "max-amd-gpus=-1\n", runnableJob(limit("AMD GPUs", "1")),
       "", plugins::ErrorCode::InvalidRequest, "Specified AMD GPUs" + kBelowMaximum + "-1.000000"},
      {"GPUs not whole", "", runnableJob(limit("NVIDIA GPUs", "1.5")), "",
       plugins::ErrorCode::InvalidRequest, "Specified NVIDIA GPUs" + kPositive},
      {"GPUs not a number", "", runnableJob(limit("AMD GPUs", "two")), "",
       plugins::ErrorCode::InvalidRequest, "Specified AMD GPUs" + kPositive},
      {"no CPU", "", runnableJob(limit("cpuCount", "0")), "", plugins::ErrorCode::InvalidRequest,
       "Specified CPU" + kPositive},
      {"job that cannot be converted", "",
       runnableJob(
          R"("mounts":[{"mountPath":"/m","mountSource":{"type":"kubernetesPersistentVolumeClaim",)"
          R"("source":{"claim":"c"}}}])"),
       "", plugins::ErrorCode::InvalidRequest,
       "Invalid KubernetesPersistentVolumeClaim mountSource"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      ApiFixture fixture;
      // An empty c.profile still gives a "*" section, only one without settings.
      fixture.loadProfiles("[*]\n" + c.profile);
      ASSERT_FALSE(fixture.start());
      // Begins after start(), so that only errors logged by the submission count.
      test::ScopedLogCapture log(core::log::LogLevel::ERROR);

      Object response = fixture.submit(c.job, c.user);
      EXPECT_EQ(c.code, errorCode(response));
      EXPECT_EQ(c.message, errorMessage(response));
      // No create call may have been made at all. The empty cluster below would not show that
      // alone, since a job could have been created and deleted again.
      EXPECT_EQ(0u, requestCount(fixture.cluster, "POST", "/jobs"));
      EXPECT_EQ(0u, jobCount(fixture));
      EXPECT_TRUE(fixture.cluster.list(Resource::Jobs).empty());
      // A bad request is the user's mistake and not a failure of the plugin, so it must not be
      // logged as an error. The unknown user's PluginFailure is not held to this.
      if (c.code == plugins::ErrorCode::InvalidRequest)
      {
         // The text after the check is evaluated only when the check fails, so front() is not
         // called on an empty list.
         EXPECT_TRUE(log.lines().empty()) << log.lines().front();
      }
   }
}

TEST(ApiSubmissionTest, AcceptedJobIsCreatedWithTheProfilesDefaultsAndAnsweredPending)
{
   ApiFixture fixture;
   // max-mem-mb=0 sets no maximum, which is what lets the 999999 below through.
   fixture.loadProfiles("[*]\ndefault-container-image=registry.local/base:1\ndefault-cpus=2\n"
                        "default-nvidia-gpus=1\ndefault-amd-gpus=3\nmax-mem-mb=0\n");
   ASSERT_FALSE(fixture.start());

   // A memory limit is given, so its default is not added; the AMD default
   // is not held to the (absent) maximum either way.
   Object response =
      fixture.submit(R"({"name":"train","command":"ls",)" + limit("memory", "999999") + "}");
   Object job = respondedJob(response);
   ASSERT_FALSE(job.isEmpty()) << response.write();

   std::vector<Object> created = fixture.cluster.list(Resource::Jobs);
   ASSERT_EQ(1u, created.size());
   Object metadata = created[0]["metadata"].getObject();
   // The job's id is the name that the Job has in the cluster: the submitted name and a hyphen,
   // followed by a generated ending.
   EXPECT_EQ(metadata["name"].getString(), job["id"].getString());
   // find returns 0 only if the id starts with train-, so this checks the prefix and not just that
   // the text occurs.
   EXPECT_EQ(0u, job["id"].getString().find("train-"));
   EXPECT_EQ("Pending", job["status"].getString());
   EXPECT_EQ("registry.local/base:1", job["container"].getObject()["image"].getString());
   // The time differs from run to run, so only its type is checked.
   EXPECT_TRUE(job["submissionTime"].isString());
   // The submitted limit stays first and as it was written. The defaults follow, the CPU count
   // with six decimals (2 becomes 2.000000) and the GPU counts as whole numbers.
   EXPECT_EQ(R"([{"type":"memory","value":"999999"},{"type":"cpuCount","value":"2.000000"},)"
             R"({"type":"NVIDIA GPUs","value":"1"},{"type":"AMD GPUs","value":"3"}])",
             job["resourceLimits"].write());

   JobPtr stored = fixture.job(job["id"].getString());
   ASSERT_TRUE(stored);
   // This pins the stored type too: any_cast throws if the value is not a std::string, and at()
   // throws if the key is missing. GoogleTest reports either as a failure.
   EXPECT_EQ(metadata["uid"].getString(),
             boost::any_cast<std::string>(stored->pluginData.at("kubernetes-uid")));
}

TEST(ApiSubmissionTest, ProfileEdgesThatLetTheJobThrough)
{
   struct Case
   {
      std::string name;
      std::string profile;
      std::string members;
   };
   // Each case lies just on the accepted side of a check. The secret "::" has three pieces, though
   // all are empty; 0 is allowed for GPUs but not for CPUs; max-cpus=0 means no maximum and not
   // that nothing is allowed; and a limit type without a check of its own passes even with -5.
   // Only config entries named secret need the three pieces.
   const std::vector<Case> cases = {
      {"an open-ended constraint takes every value", "placement-constraints=zone\n",
       R"("placementConstraints":[{"name":"zone","value":"a"},{"name":"zone","value":"b"}])"},
      {"secrets of three pieces, empty ones too, and other config", "",
       R"("config":[{"name":"secret","value":"a:b:c"},{"name":"secret","value":"::"},)"
       R"({"name":"other","value":"a:b"}])"},
      {"GPUs of 0", "",
       R"("resourceLimits":[{"type":"NVIDIA GPUs","value":"0"},{"type":"AMD GPUs","value":"0"}])"},
      {"no maximum", "max-cpus=0\n", limit("cpuCount", "512")},
      {"a limit of another type", "max-cpus=1\n", limit("ephemeral-storage", "-5")},
      {"an image of the allowed set", "allow-unknown-images=0\ncontainer-images=img\n", ""},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      ApiFixture fixture;
      fixture.loadProfiles("[*]\n" + c.profile);
      ASSERT_FALSE(fixture.start());
      // The last case adds no members, so the image that is checked is runnableJob's own; it has
      // to be img for the case to pass.
      Object response = fixture.submit(runnableJob(c.members));
      EXPECT_EQ(test::kNoErrorCode, errorCode(response)) << errorMessage(response);
      EXPECT_EQ("Pending", respondedJob(response)["status"].getString());
      EXPECT_EQ(1u, fixture.cluster.list(Resource::Jobs).size());
   }
}

TEST(ApiSubmissionTest, OverridesApplyToTheCreatedObjectAndABrokenOneIsOnlyLogged)
{
   ApiFixture fixture;
   const std::string selector = fixture.dir.file("selector.json");
   // The unnamed stream closes the file at the end of this statement, so the content is complete
   // before the submission needs it.
   std::ofstream(selector) << R"({"zone":"east"})";
   // An override maps a JSON pointer to a file that holds the value. A pointer that is not empty
   // starts with a slash, so no-slash cannot be applied. It comes first, which shows that the
   // valid override after it still takes effect.
   fixture.loadProfiles("[*]\njob-json-overrides=\"no-slash\":\"" + selector +
                        "\",\"/spec/template/spec/nodeSelector\":\"" + selector + "\"\n");
   ASSERT_FALSE(fixture.start());

   test::ScopedLogCapture log(core::log::LogLevel::ERROR);
   Object response = fixture.submit(runnableJob());
   EXPECT_EQ("Pending", respondedJob(response)["status"].getString()) << response.write();
   std::vector<Object> created = fixture.cluster.list(Resource::Jobs);
   ASSERT_EQ(1u, created.size());
   Object templateSpec = created[0]["spec"].getObject()["template"].getObject()["spec"].getObject();
   EXPECT_EQ(R"({"zone":"east"})", templateSpec["nodeSelector"].write());
   // The log is the only place where the broken override shows, since the answer is the same
   // Pending as for any other job.
   EXPECT_FALSE(log.lines().empty());
}

TEST(ApiSubmissionTest, ClusterFailuresAreAnsweredWithCodeZero)
{
   struct Case
   {
      std::string name;
      test::http::Reply reply;
      std::string message;
      // Whether an ERROR line is expected. The object without metadata is the one case without:
      // there the call itself succeeded and only its content is of no use.
      bool logged;
   };
   using test::kubernetes::FakeKubernetesApi;
   // The server's reason reaches the launcher, quoted as the log quotes it.
   const std::vector<Case> cases = {
      {"the create call fails",
       test::http::Reply::json(
          500, FakeKubernetesApi::status(500, "InternalError", "etcd is gone").write()),
       "Kubernetes API failure: etcd is gone", true},
      {"the namespace does not exist",
       test::http::Reply::json(
          404, FakeKubernetesApi::status(404, "NotFound", "namespaces \"x\" not found").write()),
       "Kubernetes API failure: namespaces \"x\" not found", true},
      {"a quota refuses the job",
       test::http::Reply::json(
          403, FakeKubernetesApi::status(403, "Forbidden",
                                         "exceeded quota: q1, requested: cpu=2\nused: cpu=1")
                  .write()),
       "Kubernetes API failure: exceeded quota: q1, requested: cpu=2\\nused: cpu=1", true},
      {"a refusal without a Status body", test::http::Reply::json(500, "oops"),
       "Kubernetes API failure", true},
      {"the reply is no object", test::http::Reply::json(201, "[]"), "Kubernetes API failure",
       true},
      {"the created object has no metadata", test::http::Reply::json(201, "{}"),
       "Kubernetes did not return proper job object", false},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      ApiFixture fixture;
      ASSERT_FALSE(fixture.start());
      // Set after start(), so that the submission's own POST is the one to get the scripted reply.
      fixture.cluster.overrideNext("POST", "/jobs", c.reply);
      test::ScopedLogCapture log(core::log::LogLevel::ERROR);

      Object response = fixture.submit(runnableJob(R"("stdin":"data")"));
      EXPECT_EQ(plugins::ErrorCode::PluginFailure, errorCode(response));
      // In the quota case the server's text has a real newline, while the expected message has a
      // backslash and an n in its place, which keeps the message on one line.
      EXPECT_EQ(c.message, errorMessage(response));
      // This holds after the 201 replies too: without metadata there is no name that could serve
      // as the job's id.
      EXPECT_EQ(0u, jobCount(fixture));
      // Compares both ways: a missing error line fails the test, and so does one that is not
      // expected.
      EXPECT_EQ(c.logged, !log.lines().empty());
   }
}

// The Job objects of the submission's POSTs, in order.
std::vector<Object> postedJobObjects(ApiFixture& fixture)
{
   // Read from the server's record of requests, so it includes the POSTs that were refused; the
   // cluster's own list would show only the Job that was created.
   std::vector<Object> posted;
   for (const test::http::RecordedRequest& request : fixture.cluster.server().requests())
   {
      Object object;
      // parse returns an error, so its negation means success. A body that is not a JSON object is
      // left out and would show as a missing POST in the caller's count.
      if (request.method == "POST" && request.target.find("/jobs") != std::string::npos &&
          !object.parse(request.body))
         posted.push_back(object);
   }
   return posted;
}

// Some API servers do not draw a taken generated name again: they answer
// 409 AlreadyExists and create nothing, and a second POST gets another
// name. Within the three POSTs a submission makes, the Job goes again; any
// other 409 is the error it always was.
TEST(ApiSubmissionTest, AGeneratedNameThatIsTakenIsPostedAgainWithinThreePosts)
{
   struct Case
   {
      std::string name;
      std::string profile; // the "*" section
      std::string reason;  // of the 409s
      int refusals;        // POSTs answered 409 before the cluster creates the Job
      // POSTs that the submission is to make: one more than refusals where it succeeds in the end,
      // three where the name stays taken, and one where a 409 is final.
      size_t posts;
      bool accepted;
   };
   // The last case sets metadata.name by an override. Posting that Job again would ask for the
   // same name, so there AlreadyExists is final at once.
   const std::vector<Case> cases = {
      {"taken once, then created", "", "AlreadyExists", 1, 2, true},
      {"taken three times", "", "AlreadyExists", 3, 3, false},
      {"a conflict of another reason", "", "Conflict", 1, 1, false},
      {"a Job that gives its name", "job-json-overrides=\"/metadata/name\":\"NAME\"\n",
       "AlreadyExists", 1, 1, false},
   };
   using test::kubernetes::FakeKubernetesApi;
   const std::string message = "jobs.batch \"j-x7k2p\" already exists";
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      ApiFixture fixture;
      const std::string nameFile = fixture.dir.file("name.json");
      // The quotes are part of the content, since an override file holds a JSON value, here a
      // string. The file is written in each case, but only the last profile refers to it.
      std::ofstream(nameFile) << "\"j-x7k2p\"";
      std::string profile = c.profile;
      // The path is known only once the fixture exists, so the table says NAME and the path goes
      // in here. The 4 below is the length of that word; profiles without it stay as they are.
      const std::string::size_type placeholder = profile.find("NAME");
      if (placeholder != std::string::npos)
         profile.replace(placeholder, 4, nameFile);
      fixture.loadProfiles("[*]\n" + profile);
      ASSERT_FALSE(fixture.start());
      // The first c.refusals POSTs get the 409. A later one reaches the cluster, which then
      // creates the Job.
      fixture.cluster.overrideNext(
         "POST", "/jobs",
         test::http::Reply::json(409, FakeKubernetesApi::status(409, c.reason, message).write()),
         c.refusals);
      // WARNING and not ERROR as in the other tests, so that the lines about posting again are
      // captured too.
      test::ScopedLogCapture log(core::log::LogLevel::WARNING);

      Object response = fixture.submit(runnableJob());
      const std::vector<Object> posted = postedJobObjects(fixture);
      ASSERT_EQ(c.posts, posted.size());
      // A set drops duplicates, so an id that was used twice would make it smaller than the number
      // of POSTs.
      std::set<std::string> submissionIds;
      for (Object object : posted)
         submissionIds.insert(submissionIdOf(object));
      EXPECT_EQ(c.posts, submissionIds.size()) << "each POST has a submission id of its own";
      // A Job that is posted again must leave its name to the server. The case that sets a name
      // makes a single POST and is passed over here.
      if (c.posts > 1)
      {
         for (Object object : posted)
            EXPECT_FALSE(object["metadata"].getObject().hasMember("name")) << object.write();
      }
      // A 409 is an answer: no settlement looks for the Job.
      EXPECT_EQ(0u, requestCount(fixture.cluster, "GET", "labelSelector=submission-id"));

      const std::vector<std::string> lines = log.lines();
      // Counts the lines that contain the text, not how often it occurs.
      const auto count = [&lines](const std::string& text) {
         return std::count_if(lines.begin(), lines.end(), [&text](const std::string& line) {
            return line.find(text) != std::string::npos;
         });
      };
      // One line for each repetition, the first POST not being one: 2 POSTs give 1 line and 3 give
      // 2. The cast is there because count_if returns a signed number.
      EXPECT_EQ(static_cast<long>(c.posts - 1), count("because its generated name is taken"));
      if (c.accepted)
      {
         Object job = respondedJob(response);
         ASSERT_FALSE(job.isEmpty()) << response.write();
         EXPECT_EQ("Pending", job["status"].getString());
         std::vector<Object> created = fixture.cluster.list(Resource::Jobs);
         ASSERT_EQ(1u, created.size());
         EXPECT_EQ(created[0]["metadata"].getObject()["name"].getString(), job["id"].getString());
         // The last POST is the one that created the Job, so the cluster's object has to carry
         // that POST's id and not one from a refused try.
         EXPECT_EQ(submissionIdOf(posted.back()), submissionIdOf(created[0]));
         EXPECT_EQ(1u, jobCount(fixture));
         // A 409 that a later POST made good must not be reported as an error.
         EXPECT_EQ(0, count("Invalid status returned from create resource"));
         continue;
      }
      EXPECT_EQ(plugins::ErrorCode::PluginFailure, errorCode(response));
      EXPECT_EQ("Kubernetes API failure: " + message, errorMessage(response));
      // Logged once for the submission as a whole, even when three POSTs were refused.
      EXPECT_EQ(1, count("Invalid status returned from create resource"));
      EXPECT_EQ(0u, jobCount(fixture));
      EXPECT_TRUE(fixture.cluster.list(Resource::Jobs).empty());
   }
}

TEST(ApiSubmissionTest, AJobTheWatcherAddedFirstIsTheOneAnsweredAndFollowed)
{
   ApiFixture fixture;
   ASSERT_FALSE(fixture.start());

   // The cluster has the job and its running pod before the create call
   // returns: the pod watch adds the job from the cluster first.
   Object clusterJob = test::kubernetes::jobObject("job-w");
   // This input differs from the one submitted below, so the stream at the end tells which of the
   // two jobs was followed.
   ASSERT_FALSE(clusterJob.setValueAtPointerPath("/spec/template/metadata/annotations/stdin",
                                                 std::string("from the cluster")));
   // Keeps the object as the cluster stored it; the create reply below repeats it, so both speak
   // of the same Job.
   clusterJob = fixture.cluster.put(Resource::Jobs, clusterJob);
   fixture.cluster.put(Resource::Pods, test::kubernetes::podObject("job-w-1", "job-w", "Running"));
   // The job arrives through the watch while the test runs on, so the test polls and takes a job
   // that is not there yet as a reason to go on waiting.
   ASSERT_TRUE(eventually([&] {
      JobPtr watched = fixture.job("job-w");
      if (!watched)
         return false;
      // Another thread may be changing the status, so it is read under the job's lock.
      JobLock lock = watched->lock();
      return watched->status == Job::kRunning;
   }));
   JobPtr watched = fixture.job("job-w");

   // The create call answers with the Job that the watch has already added, so the submission
   // finds its own id taken in the repository.
   fixture.cluster.overrideNext("POST", "/jobs", test::http::Reply::json(201, clusterJob.write()));
   Object response = fixture.submit(runnableJob(R"("stdin":"from the launcher")"));
   Object job = respondedJob(response);
   EXPECT_EQ("job-w", job["id"].getString()) << response.write();
   // A newly added job would be answered as Pending; Running shows that the answer describes the
   // stored job.
   EXPECT_EQ("Running", job["status"].getString());
   EXPECT_EQ(1u, jobCount(fixture));
   // The watched job must stay in the repository and not be replaced by the submitted one, so the
   // pointer is compared and not just the id.
   EXPECT_EQ(watched, fixture.job("job-w"));

   // It runs already, so no later change would start its follow-up: that
   // happens at once, with the stored job's input.
   ASSERT_TRUE(fixture.cluster.waitForPodStreamClosed(0));
   std::vector<test::kubernetes::PodStreamRecord> streams = fixture.cluster.podStreams();
   // Exactly one stream, so the input was sent once and not by both the watch and the submission.
   ASSERT_EQ(1u, streams.size());
   EXPECT_EQ("job-w-1", streams[0].pod);
   // The zero byte in front is the channel number of standard input. It is built with
   // std::string(1, '\0') because a literal that starts with that byte would be taken for an empty
   // string. The newline at the end is not in the annotation; it is added when the input is sent.
   EXPECT_EQ(std::vector<std::string>{std::string(1, '\0') + "from the cluster\n"},
             streams[0].received);
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
