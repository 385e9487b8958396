/*
 * Checks how requests to a plugin are read from JSON, validated and written back. The factory
 * picks a class by messageType and returns null when that is missing or unknown, while a known
 * type with bad members still gives an object, whose isValid is false. Many tests capture the log
 * as well, because the number of error lines is part of the expected behaviour. The written form
 * is compared as exact text, which fixes the order of members and which of them are left out.
 */
#include <job_launcher/plugins/PluginRequest.hpp>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/ParsedJson.hpp>
#include <test_support/LogCapture.hpp>

namespace tavrind {
namespace job_launcher {
namespace plugins {
namespace {

using test::parseObject;

// Counts entries at ERROR level alone, so warnings or debug lines do not affect the expected
// numbers.
int errorLines(const test::ScopedLogCapture& capture)
{
   int count = 0;
   for (const test::RecordingLogDestination::Entry& entry : capture.destination().entries())
      if (entry.level == core::log::LogLevel::ERROR)
         ++count;
   return count;
}

struct ReadCase
{
   std::string json;
   bool valid;
   // Covers both the reading and the one isValid call that follows it.
   int errorLines;
};

TEST(PluginRequestTest, ValidityOfReceivedRequests)
{
   // A missing required member costs one error line. A wrong type in username, requestUsername,
   // fields or startTime makes the request invalid without any line, while a bad outputType does
   // log one. Null counts as absent for username. An operation of 9 passes, so validity does not
   // depend on its being a known operation.
   const std::vector<ReadCase> cases = {
      {R"({"messageType": 0, "requestId": 5})", true, 0},
      {R"({"messageType": 9})", false, 1},
      {R"({"messageType": 9, "requestId": 1, "username": null})", true, 0},
      {R"({"messageType": 9, "requestId": 1, "username": 7})", false, 0},
      {R"({"messageType": 9, "requestId": 1, "requestUsername": []})", false, 0},
      {R"({"messageType": 1, "requestId": 1, "version": {"major": 2, "minor": 0}})", false, 1},
      {R"({"messageType": 1, "requestId": 1, "version": 2})", false, 1},
      {R"({"messageType": 2, "requestId": 1, "job": {"name": "x"}})", true, 0},
      {R"({"messageType": 2, "requestId": 1})", false, 1},
      {R"({"messageType": 4, "requestId": 1, "encodedJobId": "e", "jobId": "j"})", false, 1},
      {R"({"messageType": 6, "requestId": 1, "encodedJobId": "e", "jobId": "j"})", false, 1},
      {R"({"messageType": 7, "requestId": 1, "encodedJobId": "e", "jobId": "j"})", false, 1},
      {R"({"messageType": 8, "requestId": 1, "encodedJobId": "e", "jobId": "j"})", true, 0},
      {R"({"messageType": 8, "requestId": 1, "jobId": "j"})", false, 1},
      {R"({"messageType": 5, "requestId": 1, "encodedJobId": "e", "jobId": "j",
           "operation": 9})",
       true, 0},
      {R"({"messageType": 6, "requestId": 1, "encodedJobId": "e", "jobId": "j",
           "cancel": false, "outputType": "x"})",
       false, 1},
      {R"({"messageType": 3, "requestId": 1, "encodedJobId": "e", "jobId": "j",
           "fields": "a"})",
       false, 0},
      {R"({"messageType": 3, "requestId": 1, "encodedJobId": "e", "jobId": "j",
           "startTime": 5})",
       false, 0},
      // Both parts bad: one read error for each.
      {R"({"messageType": 4, "encodedJobId": "e", "cancel": true})", false, 2},
   };

   for (const ReadCase& c : cases)
   {
      SCOPED_TRACE(c.json);
      // Must exist before the request is read, because errors found while reading are logged then.
      test::ScopedLogCapture capture;
      boost::shared_ptr<PluginRequest> request = PluginRequest::fromJson(parseObject(c.json));
      // Even the invalid cases give an object, so a caller has to ask isValid and not just test
      // the pointer.
      ASSERT_TRUE(request);
      EXPECT_EQ(c.valid, request->isValid());
      EXPECT_EQ(c.errorLines, errorLines(capture));
   }
}

