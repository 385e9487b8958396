/*
 * A submission is answered as what happened in the cluster: every outcome
 * of the Job's creation (a reset, a cut body, an unreadable body, a server
 * error, the answer limit, a refusal) crossed with what the look-up by the
 * submission's label then finds (the Job, nothing, the Job only on a later
 * look, two Jobs, another submission's Job, a failing look-up, a failing
 * clean-up). Each case gets exactly one answer, which names the
 * submission's own Job or is an error, and afterwards no Job of the
 * submission runs unless the answer named it.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/LogCapture.hpp>
#include <test_support/http/Reply.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "ApiFixture.hpp"
#include "objects/KubernetesConstants.hpp"
#include "objects/KubernetesObjectReaders.hpp"
#include "watch/RefusedSubmissions.hpp"
#include <test_support/FakeCommunicator.hpp>
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using core::json::Object;
using std::chrono::milliseconds;
using test::ApiFixture;
using test::eventually;
using test::http::Ending;
using HttpReply = test::http::Reply;
using test::kubernetes::FakeKubernetesApi;
using test::kubernetes::Resource;

const char* const kLookUp = "labelSelector=submission-id";

// How the POST goes: what the server answers once it has stored the Job
// (or, for a refusal, instead of storing it).
struct CreateOutcome
{
   const char* name;
   std::function<HttpReply(const Object& created)> answer;
   // A refusal stores nothing and is answered at once, without a look-up.
   bool refusal;
   bool neverAnswered;
   std::string message; // of the error answer
};

std::string serverStatus(int code, const std::string& reason, const std::string& message)
{
   return FakeKubernetesApi::status(code, reason, message).write();
}

const std::string kTimeoutMessage =
   "request did not complete within requested timeout - context deadline exceeded";

std::vector<CreateOutcome> createOutcomes()
{
   auto reset = [](const Object&) { return HttpReply().end(Ending::Reset); };
   auto cutChunked = [](const Object& created) {
      const std::string body = created.write();
      return HttpReply::chunked(201, {{"Content-Type", "application/json"}})
         .chunk(body.substr(0, body.size() / 2))
         .end(Ending::Close);
   };
   auto cutLength = [](const Object& created) {
      const std::string body = created.write();
      return HttpReply::raw(
                test::http::head(201, {{"Content-Type", "application/json"},
                                       {"Content-Length", std::to_string(body.size())}}) +
                body.substr(0, body.size() / 2))
         .end(Ending::Close);
   };
   auto status = [](int code, const std::string& reason, const std::string& message) {
      return
         [=](const Object&) { return HttpReply::json(code, serverStatus(code, reason, message)); };
   };
   return {
      {"reset after the write", reset, false, false, "Kubernetes API failure"},
      {"201 cut in a chunked body", cutChunked, false, false, "Kubernetes API failure"},
      {"201 cut in a Content-Length body", cutLength, false, false, "Kubernetes API failure"},
      {"201 with an unreadable body",
       [](const Object&) { return HttpReply::json(201, "{\"kind\":\"Job\",\"metadata\":"); }, false,
       false, "Kubernetes API failure"},
      {"500", status(500, "InternalError", "etcdserver: leader changed"), false, false,
       "Kubernetes API failure: etcdserver: leader changed"},
      {"503", status(503, "ServiceUnavailable", "the server is currently unable to handle it"),
       false, false, "Kubernetes API failure: the server is currently unable to handle it"},
      {"504 Timeout", status(504, "Timeout", kTimeoutMessage), false, false,
       "Kubernetes API failure: " + kTimeoutMessage},
      {"the answer limit", [](const Object&) { return HttpReply::raw("").end(Ending::KeepOpen); },
       false, true, "Kubernetes API failure"},
      {"403 refusal", status(403, "Forbidden", "exceeded quota: q1"), true, false,
       "Kubernetes API failure: exceeded quota: q1"},
      {"422 refusal", status(422, "Invalid", "spec.template: Required value"), true, false,
       "Kubernetes API failure: spec.template: Required value"},
      {"429", status(429, "TooManyRequests", "too many requests"), true, false,
       "Kubernetes API failure: too many requests"},
   };
}

// What the look-ups by the label find.
struct Finding
{
   const char* name;
   int copies; // Jobs the POST stores
   std::function<void(ApiFixture&)> arrange;
   bool answered;     // with a job-state response, else an error
   bool cleanUpFails; // the Job stays until the watcher sees it
};

// A JobList page holding the objects.
std::string jobList(const std::vector<Object>& jobs)
{
   core::json::Array items;
   for (const Object& job : jobs)
      items.push_back(job);
   Object metadata;
   metadata["resourceVersion"] = "1";
   Object list;
   list["kind"] = "JobList";
   list["apiVersion"] = "batch/v1";
   list["metadata"] = metadata;
   list["items"] = items;
   return list.write();
}

// The plugin's Job of another submission, stored in the cluster.
Object foreignJob(ApiFixture& fixture)
{
   Object job = fixture.putClusterJob("job-of-another-submission");
   Object metadata = job["metadata"].getObject();
   Object labels;
   labels[kSubmissionIdLabel] = "another-submission";
   metadata["labels"] = labels;
   job["metadata"] = metadata;
   return fixture.cluster.put(Resource::Jobs, job);
}

std::vector<Finding> findings()
{
   return {
      {"the Job", 1, [](ApiFixture&) {}, true, false},
      {"nothing", 0, [](ApiFixture&) {}, false, false},
      {"the Job only on a later look", 1,
       [](ApiFixture& fixture) {
          fixture.cluster.overrideNext("GET", kLookUp, HttpReply::json(200, jobList({})));
       },
       true, false},
      {"two Jobs", 2, [](ApiFixture&) {}, true, false},
      {"a Job with another label value", 0,
       [](ApiFixture& fixture) {
          // A front that drops the selector answers every look with it.
          fixture.cluster.overrideFor("GET", kLookUp,
                                      HttpReply::json(200, jobList({foreignJob(fixture)})),
                                      std::chrono::seconds(20));
       },
       false, false},
      {"the look-up failing", 1,
       [](ApiFixture& fixture) {
          fixture.cluster.failFor("GET", kLookUp, 500, std::chrono::seconds(20));
       },
       false, false},
      {"the look-up and the delete failing", 1,
       [](ApiFixture& fixture) {
          fixture.cluster.failFor("GET", kLookUp, 500, std::chrono::seconds(20));
          fixture.cluster.failFor("DELETE", kLookUp, 500, std::chrono::seconds(20));
       },
       false, true},
   };
}

// The submission id of the POSTed Job.
std::string postedSubmissionId(ApiFixture& fixture)
{
   for (const test::http::RecordedRequest& request : fixture.cluster.server().requests())
   {
      Object posted;
      if (request.method == "POST" && !posted.parse(request.body))
         return submissionIdOf(posted);
   }
   return std::string();
}

std::vector<std::string> jobsOfSubmission(ApiFixture& fixture, const std::string& submissionId)
{
   std::vector<std::string> names;
   for (Object job : fixture.cluster.list(Resource::Jobs))
   {
      if (submissionIdOf(job) == submissionId)
         names.push_back(job["metadata"].getObject()["name"].getString());
   }
   return names;
}

std::vector<Object> answersTo(ApiFixture& fixture, uint64_t requestId)
{
   std::vector<Object> answers;
   for (Object response : fixture.communicator->responses())
   {
      if (response.hasMember("requestId") && response["requestId"].getUInt64() == requestId)
         answers.push_back(response);
   }
   return answers;
}

// Starts the Api, with the creation's answer limit short for the case of a
// server that never answers the POST (only there: an answer that comes
// late on a loaded machine must not become that case).
void startForOutcome(ApiFixture& fixture, const CreateOutcome& outcome)
{
   fixture.create();
   KubernetesApi::TimeLimits limits = fixture.api->kubernetesApi()->getTimeLimits();
   if (outcome.neverAnswered)
      limits.creationAnswer = milliseconds(500);
   fixture.api->kubernetesApi()->setTimeLimits(limits);
   core::Error error = fixture.api->init();
   ASSERT_FALSE(error) << error.asString();
   error = fixture.communicator->start();
   ASSERT_FALSE(error) << error.asString();
}

// The Jobs the cluster stored, as (creation time, name, submission id), in
// the order it stored them; a copy deleted later is still in it.
class CreatedJobs
{
public:
   explicit CreatedJobs(FakeKubernetesApi& cluster)
   {
      std::shared_ptr<State> state = state_;
      cluster.setChangeObserver(
         [state](Resource resource, const std::string& type, const Object& object) {
            if (resource != Resource::Jobs || type != "ADDED")
               return;
            Object job = object;
            Object metadata = job["metadata"].getObject();
            std::lock_guard<std::mutex> lock(state->mutex);
            state->jobs.emplace_back(metadata["creationTimestamp"].getString(),
                                     metadata["name"].getString(), submissionIdOf(job));
         });
   }

   // The oldest by creation time, then name, of the submission's.
   std::string oldestOf(const std::string& submissionId) const
   {
      std::vector<std::pair<std::string, std::string>> keys;
      std::lock_guard<std::mutex> lock(state_->mutex);
      for (const auto& job : state_->jobs)
      {
         if (std::get<2>(job) == submissionId)
            keys.emplace_back(std::get<0>(job), std::get<1>(job));
      }
      std::sort(keys.begin(), keys.end());
      return keys.empty() ? std::string() : keys.front().second;
   }

   std::vector<std::string> namesOf(const std::string& submissionId) const
   {
      std::vector<std::string> names;
      std::lock_guard<std::mutex> lock(state_->mutex);
      for (const auto& job : state_->jobs)
      {
         if (std::get<2>(job) == submissionId)
            names.push_back(std::get<1>(job));
      }
      return names;
   }

private:
   struct State
   {
      std::mutex mutex;
      std::vector<std::tuple<std::string, std::string, std::string>> jobs;
   };
   std::shared_ptr<State> state_ = std::make_shared<State>();
};

size_t deletionsOf(ApiFixture& fixture, const std::string& name)
{
   return test::requestCount(fixture.cluster, "DELETE", "/jobs/" + name);
}

void checkCase(const CreateOutcome& outcome, const Finding& finding)
{
   ApiFixture fixture;
   startForOutcome(fixture, outcome);
   if (::testing::Test::HasFatalFailure())
      return;
   test::ScopedLogCapture log(core::log::LogLevel::WARNING);
   finding.arrange(fixture);
   FakeKubernetesApi::CreationScript script;
   script.copies = outcome.refusal ? 0 : finding.copies;
   script.answer = outcome.answer;
   fixture.cluster.scriptCreations(Resource::Jobs, script);
   CreatedJobs created(fixture.cluster);

   const Object answer = fixture.submit(test::runnableJob());
   const std::string submissionId = postedSubmissionId(fixture);
   ASSERT_FALSE(submissionId.empty());
   const bool looked = test::requestCount(fixture.cluster, "GET", kLookUp) > 0;
   EXPECT_EQ(!outcome.refusal, looked);

   if (!outcome.refusal && finding.answered)
   {
      Object job = test::respondedJob(answer);
      ASSERT_FALSE(job.isEmpty()) << answer.write();
      const std::string id = job["id"].getString();
      // The answer is the submission's own Job, and the oldest of them.
      const std::vector<std::string> all = created.namesOf(submissionId);
      EXPECT_EQ(static_cast<size_t>(finding.copies), all.size());
      EXPECT_EQ(created.oldestOf(submissionId), id);
      // Only that one is left running, and only it is the launcher's.
      EXPECT_TRUE(eventually(
         [&] { return jobsOfSubmission(fixture, submissionId) == std::vector<std::string>{id}; }));
      for (const std::string& other : all)
      {
         if (other == id)
            continue;
         EXPECT_TRUE(log.contains(other)) << "the WARNING names the deleted copy " << other;
         EXPECT_TRUE(eventually([&] { return deletionsOf(fixture, other) == 1; }));
      }
      EXPECT_EQ(1u, fixture.api->repository()->getJobs("*").size());
      EXPECT_EQ(0u, deletionsOf(fixture, id));
   }
   else
   {
      EXPECT_EQ(plugins::ErrorCode::PluginFailure, test::errorCode(answer)) << answer.write();
      EXPECT_EQ(outcome.message, test::errorMessage(answer));
      EXPECT_EQ(0u, fixture.api->repository()->getJobs("*").size());
      if (finding.cleanUpFails && !outcome.refusal)
      {
         // The Job runs on, remembered: once the watcher sees it, it goes.
         const std::vector<std::string> left = jobsOfSubmission(fixture, submissionId);
         ASSERT_EQ(1u, left.size());
         EXPECT_TRUE(fixture.api->refusedSubmissions()->isRefused(submissionId));
         fixture.putPod(left[0] + "-p1", left[0], "Running");
         EXPECT_TRUE(eventually([&] { return jobsOfSubmission(fixture, submissionId).empty(); }));
         EXPECT_EQ(1u, deletionsOf(fixture, left[0]));
         EXPECT_EQ(0u, fixture.api->repository()->getJobs("*").size());
      }
      else
      {
         EXPECT_TRUE(eventually([&] { return jobsOfSubmission(fixture, submissionId).empty(); }));
      }
      if (!outcome.refusal && std::string(finding.name).find("another label") != std::string::npos)
      {
         EXPECT_FALSE(fixture.cluster.get(Resource::Jobs, "job-of-another-submission").isEmpty());
         EXPECT_TRUE(log.contains("job-of-another-submission"));
      }
   }
   // Exactly one answer, also once everything the settlement started is done.
   fixture.communicator->drain();
   EXPECT_EQ(1u, answersTo(fixture, 1).size());
}

TEST(ApiCreationOutcomeTest, EveryOutcomeIsAnsweredOnceAsWhatHappenedInTheCluster)
{
   for (const CreateOutcome& outcome : createOutcomes())
   {
      for (const Finding& finding : findings())
      {
         // A refusal makes no look-up: what one would find does not matter.
         if (outcome.refusal && finding.copies != 0)
            continue;
         SCOPED_TRACE(std::string(outcome.name) + ", then " + finding.name);
         checkCase(outcome, finding);
      }
   }
}

TEST(ApiCreationOutcomeTest, ARefusedSubmissionsJobSeenLaterByAListIsDeletedOnce)
{
   ApiFixture fixture;
   ASSERT_FALSE(fixture.start());
   // The creation lands after the window: every look finds nothing.
   FakeKubernetesApi::CreationScript script;
   script.copies = 0;
   script.answer = [](const Object&) { return HttpReply().end(Ending::Reset); };
   fixture.cluster.scriptCreations(Resource::Jobs, script);
   const Object answer = fixture.submit(test::runnableJob());
   EXPECT_EQ(plugins::ErrorCode::PluginFailure, test::errorCode(answer)) << answer.write();
   const std::string submissionId = postedSubmissionId(fixture);
   ASSERT_TRUE(fixture.api->refusedSubmissions()->isRefused(submissionId));

   // The late Job and its pod appear while no pod watch runs, and the
   // history is gone: the watch starts again from a list.
   fixture.cluster.failFor("GET", "watch=true", 503, std::chrono::seconds(1));
   fixture.cluster.endWatches(Resource::Pods, test::kubernetes::StreamEnd::Reset);
   Object late = fixture.putClusterJob("late-job");
   Object metadata = late["metadata"].getObject();
   Object labels;
   labels[kSubmissionIdLabel] = submissionId;
   metadata["labels"] = labels;
   late["metadata"] = metadata;
   fixture.cluster.put(Resource::Jobs, late);
   fixture.putPod("late-job-p1", "late-job", "Running");
   fixture.cluster.compactHistory();

   EXPECT_TRUE(eventually([&] { return jobsOfSubmission(fixture, submissionId).empty(); }));
   // Another update of the pod deletes nothing more.
   fixture.putPod("late-job-p1", "late-job", "Running");
   fixture.communicator->drain();
   EXPECT_EQ(1u, deletionsOf(fixture, "late-job"));
   EXPECT_EQ(0u, fixture.api->repository()->getJobs("*").size());
   EXPECT_EQ(1u, answersTo(fixture, 1).size());
}

// A failed settlement: how the look-ups fail, how the clean-up by the
// label fares, and where the plugin comes upon the submission's Job.
enum class Sighting
{
   BeforeTheAnswer, // the watcher takes it in while the POST hangs
   AfterTheAnswer,  // its pod appears once the launcher has the error
   AfterARestart    // the next run's rebuild lists it
};

struct FailedSettlement
{
   const char* lookUps;
   std::function<HttpReply()> lookUpReply;
   int cleanUpStatus; // 0: the clean-up works
   Sighting sighting;
};

std::string settlementName(const ::testing::TestParamInfo<FailedSettlement>& info)
{
   const char* sightings[] = {"SeenBefore", "SeenAfter", "SeenAfterRestart"};
   return std::string(info.param.lookUps) + "CleanUp" +
          (info.param.cleanUpStatus == 0 ? std::string("Works")
                                         : std::to_string(info.param.cleanUpStatus)) +
          sightings[static_cast<int>(info.param.sighting)];
}

std::vector<FailedSettlement> failedSettlements()
{
   const std::vector<std::pair<const char*, std::function<HttpReply()>>> lookUps = {
      {"Timeout504",
       [] { return HttpReply::json(504, serverStatus(504, "Timeout", kTimeoutMessage)); }},
      {"Reset", [] { return HttpReply().end(Ending::Reset); }},
      {"AnswerLimit", [] { return HttpReply::raw("").end(Ending::KeepOpen); }},
   };
   std::vector<FailedSettlement> cases;
   for (const auto& lookUp : lookUps)
      for (int cleanUp : {0, 403, 500})
         for (Sighting sighting :
              {Sighting::BeforeTheAnswer, Sighting::AfterTheAnswer, Sighting::AfterARestart})
            cases.push_back(FailedSettlement{lookUp.first, lookUp.second, cleanUp, sighting});
   return cases;
}

class FailedSettlementTest : public ::testing::TestWithParam<FailedSettlement>
{};

// The answer limit of the look-ups that are never answered; the other
// calls get the same, which a slow answer survives by being tried again.
constexpr milliseconds kShortAnswerLimit(300);

void startForSettlement(ApiFixture& fixture, bool shortAnswers)
{
   fixture.create();
   if (shortAnswers)
   {
      KubernetesApi::TimeLimits limits = fixture.api->kubernetesApi()->getTimeLimits();
      limits.answer = kShortAnswerLimit;
      fixture.api->kubernetesApi()->setTimeLimits(limits);
   }
   core::Error error = fixture.api->init();
   ASSERT_FALSE(error) << error.asString();
   error = fixture.communicator->start();
   ASSERT_FALSE(error) << error.asString();
}

// Submits the runnable job with a creation that stores `copies` Jobs of the
// submission and is then held without an answer, or reset at once; the
// submission's id once all of them are stored, or empty.
std::string submitWithScriptedCreation(ApiFixture& fixture, const CreatedJobs& created, int copies,
                                       bool held)
{
   FakeKubernetesApi::CreationScript script;
   script.copies = copies;
   script.answer = [held](const Object&) {
      return held ? HttpReply::raw("").end(Ending::KeepOpen) : HttpReply().end(Ending::Reset);
   };
   fixture.cluster.scriptCreations(Resource::Jobs, script);

   fixture.communicator->take();
   fixture.send<plugins::SubmitJobRequest>(R"({"messageType":2,"requestId":1,"username":")" +
                                           fixture.userName + R"(","job":)" + test::runnableJob() +
                                           "}");
   std::string submissionId;
   const bool stored = eventually([&] {
      submissionId = postedSubmissionId(fixture);
      return created.namesOf(submissionId).size() == static_cast<size_t>(copies);
   });
   EXPECT_TRUE(stored) << "the submission's Jobs were not all stored";
   return stored ? submissionId : std::string();
}

// Lets a held creation go once the watcher has its Job: the Job's pod runs,
// the plugin holds the job (with that status, when one is given), and then
// the POST's connection is reset.
::testing::AssertionResult resetOnceTheWatcherHas(ApiFixture& fixture, const std::string& name,
                                                  const std::string& status = std::string())
{
   fixture.putPod(name + "-p1", name, "Running");
   if (!eventually([&] { return static_cast<bool>(fixture.job(name)); }))
      return ::testing::AssertionFailure() << "the watcher did not take " << name << " in";
   if (!status.empty() && !fixture.waitForStatus(name, status))
      return ::testing::AssertionFailure() << name << " did not become " << status;
   fixture.cluster.server().dropConnections();
   return ::testing::AssertionSuccess();
}

TEST_P(FailedSettlementTest, TheSubmissionGetsOneErrorAndLeavesNoJobBehind)
{
   const FailedSettlement& param = GetParam();
   const bool neverAnswered = std::string(param.lookUps) == "AnswerLimit";
   ApiFixture fixture;
   startForSettlement(fixture, neverAnswered);
   if (HasFatalFailure())
      return;

   fixture.cluster.overrideFor("GET", kLookUp, param.lookUpReply(), std::chrono::seconds(30));
   if (param.cleanUpStatus != 0)
      fixture.cluster.failFor("DELETE", kLookUp, param.cleanUpStatus, std::chrono::seconds(30));
   // Held, the POST waits until the watcher has the Job; then the
   // connection is reset.
   const bool before = param.sighting == Sighting::BeforeTheAnswer;
   CreatedJobs created(fixture.cluster);
   const std::string submissionId = submitWithScriptedCreation(fixture, created, 1, before);
   ASSERT_FALSE(submissionId.empty());
   const std::string name = created.namesOf(submissionId).front();
   if (before)
   {
      ASSERT_TRUE(resetOnceTheWatcherHas(fixture, name));
   }

   std::vector<Object> responses = fixture.waitForResponses(1);
   ASSERT_FALSE(responses.empty());
   EXPECT_EQ(plugins::ErrorCode::PluginFailure, test::errorCode(responses[0]))
      << responses[0].write();
   // Once the launcher has the error, no job of the submission is listed.
   EXPECT_TRUE(fixture.api->repository()->getJobs("*").empty());

   if (param.sighting == Sighting::AfterTheAnswer)
      fixture.putPod(name + "-p1", name, "Running");
   if (param.sighting == Sighting::AfterARestart)
   {
      fixture.communicator->stop();
      fixture.communicator->wait();
      fixture.api.reset();
      fixture.communicator = boost::make_shared<test::FakeCommunicator>();
      startForSettlement(fixture, neverAnswered);
      if (HasFatalFailure())
         return;
   }

   EXPECT_TRUE(eventually([&] { return jobsOfSubmission(fixture, submissionId).empty(); }));
   EXPECT_TRUE(fixture.api->repository()->getJobs("*").empty());
   fixture.communicator->drain();
   EXPECT_TRUE(fixture.api->repository()->getJobs("*").empty());
   if (param.sighting != Sighting::AfterARestart)
   {
      EXPECT_EQ(1u, answersTo(fixture, 1).size());
   }
}

INSTANTIATE_TEST_SUITE_P(LookUpsCleanUpAndSighting, FailedSettlementTest,
                         ::testing::ValuesIn(failedSettlements()), settlementName);

// Submits the runnable job with a creation whose answer is lost while its
// look-ups and its clean-up by the label fail for the time given: the
// submission is answered as failed, and its one Job stays in the cluster,
// refused. Gives that Job's name, or "" after a test failure.
std::string submitRefusedLeavingItsJob(ApiFixture& fixture, std::chrono::seconds outage)
{
   fixture.cluster.failFor("GET", kLookUp, 500, outage);
   fixture.cluster.failFor("DELETE", kLookUp, 403, outage);
   FakeKubernetesApi::CreationScript script;
   script.answer = [](const Object&) { return HttpReply().end(Ending::Reset); };
   fixture.cluster.scriptCreations(Resource::Jobs, script);
   CreatedJobs created(fixture.cluster);
   const Object answer = fixture.submit(test::runnableJob());
   EXPECT_EQ(plugins::ErrorCode::PluginFailure, test::errorCode(answer)) << answer.write();
   const std::vector<std::string> names = created.namesOf(postedSubmissionId(fixture));
   EXPECT_EQ(1u, names.size());
   return names.size() == 1 ? names.front() : std::string();
}

TEST(ApiCreationOutcomeTest, ARefusedJobWhoseDeletionFailsIsDeletedOnALaterTry)
{
   ApiFixture fixture;
   ASSERT_FALSE(fixture.start());
   test::ScopedLogCapture log(core::log::LogLevel::ERROR);
   const std::string name = submitRefusedLeavingItsJob(fixture, std::chrono::seconds(30));
   ASSERT_FALSE(name.empty());
   const std::string submissionId = postedSubmissionId(fixture);

   // The first deletions by name fail; the watcher's sighting starts them,
   // the timer tries again.
   fixture.cluster.failNext("DELETE", "/jobs/" + name, 500, 3);
   fixture.putPod(name + "-p1", name, "Running");
   EXPECT_TRUE(eventually([&] { return jobsOfSubmission(fixture, submissionId).empty(); }));
   EXPECT_EQ(4u, deletionsOf(fixture, name));
   const std::vector<std::string> lines = log.lines();
   EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                return line.find("of a refused submission could not be deleted") !=
                       std::string::npos;
             }));
   EXPECT_TRUE(fixture.api->repository()->getJobs("*").empty());
}

// The statuses that the status responses so far gave the job, in order,
// with the messages.
std::vector<std::pair<std::string, std::string>> streamedStatuses(ApiFixture& fixture,
                                                                  const std::string& id)
{
   std::vector<std::pair<std::string, std::string>> statuses;
   for (Object response : fixture.communicator->responses())
   {
      if (response["messageType"].getInt() != plugins::JobStatusResponse::kType ||
          response["id"].getString() != id)
         continue;
      statuses.emplace_back(response["status"].getString(),
                            response["statusMessage"].isString()
                               ? response["statusMessage"].getString()
                               : std::string());
   }
   return statuses;
}

// Where a refused job that the watcher took in, and a status stream for
// every job named, comes from.
enum class RefusedKind
{
   FailedSubmission, // every look-up fails: the launcher is told it failed
   SecondCopy        // the look-up finds two Jobs: the younger is a copy
};

class RefusedJobStreamTest : public ::testing::TestWithParam<RefusedKind>
{};

TEST_P(RefusedJobStreamTest, TheAllJobsStreamEndsARefusedJobItNamedAsFailedOnce)
{
   const bool copy = GetParam() == RefusedKind::SecondCopy;
   ApiFixture fixture;
   startForSettlement(fixture, false);
   if (HasFatalFailure())
      return;
   fixture.send<plugins::JobStatusRequest>(fixture.jobRequest(4, 7, "*", R"("cancel":false)"));
   if (!copy)
      fixture.cluster.overrideFor(
         "GET", kLookUp, HttpReply::json(504, serverStatus(504, "Timeout", kTimeoutMessage)),
         std::chrono::seconds(30));
   // Held until the watcher has the job; then the connection is reset.
   CreatedJobs created(fixture.cluster);
   const std::string submissionId =
      submitWithScriptedCreation(fixture, created, copy ? 2 : 1, true);
   ASSERT_FALSE(submissionId.empty());
   std::string refused;
   for (const std::string& name : created.namesOf(submissionId))
      if (!copy || name != created.oldestOf(submissionId))
         refused = name;
   ASSERT_TRUE(resetOnceTheWatcherHas(fixture, refused, Job::kRunning));

   std::vector<Object> responses;
   ASSERT_TRUE(eventually([&] {
      responses = answersTo(fixture, 1);
      return !responses.empty();
   }));
   EXPECT_EQ(copy ? test::kNoErrorCode : plugins::ErrorCode::PluginFailure,
             test::errorCode(responses[0]))
      << responses[0].write();
   EXPECT_TRUE(eventually(
      [&] { return jobsOfSubmission(fixture, submissionId).size() == (copy ? 1u : 0u); }));
   // A later update of its pod changes nothing: the job is gone.
   fixture.putPod(refused + "-p1", refused, "Succeeded");
   fixture.communicator->drain();

   const std::vector<std::pair<std::string, std::string>> statuses =
      streamedStatuses(fixture, refused);
   ASSERT_GE(statuses.size(), 2u);
   EXPECT_EQ(Job::kRunning, statuses[statuses.size() - 2].first);
   EXPECT_EQ(Job::kFailed, statuses.back().first);
   EXPECT_EQ(1, std::count_if(statuses.begin(), statuses.end(),
                              [](const auto& status) { return status.first == Job::kFailed; }));
   EXPECT_NE(std::string::npos, statuses.back().second.find("The submission of this job failed"));
   EXPECT_NE(std::string::npos, statuses.back().second.find("job is deleted"));
   EXPECT_FALSE(fixture.job(refused));
   EXPECT_EQ(1u, answersTo(fixture, 1).size());
}

INSTANTIATE_TEST_SUITE_P(FailedSubmissionAndCopy, RefusedJobStreamTest,
                         ::testing::Values(RefusedKind::FailedSubmission, RefusedKind::SecondCopy));

// The plugin's Job of an accepted submission, stored under the name.
Object acceptedJob(ApiFixture& fixture, const std::string& name)
{
   Object job = fixture.putClusterJob(name);
   Object metadata = job["metadata"].getObject();
   Object labels;
   labels[kSubmissionIdLabel] = "an-accepted-submission";
   metadata["labels"] = labels;
   job["metadata"] = metadata;
   return fixture.cluster.put(Resource::Jobs, job);
}

TEST(ApiCreationOutcomeTest, AJobGivenADeletedCopysNameIsTheLaunchersAcrossARestart)
{
   ApiFixture fixture;
   ASSERT_FALSE(fixture.start());
   FakeKubernetesApi::CreationScript script;
   script.copies = 2;
   script.answer = [](const Object&) { return HttpReply().end(Ending::Reset); };
   fixture.cluster.scriptCreations(Resource::Jobs, script);
   CreatedJobs created(fixture.cluster);
   const Object answer = fixture.submit(test::runnableJob());
   ASSERT_FALSE(test::respondedJob(answer).isEmpty()) << answer.write();
   const std::string submissionId = postedSubmissionId(fixture);
   const std::string kept = created.oldestOf(submissionId);
   std::string copy;
   for (const std::string& name : created.namesOf(submissionId))
      if (name != kept)
         copy = name;
   ASSERT_FALSE(copy.empty());
   ASSERT_TRUE(eventually([&] { return fixture.cluster.get(Resource::Jobs, copy).isEmpty(); }));
   EXPECT_EQ(1u, deletionsOf(fixture, copy));

   // The name is handed out again, to a Job the launcher was told of.
   const Object later = acceptedJob(fixture, copy);
   fixture.putPod(copy + "-p1", copy, "Running");
   EXPECT_TRUE(eventually([&] { return static_cast<bool>(fixture.job(copy)); }));

   fixture.communicator->stop();
   fixture.communicator->wait();
   fixture.api.reset();
   fixture.communicator = boost::make_shared<test::FakeCommunicator>();
   ASSERT_FALSE(fixture.start());
   EXPECT_TRUE(fixture.job(copy)) << "the rebuild takes it in";
   EXPECT_TRUE(fixture.job(kept));
   fixture.putPod(copy + "-p1", copy, "Succeeded");
   EXPECT_TRUE(fixture.waitForStatus(copy, Job::kFinished));
   fixture.communicator->drain();
   EXPECT_EQ(1u, deletionsOf(fixture, copy));
   EXPECT_EQ(uidOf(later), uidOf(fixture.cluster.get(Resource::Jobs, copy)));
}

TEST(ApiCreationOutcomeTest, AnUpdateNamingARefusedJobWhoseDeletionFailedWaitsForTheBackOff)
{
   ApiFixture fixture;
   fixture.create();
   // No retry comes within the test: every deletion after the first (and
   // its sending again) would be one that an update started.
   fixture.api->setDeletionRetries({std::chrono::hours(1), std::chrono::hours(1)});
   ASSERT_FALSE(fixture.api->init());
   ASSERT_FALSE(fixture.communicator->start());
   test::ScopedLogCapture log(core::log::LogLevel::ERROR);
   const std::string name = submitRefusedLeavingItsJob(fixture, std::chrono::seconds(60));
   ASSERT_FALSE(name.empty());

   fixture.cluster.failFor("DELETE", "/jobs/" + name, 500, std::chrono::seconds(60));
   fixture.putPod(name + "-p1", name, "Running");
   ASSERT_TRUE(
      eventually([&] { return log.contains("of a refused submission could not be deleted"); }));
   for (const char* phase : {"Pending", "Running", "Pending", "Running", "Succeeded"})
      fixture.putPod(name + "-p1", name, phase);
   // The pod watch hands on its objects in order: once a later job is
   // known, every update before it has been seen.
   fixture.putClusterJob("later-job");
   fixture.putPod("later-job-p1", "later-job", "Running");
   EXPECT_TRUE(eventually([&] { return static_cast<bool>(fixture.job("later-job")); }));
   fixture.communicator->drain();
   // The one deletion, sent again at once as a 500 leaves open whether it
   // was carried out.
   EXPECT_EQ(2u, deletionsOf(fixture, name));
   EXPECT_FALSE(fixture.job(name));
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
