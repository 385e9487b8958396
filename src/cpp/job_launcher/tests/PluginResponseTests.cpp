/*
 * Pins down the JSON that plugin responses exchange, in both directions. Typed responses are
 * serialized and compared with exact strings, so a change in member order fails as surely as a
 * changed value. In the other direction, JSON goes through PluginResponse::fromJson or straight
 * into a response's constructor, and the tests check validity, logged messages and getters. Two
 * outcomes of the factory are kept apart: a known type with a bad body gives an object whose
 * isValid() is false, while an unknown or absent type gives a null pointer.
 */
#include <job_launcher/plugins/PluginResponse.hpp>
#include <job_launcher/plugins/PluginRequest.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/ParsedJson.hpp>
#include <test_support/LogCapture.hpp>

namespace tavrind {
namespace job_launcher {
namespace plugins {
namespace {

using test::parseArray;
using test::parseObject;

TEST(PluginResponseTest, WrittenResponsesInWireOrder)
{
   // The first argument is the request id and the second the sequence id, whereas the wire form
   // puts seqId first: StreamSequence(11, 1) is written as {"seqId":1,"requestId":11}. The two
   // numbers differ in each pair so that a swap shows.
   std::vector<StreamSequence> sequences = {StreamSequence(11, 1), StreamSequence(12, 7)};
   // The requestId of 99 collides on purpose with the member the response writes itself.
   // JobStatusResponse takes no request id and writes 0 when the status has none; here 99 replaces
   // that 0 in second place, while id, status and name are appended after the sequences.
   core::json::Object status =
      parseObject(R"({"id":"j1","status":"Running","name":"job","requestId":99})");
   core::json::Array empty;

   // Both sides are plain text, since comparing parsed objects could hide a change in member
   // order.
   struct Case
   {
      std::string written;
      std::string expected;
   };
   // The ClusterInfoResponse rows show which members depend on the form used. With container
   // support an empty queue list is left out and allowUnknownImages is written; without it, queues
   // appears as [] and no image member is written. Placement constraints are the last argument but
   // are written right after resourceLimits.
   const std::vector<Case> cases = {
      {HeartbeatResponse().toJson().write(), R"({"messageType":0,"requestId":0,"responseId":0})"},
      {ErrorResponse(7, 0, ErrorCode::RequestNotSupported, "Request not supported")
          .toJson()
          .write(),
       R"({"messageType":-1,"requestId":7,"responseId":0,"errorCode":1,)"
       R"("errorMessage":"Request not supported"})"},
      {BootstrapResponse(3, 4).toJson().write(), R"({"messageType":1,"requestId":3,"responseId":4,)"
                                                 R"("version":{"major":2,"minor":0,"patch":0}})"},
      {JobStateResponse(1, 2, parseObject(R"({"id":"a"})")).toJson().write(),
       R"({"messageType":2,"requestId":1,"responseId":2,"jobs":[{"id":"a"}]})"},
      {JobStateResponse(1, 2, empty).toJson().write(),
       R"({"messageType":2,"requestId":1,"responseId":2,"jobs":[]})"},
      // A copied member already in the body keeps its place.
      {JobStatusResponse(5, sequences, status).toJson().write(),
       R"({"messageType":3,"requestId":99,"responseId":5,"sequences":[{"seqId":1,)"
       R"("requestId":11},{"seqId":7,"requestId":12}],"id":"j1","status":"Running",)"
       R"("name":"job"})"},
      {JobStatusResponse(5, {}, parseObject(R"({"id":"j","status":"Pending","name":"n"})"))
          .toJson()
          .write(),
       R"({"messageType":3,"requestId":0,"responseId":5,"sequences":[],"id":"j",)"
       R"("status":"Pending","name":"n"})"},
      {JobControlResponse(2, 3, "Job command completed successfully", true).toJson().write(),
       R"({"messageType":4,"requestId":2,"responseId":3,)"
       R"("statusMessage":"Job command completed successfully","operationComplete":true})"},
      {JobOutputResponse(2, 3, parseObject(R"({"seqId":9})"), true).toJson().write(),
       R"({"messageType":5,"requestId":2,"responseId":3,"complete":true,"seqId":9})"},
      {JobResourceUtilizationResponse(8, false, {StreamSequence(1, 2)},
                                      parseObject(R"({"cpuPercent":1.5,"virtualMemory":10})"))
          .toJson()
          .write(),
       R"({"messageType":6,"requestId":0,"responseId":8,"sequences":[{"seqId":2,"requestId":1}],)"
       R"("complete":false,"cpuPercent":1.5,"virtualMemory":10})"},
      {JobNetworkResponse(2, 3, "h", {}).toJson().write(),
       R"({"messageType":7,"requestId":2,"responseId":3,"host":"h","ipAddresses":[]})"},
      {JobNetworkResponse(2, 3, "h", {"10.0.0.1", "::1"}).toJson().write(),
       R"({"messageType":7,"requestId":2,"responseId":3,"host":"h",)"
       R"("ipAddresses":["10.0.0.1","::1"]})"},
      {ClusterInfoResponse(1, 2, true, empty, parseArray("[1]"), parseArray("[2]"), empty, "",
                           false, parseArray("[3]"))
          .toJson()
          .write(),
       R"({"messageType":8,"requestId":1,"responseId":2,"supportsContainers":true,"config":[1],)"
       R"("resourceLimits":[2],"placementConstraints":[3],"allowUnknownImages":false})"},
      {ClusterInfoResponse(1, 2, true, parseArray(R"(["q"])"), empty, empty, parseArray(R"(["i"])"),
                           "i", true, empty)
          .toJson()
          .write(),
       R"({"messageType":8,"requestId":1,"responseId":2,"supportsContainers":true,)"
       R"("queues":["q"],"config":[],"resourceLimits":[],"placementConstraints":[],)"
       R"("images":["i"],"defaultImage":"i","allowUnknownImages":true})"},
      {ClusterInfoResponse(1, 2, false, empty, empty, empty, empty).toJson().write(),
       R"({"messageType":8,"requestId":1,"responseId":2,"supportsContainers":false,"queues":[],)"
       R"("config":[],"resourceLimits":[],"placementConstraints":[]})"},
   };
   // EXPECT_EQ lets the loop go on, so one run reports every row that differs.
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, c.written);
}

TEST(PluginResponseTest, ReadingResponsesBack)
{
   struct Case
   {
      std::string json;
      // Expected result of isValid() on the parsed response; the pointer itself must be non-null
      // for each row, even the invalid ones.
      bool valid;
      // Text that must occur in the log. An empty text means the log is not checked, not that it
      // must be empty.
      std::string logText;
   };
   // Rows without requestId can still be valid, but a missing responseId makes an error response
   // invalid, while the heartbeat needs neither. A job object without an id is logged and leaves
   // the response valid; a job entry that is no object at all makes it invalid.
   const std::vector<Case> cases = {
      {R"({"messageType":-1,"responseId":1,"errorCode":1,"errorMessage":"x"})", true, ""},
      {R"({"messageType":-1,"requestId":1,"errorCode":1,"errorMessage":"x"})", false,
       "Member responseId does not exist"},
      {R"({"messageType":-1,"responseId":1})", false, "Member errorCode does not exist"},
      {R"({"messageType":0})", true, ""},
      {R"({"messageType":1,"responseId":1,"version":{"major":2,"minor":0}})", false,
       "Member patch does not exist"},
      {R"({"messageType":2,"responseId":1,"jobs":[{"id":"a"},{"name":"b"},{"id":"c"}]})", true,
       "Member id does not exist"},
      {R"({"messageType":2,"responseId":1,"jobs":[1]})", false,
       "Received invalid job object array"},
      {R"({"messageType":3,"responseId":1,"id":"j","name":"n","status":"s"})", false,
       "Member sequences does not exist"},
      {R"({"messageType":3,"responseId":1,"sequences":[5],"id":"j","name":"n","status":"s"})",
       false, "Received invalid stream sequence object"},
      {R"({"messageType":3,"responseId":1,"sequences":[{"seqId":1,"requestId":2}],"id":"j",)"
       R"("name":"n","status":"s"})",
       true, ""},
      {R"({"messageType":4,"responseId":1,"statusMessage":"m","operationComplete":true})", true,
       ""},
      {R"({"messageType":5,"responseId":1,"seqId":1,"complete":false})", true, ""},
      {R"({"messageType":5,"responseId":1,"seqId":"x","complete":false,"output":3})", false,
       "Member output has type <Integer>"},
      {R"({"messageType":6,"responseId":1,"sequences":[],"complete":true})", true, ""},
      {R"({"messageType":7,"responseId":1,"host":"h","ipAddresses":["a",1]})", false,
       "Parameter type mismatch"},
      {R"({"messageType":8,"responseId":1})", true, ""},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.json);
      // A fresh capture for each row, opened before parsing, keeps a message logged for an earlier
      // row from satisfying this one.
      test::ScopedLogCapture capture;
      boost::shared_ptr<PluginResponse> response = PluginResponse::fromJson(parseObject(c.json));
      // Must be fatal, because the next line dereferences the pointer.
      ASSERT_TRUE(response);
      EXPECT_EQ(c.valid, response->isValid());
      if (!c.logText.empty())
      {
         EXPECT_TRUE(capture.contains(c.logText));
      }
   }

