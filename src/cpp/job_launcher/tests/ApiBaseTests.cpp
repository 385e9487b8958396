/*
 * Checks the answers to requests that are not streams, along with the helpers that validate
 * resource limits and look up users. JSON text goes in through the fixture, and the response's
 * type, error code and message are compared, mostly from tables of cases. The rows of a table
 * share one api, so what earlier rows left behind is cleared where it would disturb the counts.
 */
#include <job_launcher/impls/ApiBase.hpp>

#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <shared_core/system/User.hpp>

#include <gtest/gtest.h>

#include <test_support/LogCapture.hpp>

#include "TestApi.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace {

using core::json::Object;

// The text of a request of a type that names a job, with further members.
std::string jobRequest(int type, uint64_t id, const std::string& user, const std::string& jobId,
                       const std::string& more = "")
{
   // The further members are placed just before the closing brace and have to bring their own
   // leading comma. With more as ,"operation":3 the text ends in "jobId":"x","operation":3}.
   // Nothing is escaped.
   return R"({"messageType":)" + std::to_string(type) + R"(,"requestId":)" + std::to_string(id) +
          R"(,"username":")" + user + R"(","encodedJobId":"e","jobId":")" + jobId + "\"" + more +
          "}";
}

std::string errorMessage(Object response)
{
   return response["errorMessage"].getString();
}

class ApiBaseTest : public ApiTestFixture
{
protected:
   template<typename Request>
   Object answerOnce(const std::string& json)
   {
      std::vector<Object> responses = answer<Request>(json);
      // EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value.
      // Without a response an empty object is returned, so there is no access past the end of the
      // vector.
      EXPECT_EQ(1u, responses.size()) << json;
      return responses.empty() ? Object() : responses[0];
   }
};

TEST_F(ApiBaseTest, InitRegistersOneHandlerPerRequestType)
{
   std::vector<int> kinds;
   for (const RequestHandler& handler : communicator_->handlers())
      kinds.push_back(handler.which());
   // which gives the handler's position in the variant. Sorting makes the order of registration
   // irrelevant, while a missing or doubled handler still changes the list.
   std::sort(kinds.begin(), kinds.end());
   EXPECT_EQ(std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8}), kinds);
}

TEST_F(ApiBaseTest, BootstrapChecksTheMajorVersionAndNumbersResponses)
{
   // Minor 7 and patch 3 do not stand in the way, since the major version is what decides.
   Object accepted = answerOnce<plugins::BootstrapRequest>(
      R"({"messageType":1,"requestId":11,"version":{"major":2,"minor":7,"patch":3}})");
   EXPECT_EQ(plugins::BootstrapResponse::kType, accepted["messageType"].getInt());
   EXPECT_EQ(11, accepted["requestId"].getInt());
   EXPECT_EQ(0, accepted["responseId"].getInt());

   // One version lies above the supported major and one below, so both a newer and an older
   // launcher are refused.
   for (const std::string version : {"3.0.0", "1.9.9"})
   {
      // The parts are cut at fixed positions 0, 2 and 4, so this works for single digits: "1.9.9"
      // gives 1, 9 and 9. A part with two digits would need real splitting.
      std::string json = R"({"messageType":1,"requestId":12,"version":{"major":)" +
                         version.substr(0, 1) + R"(,"minor":)" + version.substr(2, 1) +
                         R"(,"patch":)" + version.substr(4, 1) + "}}";
      Object refused = answerOnce<plugins::BootstrapRequest>(json);
      EXPECT_EQ(plugins::ErrorCode::UnsupportedVersion, errorCode(refused));
      EXPECT_EQ("The plugin supports API version 2.X.XXXX. The launcher's API version is " +
                   version,
                errorMessage(refused));
   }
}