TEST(PluginRequestTest, FactoryRefusesMissingOrUnknownTypes)
{
   struct Case
   {
      std::string json;
      std::string logText;
   };
   // Types 0 to 9 are known, so -1 and 10 lie just outside the range. A type given as the string
   // "3" is refused, not converted.
   const std::vector<Case> cases = {
      {R"({"messageType": 10, "requestId": 1})", "Invalid message type received: 10"},
      {R"({"messageType": -1, "requestId": 1})", "Invalid message type received: -1"},
      {R"({"requestId": 1})", "Member messageType does not exist"},
      {R"({"messageType": "3", "requestId": 1})", "Member messageType has type <String>"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.json);
      test::ScopedLogCapture capture;
      EXPECT_FALSE(PluginRequest::fromJson(parseObject(c.json)));
      EXPECT_TRUE(capture.contains(c.logText));
   }
}

TEST(PluginRequestTest, RequestsReadTheirMembers)
{
   boost::shared_ptr<PluginRequest> request = PluginRequest::fromJson(parseObject(
      R"({"messageType": 1, "requestId": 12, "username": "u", "requestUsername": "r",
          "version": {"major": 3, "minor": 4, "patch": 5}, "extra": true})"));
   ASSERT_TRUE(request && request->isValid());
   EXPECT_EQ(1, request->messageType());
   EXPECT_EQ(12u, request->getRequestId());
   EXPECT_EQ("u", request->getUsername());
   EXPECT_EQ("r", request->getRequestUsername());
   // The cast checks nothing at run time. It relies on the factory having made a BootstrapRequest
   // for messageType 1.
   boost::shared_ptr<BootstrapRequest> bootstrap =
      boost::static_pointer_cast<BootstrapRequest>(request);
   EXPECT_EQ(3, bootstrap->getMajorVersion());
   EXPECT_EQ(4, bootstrap->getMinorVersion());
   EXPECT_EQ(5, bootstrap->getPatchVersion());
   core::json::Object body = request->toJson();
   // The request keeps members it does not know and writes them out again.
   EXPECT_TRUE(body["extra"].getBool());

   JobOutputRequest output(parseObject(
      R"({"messageType": 6, "requestId": 1, "encodedJobId": "e", "jobId": "j", "cancel": true,
          "outputType": null})"));
   EXPECT_TRUE(output.isValid());
   // A null outputType reads as BOTH, the same as asking for both streams.
   EXPECT_EQ(JobOutputType::BOTH, output.getOutputType());
   EXPECT_TRUE(output.isCancelRequest());
   EXPECT_EQ("e", output.getEncodedJobId());
   EXPECT_EQ("j", output.getJobId());

   JobOutputRequest stdoutOnly(parseObject(
      R"({"messageType": 6, "requestId": 1, "encodedJobId": "e", "jobId": "j", "cancel": false,
          "outputType": 7})"));
   EXPECT_TRUE(stdoutOnly.isValid());
   // An unknown number is carried through unchanged and the request stays valid, so code that
   // switches on the output type can meet values without a name.
   EXPECT_EQ(7, static_cast<int>(stdoutOnly.getOutputType()));

   JobControlRequest control(parseObject(
      R"({"messageType": 5, "requestId": 1, "encodedJobId": "e", "jobId": "j", "operation": 3})"));
   EXPECT_EQ(JobControlOperation::KILL, control.getOperation());

   SubmitJobRequest submit(
      parseObject(R"({"messageType": 2, "requestId": 1, "job": {"name": "x"}})"));
   core::json::Object job = submit.getJobObject();
   EXPECT_EQ("x", job["name"].getString());
}