   // Reading stops at the first job without an id and keeps what came before it. Of a, the
   // nameless-id entry and c, only a remains; skipping just the bad entry would give two
   // summaries.
   JobStateResponse jobs(parseObject(
      R"({"messageType":2,"responseId":1,"jobs":[{"id":"a"},{"name":"b"},{"id":"c"}]})"));
   ASSERT_EQ(1u, jobs.getJobSummaries().size());
   EXPECT_EQ("a", jobs.getJobSummaries()[0].getId());

   // The output members are optional: their absence reads as empty text.
   JobOutputResponse output(
      parseObject(R"({"messageType":5,"responseId":1,"seqId":1,"complete":false})"));
   EXPECT_EQ("", output.getOutput());
   EXPECT_EQ("", output.getOutputType());

   // The sequence's two members are matched by name, so seqId 4 and requestId 2 must land in their
   // own fields although the wire order is the reverse of the constructor's.
   JobStatusResponse status(parseObject(R"({"messageType":3,"responseId":1,"requestId":0,)"
                                        R"("sequences":[{"seqId":4,"requestId":2}],"id":"j",)"
                                        R"("name":"n","status":"s"})"));
   ASSERT_EQ(1u, status.getSequences().size());
   EXPECT_EQ(2u, status.getSequences()[0].requestId);
   EXPECT_EQ(4u, status.getSequences()[0].seqId);
}

// A received request keeps the parsed document alive after the parsed handle
// is gone; the response's job list is its body's own member.
TEST(PluginResponseTest, JobStateResponseOfAReceivedJobListsWhatItWrites)
{
   // Declared outside the block so that it outlives the parsed object, which is destroyed at the
   // closing brace.
   boost::shared_ptr<PluginRequest> request;
   {
      core::json::Object received =
         parseObject(R"({"messageType":2,"requestId":4,"job":{"id":"a","n":[1,2]}})");
      request = PluginRequest::fromJson(received);
   }
   // The null test comes first, and both must hold before the cast below, which does no check at
   // run time; message type 2 is what makes SubmitJobRequest the right target.
   ASSERT_TRUE(request && request->isValid());
   const core::json::Object& job =
      boost::static_pointer_cast<SubmitJobRequest>(request)->getJobObject();

   // Passing a single object makes the response wrap it in a one-element array.
   JobStateResponse one(4, 1, job);
   EXPECT_EQ(R"({"messageType":2,"requestId":4,"responseId":1,"jobs":[{"id":"a","n":[1,2]}]})",
             one.toJson().write());
   EXPECT_EQ(R"([{"id":"a","n":[1,2]}])", one.getJobs().write());

   // Passing an array uses it as the job list itself; wrapping it again would give [[{...}]].
   JobStateResponse list(4, 2, one.getJobs());
   EXPECT_EQ(one.getJobs().write(), list.getJobs().write());
   EXPECT_EQ(R"({"messageType":2,"requestId":4,"responseId":2,"jobs":[{"id":"a","n":[1,2]}]})",
             list.toJson().write());
   // Building both responses must leave the request intact: its job is still there, nested array
   // included.
   EXPECT_EQ(R"({"messageType":2,"requestId":4,"job":{"id":"a","n":[1,2]}})",
             request->toJson().write());
}

// Without a usable messageType there is no class to build, so the result is null rather than an
// invalid response. One capture serves both calls because their messages differ.
TEST(PluginResponseTest, FactoryRefusesUnknownTypes)
{
   test::ScopedLogCapture capture;
   EXPECT_FALSE(PluginResponse::fromJson(parseObject(R"({"messageType":9,"responseId":1})")));
   EXPECT_TRUE(capture.contains("Invalid message type received: 9"));
   EXPECT_FALSE(PluginResponse::fromJson(parseObject(R"({"responseId":1})")));
   EXPECT_TRUE(capture.contains("Member messageType does not exist"));
}

} // anonymous namespace
} // namespace plugins
} // namespace job_launcher
} // namespace tavrind