TEST_F(ApiBaseTest, SubmitSettlesTheUser)
{
   struct Case
   {
      std::string requestUser;
      std::string jobUser;       // the "user" member, none when empty
      std::string submittedUser; // empty: refused with the message
      std::string refusal;
   };
   // A user named in the request wins over the one in the job. The wildcard hands the choice to
   // the job, which must then name a real user. An empty request user is refused even when the job
   // names one.
   const std::vector<Case> cases = {
      {"alice", "bob", "alice", ""},
      {"*", "carol", "carol", ""},
      {"*", "", "", "Username must not be empty"},
      {"*", "*", "", "Username invalid - wildcard not supported"},
      {"", "dave", "", "Username must not be empty"},
   };
   for (const Case& c : cases)
   {
      // submitted collects over the rows, so it is emptied for the size check to count this row
      // alone.
      api_->submitted.clear();
      const std::string job = R"({"name":"j","command":"ls")" +
                              (c.jobUser.empty() ? "" : R"(,"user":")" + c.jobUser + "\"") + "}";
      std::vector<Object> responses =
         answer<plugins::SubmitJobRequest>(R"({"messageType":2,"requestId":5,"username":")" +
                                           c.requestUser + R"(","job":)" + job + "}");
      ASSERT_EQ(1u, responses.size());
      if (c.refusal.empty())
      {
         ASSERT_EQ(1u, api_->submitted.size());
         EXPECT_EQ(c.submittedUser, api_->submitted[0]->user);
         continue;
      }
      // A refused job must not have reached the submission, whatever the response says.
      EXPECT_TRUE(api_->submitted.empty());
      EXPECT_EQ(plugins::ErrorCode::InvalidRequest, errorCode(responses[0]));
      EXPECT_EQ(c.refusal, errorMessage(responses[0]));
   }

   Object invalid = answerOnce<plugins::SubmitJobRequest>(
      R"({"messageType":2,"requestId":5,"username":"alice","job":{"command":"ls"}})");
   EXPECT_EQ(plugins::ErrorCode::InvalidRequest, errorCode(invalid));
   // The reason is the JSON layer's own when the job does not even read.
   EXPECT_EQ("Invalid job object: Member name does not exist in the specified JSON object.",
             errorMessage(invalid));
   // The job now has its name but nothing to run, so it reads well and fails in the later check,
   // which has its own reason.
   Object noRun = answerOnce<plugins::SubmitJobRequest>(
      R"({"messageType":2,"requestId":5,"username":"alice","job":{"name":"n"}})");
   EXPECT_EQ("Invalid job object: Must specify one of command, exe, or container.image",
             errorMessage(noRun));
}

TEST_F(ApiBaseTest, ResourceLimitValues)
{
   // The refusal above a maximum is this text without its final period, followed by the limit.
   // That is why the rows cut off the last character before appending.
   const std::string positive =
      "Specified N resource limit invalid. Must be a positive non-zero number.";
   struct Case
   {
      std::string value;
      // With zero allowed, text that is no number, such as "abc", passes too unless whole is set.
      // Without it both "0" and "abc" are refused.
      bool allowZero;
      // 0 means no upper limit, as "8" passes with it. A real limit is inclusive: "1e3" passes
      // with 1000, while "8" fails with 4.
      double maxValue;
      // Asks for a whole number: "2.0" passes and "1.5" fails. It also makes "abc" fail where zero
      // is allowed, though an empty value still passes.
      bool whole;
      std::string refusal; // empty: accepted
   };
   const std::vector<Case> cases = {
      {"0", true, 0, false, ""},
      {"0", false, 0, false, positive},
      {"-1", true, 0, false, positive},
      {"8", false, 4, false,
       positive.substr(0, positive.size() - 1) + " which is less than or equal to 4.000000"},
      {"8", false, 0, false, ""},
      {"abc", false, 0, false, positive},
      {"abc", true, 0, false, ""},
      {"1e3", false, 1000, false, ""},
      {"inf", false, 0, false, positive},
      {"-INF", true, 0, false, positive},
      {"nan", true, 0, false, positive},
      {"abc", true, 8, true, positive},
      {"1.5", true, 8, true, positive},
      {"2.0", true, 8, true, ""},
      {"", true, 8, true, ""},
      {"9", true, 8, true,
       positive.substr(0, positive.size() - 1) + " which is less than or equal to 8.000000"},
   };
   for (const Case& c : cases)
   {
      communicator_->take();
      bool accepted =
         api_->validateResourceLimits(4, c.value, "N", c.allowZero, c.maxValue, c.whole);
      std::vector<Object> responses = communicator_->take();
      // The return value and the response have to agree: true comes with no response, false with
      // exactly one, so a caller need not send an error of its own.
      EXPECT_EQ(c.refusal.empty(), accepted) << c.value;
      if (c.refusal.empty())
      {
         EXPECT_TRUE(responses.empty()) << c.value;
         continue;
      }
      ASSERT_EQ(1u, responses.size()) << c.value;
      EXPECT_EQ(plugins::ErrorCode::InvalidRequest, errorCode(responses[0]));
      EXPECT_EQ(c.refusal, errorMessage(responses[0])) << c.value;
   }
}