TEST(PluginRequestTest, JobStateOptionalMembers)
{
   // Empty arrays, an empty string and null all read as not set, just like endTime, which is
   // absent. Callers therefore need no separate test for an empty filter.
   JobStateRequest empty(parseObject(
      R"({"messageType": 3, "requestId": 1, "encodedJobId": "e", "jobId": "*", "fields": [],
          "tags": null, "startTime": "", "statuses": []})"));
   EXPECT_TRUE(empty.isValid());
   EXPECT_FALSE(empty.getFieldSet());
   EXPECT_FALSE(empty.getTags());
   EXPECT_FALSE(empty.getStartTime());
   EXPECT_FALSE(empty.getEndTime());
   EXPECT_FALSE(empty.getStatuses());

   JobStateRequest full(parseObject(
      R"({"messageType": 3, "requestId": 1, "encodedJobId": "e", "jobId": "j",
          "fields": ["b", "a", "b"], "tags": ["t", 1, "u"], "startTime": "s", "endTime": "n",
          "statuses": ["Running", "Running"]})"));
   EXPECT_TRUE(full.isValid());
   // Fields become a set, so b, a, b gives a and b, sorted and without the duplicate. Statuses
   // below stay a list and keep theirs.
   EXPECT_EQ((std::set<std::string>{"a", "b"}), *full.getFieldSet());
   // Reading the tags stops at the first element that is not a string: "t" is kept, 1 ends it and
   // "u" is dropped. The request is valid all the same.
   EXPECT_EQ(std::vector<std::string>{"t"}, *full.getTags());
   EXPECT_EQ("s", *full.getStartTime());
   EXPECT_EQ("n", *full.getEndTime());
   EXPECT_EQ((std::vector<std::string>{"Running", "Running"}), *full.getStatuses());

   // A wrong type stops the reading: the members after it stay unread.
   JobStateRequest stopped(parseObject(
      R"({"messageType": 3, "requestId": 1, "encodedJobId": "e", "jobId": "j", "fields": "a",
          "tags": ["t"]})"));
   EXPECT_FALSE(stopped.isValid());
   EXPECT_FALSE(stopped.getTags());
}

TEST(PluginRequestTest, TypeMismatchIsLoggedOnceAtTheFirstCheck)
{
   // Built before the capture starts, so the line found below must come from isValid and not from
   // the constructor.
   JobStatusRequest request(parseObject(
      R"({"messageType": 5, "requestId": 1, "encodedJobId": "e", "jobId": "j", "cancel": false})"));
   test::ScopedLogCapture capture;
   EXPECT_FALSE(request.isValid());
   // The second call gives the same answer without logging again, which is why one line is
   // expected.
   EXPECT_FALSE(request.isValid());
   EXPECT_EQ(1, errorLines(capture));
   EXPECT_TRUE(capture.contains("Attempted to construct message of type 4 from message type: 5"));
}

TEST(PluginRequestTest, WrittenRequestsInWireOrder)
{
   struct Case
   {
      std::string written;
      std::string expected;
   };
   // Empty user names and unset optionals are left out, and requestUsername comes before username.
   // The job output constructor taking true writes a cancel request without outputType, while the
   // one taking an output type writes cancel as false followed by the type's number. The set given
   // as z, a is written in sorted order. Requests made without arguments have requestId 0.
   const std::vector<Case> cases = {
      {HeartbeatRequest().toJson().write(), R"({"messageType":0,"requestId":0})"},
      {BootstrapRequest().toJson().write(),
       R"({"messageType":1,"requestId":0,"version":{"major":2,"minor":0,"patch":0}})"},
      {ClusterInfoRequest(4, "", "").toJson().write(), R"({"messageType":9,"requestId":4})"},
      {ClusterInfoRequest(4, "r", "u").toJson().write(),
       R"({"messageType":9,"requestId":4,"requestUsername":"r","username":"u"})"},
      {JobOutputRequest(1, "", "u", "e", "j", true).toJson().write(),
       R"({"messageType":6,"requestId":1,"username":"u","encodedJobId":"e","jobId":"j",)"
       R"("cancel":true})"},
      {JobOutputRequest(1, "", "", "e", "j", JobOutputType::STDERR).toJson().write(),
       R"({"messageType":6,"requestId":1,"encodedJobId":"e","jobId":"j","cancel":false,)"
       R"("outputType":1})"},
      {JobControlRequest(2, "", "", "e", "j", JobControlOperation::STOP).toJson().write(),
       R"({"messageType":5,"requestId":2,"encodedJobId":"e","jobId":"j","operation":2})"},
      {JobStateRequest(3, "", "", "e", "j", std::set<std::string>{"z", "a"},
                       std::vector<std::string>(), boost::none, std::string("t"), boost::none)
          .toJson()
          .write(),
       R"({"messageType":3,"requestId":3,"encodedJobId":"e","jobId":"j","fields":["a","z"],)"
       R"("tags":[],"endTime":"t"})"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, c.written);

   // An engaged but empty tag list is written, and read back as none.
   JobStateRequest written(3, "", "", "e", "j", boost::none, std::vector<std::string>(),
                           boost::none, boost::none, boost::none);
   // Reads the written object directly, without going through text.
   JobStateRequest read(written.toJson());
   EXPECT_TRUE(read.isValid());
   EXPECT_FALSE(read.getTags());
}

} // anonymous namespace
} // namespace plugins
} // namespace job_launcher
} // namespace tavrind