TEST_F(ApiBaseTest, JobStateFiltersAndFields)
{
   const boost::posix_time::ptime t0(boost::gregorian::date(2022, 6, 1),
                                     boost::posix_time::hours(8));
   JobPtr a = api_->addJob("a", "alice", "Running");
   a->submissionTime = t0;
   a->tags = {"x", "y"};
   JobPtr b = api_->addJob("b", "alice", "Finished");
   // Jobs "a" and "b" are an hour apart, so a bound at or just beside 08:00 separates them.
   b->submissionTime = t0 + boost::posix_time::hours(1);
   api_->addJob("c", "alice", "Running"); // no submission time
   api_->addJob("d", "bob", "Running");

   struct Case
   {
      std::string more;
      std::string user;
      std::vector<std::string> ids;
   };
   // Both time bounds are inclusive: a start of 08:00:00 keeps "a" and one microsecond more drops
   // it. A job without a submission time passes a start bound but not an end bound. Status names
   // match regardless of case, and an empty status list filters nothing.
   const std::vector<Case> cases = {
      {"", "alice", {"a", "b", "c"}},
      {"", "*", {"a", "b", "c", "d"}},
      {R"(,"statuses":["running"])", "alice", {"a", "c"}},
      {R"(,"statuses":[])", "alice", {"a", "b", "c"}},
      {R"(,"statuses":["Killed"])", "alice", {}},
      {R"(,"startTime":"2022-06-01T08:00:00Z")", "alice", {"a", "b", "c"}},
      {R"(,"startTime":"2022-06-01T08:00:00.000001Z")", "alice", {"b", "c"}},
      {R"(,"endTime":"2022-06-01T08:00:00Z")", "alice", {"a"}},
      {R"(,"endTime":"2022-06-01T07:59:59.999999Z")", "alice", {}},
      {R"(,"tags":["y"])", "alice", {"a"}},
   };
   for (const Case& c : cases)
   {
      Object response = answerOnce<plugins::JobStateRequest>(jobRequest(3, 9, c.user, "*", c.more));
      std::vector<std::string> ids;
      for (core::json::Value job : response["jobs"].getArray())
         ids.push_back(job.getObject()["id"].getString());
      // Comparing the vectors checks the order of the jobs as well as the selection.
      EXPECT_EQ(c.ids, ids) << c.more;
   }

   Object fields = answerOnce<plugins::JobStateRequest>(
      jobRequest(3, 9, "alice", "b", R"(,"fields":["status"])"));
   // The id is returned although just the status was asked for, so a caller can still tell which
   // job an entry describes.
   EXPECT_EQ(R"([{"id":"b","status":"Finished"}])", fields["jobs"].write());

   // Job "d" belongs to bob and is reported to alice just like "zz", which does not exist.
   EXPECT_EQ(plugins::ErrorCode::JobNotFound,
             errorCode(answerOnce<plugins::JobStateRequest>(jobRequest(3, 9, "alice", "d"))));
   EXPECT_EQ("Job not found",
             errorMessage(answerOnce<plugins::JobStateRequest>(jobRequest(3, 9, "alice", "zz"))));
   // Both times are unreadable, and the start time is the one reported, so it is checked first.
   EXPECT_EQ("Invalid start time",
             errorMessage(answerOnce<plugins::JobStateRequest>(jobRequest(
                3, 9, "alice", "*", R"(,"startTime":"yesterday","endTime":"tomorrow")"))));
   EXPECT_EQ(
      "Invalid end time",
      errorMessage(answerOnce<plugins::JobStateRequest>(jobRequest(
         3, 9, "alice", "*", R"(,"startTime":"2022-06-01T08:00:00Z","endTime":"tomorrow")"))));
}

TEST_F(ApiBaseTest, ControlChecksTheStatusTheOperationNeeds)
{
   struct Case
   {
      int operation;
      std::string status;
      std::string refusal; // empty: reaches controlJob
   };
   // Killing is allowed for a suspended job as well as for a running one, while stopping needs a
   // running one. Cancelling is the operation for a job that is still pending.
   const std::vector<Case> cases = {
      {0, "Running", ""},
      {0, "Pending", "Job must be running to suspend it"},
      {1, "Suspended", ""},
      {1, "Running", "Job must be suspended to resume it"},
      {2, "Running", ""},
      {2, "Suspended", "Job must be running to stop it"},
      {3, "Suspended", ""},
      {3, "Running", ""},
      {3, "Pending", "Job must be running to kill it"},
      {4, "Pending", ""},
      {4, "Running", "Job must be pending to cancel it"},
   };
   for (const Case& c : cases)
   {
      // The id carries the status, so "job-Running" is still there for the unsupported operations
      // below.
      api_->addJob("job-" + c.status, "alice", c.status);
      Object response = answerOnce<plugins::JobControlRequest>(jobRequest(
         5, 3, "alice", "job-" + c.status, R"(,"operation":)" + std::to_string(c.operation)));
      if (c.refusal.empty())
      {
         EXPECT_EQ(plugins::JobControlResponse::kType, response["messageType"].getInt())
            << c.operation;
         continue;
      }
      EXPECT_EQ(plugins::ErrorCode::InvalidJobState, errorCode(response));
      EXPECT_EQ(c.refusal, errorMessage(response));
   }

   // The values lie on both sides of the known range 0 to 4, so a check of the upper bound alone
   // would not be enough.
   for (int operation : {7, -1})
   {
      Object refused = answerOnce<plugins::JobControlRequest>(
         jobRequest(5, 3, "alice", "job-Running", R"(,"operation":)" + std::to_string(operation)));
      EXPECT_EQ(plugins::ErrorCode::InvalidRequest, errorCode(refused));
      EXPECT_EQ("Operation not supported", errorMessage(refused));
   }
   // Both the job and the operation are wrong here. The answer names the job, so the lookup comes
   // before the check of the operation.
   EXPECT_EQ("Job not found", errorMessage(answerOnce<plugins::JobControlRequest>(
                                 jobRequest(5, 3, "alice", "none", R"(,"operation":7)"))));
}

TEST_F(ApiBaseTest, DefaultOperationsLogAndLeaveTheRequestUnanswered)
{
   test::ScopedLogCapture capture(core::log::LogLevel::ERROR);
   api_->addJob("j", "alice", "Running");
   EXPECT_TRUE(answer<plugins::JobNetworkRequest>(jobRequest(8, 2, "alice", "j")).empty());
   EXPECT_TRUE(capture.contains("getJobNetwork not implemented"));
   // The job is looked up before the operation is called, so a missing job is answered even though
   // the default operation itself sends nothing.
   EXPECT_EQ(plugins::ErrorCode::JobNotFound, errorCode(answerOnce<plugins::JobNetworkRequest>(
                                                 jobRequest(8, 2, "alice", "missing"))));
   EXPECT_TRUE(answer<plugins::ClusterInfoRequest>(R"({"messageType":9,"requestId":1})").empty());
   EXPECT_TRUE(capture.contains("getClusterInfo not implemented"));
}

TEST_F(ApiBaseTest, UnknownUserIsReportedWithCodeZero)
{
   test::ScopedLogCapture capture(core::log::LogLevel::ERROR);
   core::system::User user;
   communicator_->take();
   // A false result means that the error response has already been sent under the given request
   // id, so a caller just has to return.
   EXPECT_FALSE(api_->getUser(6, "no-such-user-x9", &user));
   std::vector<Object> responses = communicator_->take();
   ASSERT_EQ(1u, responses.size());
   EXPECT_EQ(plugins::ErrorCode::PluginFailure, errorCode(responses[0]));
   EXPECT_EQ("Could not get user information for no-such-user-x9", errorMessage(responses[0]));
   EXPECT_FALSE(capture.lines().empty());
}

} // namespace
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
