/*
 * The Kubernetes client's time limits: every call against a server that
 * stalls or drips its answer fails once, within the limit of its kind; a
 * watch past its idle limit ends as one that the server closed, one without
 * its answer head as one that got no answer; a followed pod log may stay
 * quiet; exec and attach wait for the server's first message only so long. Short limits stand in for the real ones.
 */
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/Latch.hpp>
#include <test_support/http/Reply.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "CallOutcome.hpp"
#include "client/KubernetesReplies.hpp"
#include "FakeClusterFixture.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using HttpReply = test::http::Reply;
using test::kubernetes::PodStreamScript;
using test::kubernetes::Resource;
using Clock = std::chrono::steady_clock;

KubernetesApi::TimeLimits shortLimits()
{
   KubernetesApi::TimeLimits limits;
   limits.connect = seconds(5);
   limits.answer = milliseconds(300);
   limits.creationAnswer = milliseconds(300);
   limits.jobDeletionAnswer = milliseconds(300);
   limits.streamHead = milliseconds(300);
   limits.watchIdleMargin = milliseconds(100);
   limits.untimedWatch = milliseconds(300);
   limits.firstPodMessage = milliseconds(300);
   return limits;
}

// Holds the request's connection without a byte of answer, far longer than
// any test runs.
HttpReply stalled()
{
   return HttpReply::raw("").write("", std::chrono::minutes(10));
}

// A whole answer written a byte every 50 ms: 2 s and more for the body.
HttpReply dripped()
{
   const std::string body = R"({"kind":"Job","metadata":{"name":"job-1"}})";
   HttpReply reply = HttpReply::raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n");
   for (char c : body)
      reply.write(std::string(1, c), milliseconds(50));
   return reply;
}

// A log handler that counts every piece as a result and takes it.
KubernetesApi::OnLogOutputHandler takingEveryPiece(test::CallOutcome& outcome)
{
   std::function<void(const std::string&)> count = outcome.onResult<const std::string&>();
   return [count](const std::string& text) {
      count(text);
      return true;
   };
}

class KubernetesApiTimeLimitsTest : public ::testing::Test
{
protected:
   KubernetesApiTimeLimitsTest()
   {
      fixture_.api->setTimeLimits(shortLimits());
      fixture_.runOnThreads(2);
   }

   test::FakeClusterFixture fixture_;
};

TEST_F(KubernetesApiTimeLimitsTest, OrdinaryCallsThatStallOrDripFailOnceWithinTheAnswerLimit)
{
   struct Call
   {
      const char* name;
      const char* method;
      const char* target;
      std::function<void(KubernetesApi&, test::CallOutcome&)> start;
   };
   const std::vector<Call> calls = {
      {"read a job", "GET", "/jobs/job-1",
       [](KubernetesApi& api, test::CallOutcome& outcome) {
          api.getJob("job-1", outcome.onResult<const core::json::Object&>(), outcome.onError());
       }},
      {"pod metrics", "GET", "/metrics.k8s.io/",
       [](KubernetesApi& api, test::CallOutcome& outcome) {
          api.getPodMetrics("pod-1", outcome.onResult<const core::json::Object&>(),
                            outcome.onError());
       }},
      {"node list", "GET", "/nodes",
       [](KubernetesApi& api, test::CallOutcome& outcome) {
          api.getNodes(outcome.onResult<const core::json::Array&>(), outcome.onError());
       }},
      {"create a job", "POST", "/jobs",
       [](KubernetesApi& api, test::CallOutcome& outcome) {
          api.createJob(core::json::Object(), outcome.onResult<const core::json::Object&>(),
                        outcome.onError());
       }},
      {"delete a job", "DELETE", "/jobs/job-1",
       [](KubernetesApi& api, test::CallOutcome& outcome) {
          api.deleteJob("job-1", outcome.onResult<>(), outcome.onError());
       }},
   };
   const std::vector<std::pair<const char*, HttpReply>> answers = {{"stalled", stalled()},
                                                                   {"dripped", dripped()}};
   for (const Call& call : calls)
   {
      for (const auto& answer : answers)
      {
         SCOPED_TRACE(std::string(call.name) + ", " + answer.first);
         fixture_.cluster.overrideNext(call.method, call.target, answer.second);
         test::CallOutcome outcome;
         // The error names the response limit as what ended the call: an
         // answer that drips in without it would succeed after 2 s, and a
         // stalled one would never end. (How long it took is no measure: a
         // loaded machine fires any timer late.)
         call.start(*fixture_.api, outcome);
         ASSERT_TRUE(outcome.waitUntilFinal());
         const core::Error error = outcome.oneError();
         EXPECT_EQ(ETIMEDOUT, error.getCode()) << error.asString();
         EXPECT_NE(std::string::npos,
                   error.getProperty("description")
                      .find("The response limit of 300 ms ran out for " + std::string(call.method) +
                            " " + fixture_.cluster.apiUrl()))
            << error.asString();
      }
   }
}

// A Job's creation and deletion wait for the server's own answer, which may
// come at its request timeout: an answer later than the ordinary limit
// still counts.
TEST_F(KubernetesApiTimeLimitsTest, AJobsCreationAndDeletionWaitForAnAnswerPastTheOrdinaryLimit)
{
   KubernetesApi::TimeLimits limits = shortLimits();
   limits.creationAnswer = std::chrono::minutes(10);
   limits.jobDeletionAnswer = std::chrono::minutes(10);
   fixture_.api->setTimeLimits(limits);
   auto late = [](const HttpReply& answer) {
      HttpReply reply;
      reply.write(answer.bytes(), seconds(1));
      return reply;
   };
   fixture_.cluster.overrideNext(
      "POST", "/jobs", late(HttpReply::json(201, R"({"kind":"Job","metadata":{"name":"job-1"}})")));
   fixture_.cluster.overrideNext(
      "DELETE", "/jobs/job-1",
      late(HttpReply::json(200, R"({"kind":"Status","apiVersion":"v1","status":"Success"})")));

   test::CallOutcome created;
   fixture_.api->createJob(core::json::Object(), created.onResult<const core::json::Object&>(),
                           created.onError());
   test::CallOutcome deleted;
   fixture_.api->deleteJob("job-1", deleted.onResult<>(), deleted.onError());
   for (test::CallOutcome* outcome : {&created, &deleted})
   {
      ASSERT_TRUE(outcome->waitUntilFinal());
      EXPECT_EQ(1, outcome->results());
      EXPECT_TRUE(outcome->errors().empty());
   }
}

TEST_F(KubernetesApiTimeLimitsTest, AWatchPastItsIdleLimitEndsAsOneTheServerClosed)
{
   // The event arrives, then nothing: no timeout asked for counts as 300 ms,
   // one of a second as a second, each with the margin of 100 ms.
   const std::string event = R"({"type":"ADDED","object":{"kind":"Pod"}})"
                             "\n";
   struct Case
   {
      boost::optional<uint32_t> timeout;
      std::string path;
      std::string limit;
   };
   const std::string pods = "api/v1/namespaces/" + fixture_.cluster.options().namespaceName +
                            "/pods?watch=true&allowWatchBookmarks=true";
   const Case cases[] = {{boost::none, pods, "400 ms"},
                         {1u, pods + "&timeoutSeconds=1", "1100 ms"}};
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.limit);
      fixture_.cluster.overrideNext("GET", "pods?watch",
                                    HttpReply::chunked(200).chunk(event).write("", seconds(600)));
      test::CallOutcome outcome;
      const Clock::time_point started = Clock::now();
      KubernetesApi::StreamHandle handle = fixture_.api->watchPods(
         c.timeout, boost::none, outcome.onResult<const core::json::Object&>(), outcome.onError());
      ASSERT_TRUE(outcome.waitForError());
      EXPECT_GE(Clock::now() - started, milliseconds(c.timeout ? 1100 : 400));
      handle.reset();
      ASSERT_TRUE(outcome.waitUntilFinal());
      EXPECT_EQ(1, outcome.results());
      const std::vector<core::Error> errors = outcome.errors();
      ASSERT_EQ(1u, errors.size());
      // 104 is how a watch that the server ended is told: the watcher starts
      // it again from where it was.
      EXPECT_EQ(ECONNRESET, errors[0].getCode());
      EXPECT_EQ(0u, errors[0]
                       .getProperty("description")
                       .find("watch " + c.path + ": The idle limit of " + c.limit + " ran out"))
         << errors[0].asString();
      EXPECT_EQ(ETIMEDOUT, errors[0].getCause().getCode());
   }
}

TEST_F(KubernetesApiTimeLimitsTest, AWatchWhoseHeadNeverComesFailsAsOneWithoutAnAnswer)
{
   fixture_.cluster.overrideNext("GET", "pods?watch", stalled());
   test::CallOutcome outcome;
   KubernetesApi::StreamHandle handle = fixture_.api->watchPods(
      boost::none, boost::none, outcome.onResult<const core::json::Object&>(), outcome.onError());
   ASSERT_TRUE(outcome.waitUntilFinal());
   const core::Error error = outcome.oneError();
   EXPECT_EQ(ETIMEDOUT, error.getCode()) << error.asString();
   EXPECT_EQ("response head", error.getProperty("limit"));
   EXPECT_TRUE(isNoAnswer(error));
}

TEST_F(KubernetesApiTimeLimitsTest,
       APodLogWaitsForItsHeadWithinTheLimitAndThenAsLongAsTheJobIsQuiet)
{
   fixture_.cluster.put(Resource::Pods, test::kubernetes::podObject("pod-1", "job", "Running"));
   {
      fixture_.cluster.overrideNext("GET", "/log", stalled());
      test::CallOutcome outcome;
      KubernetesApi::StreamHandle handle =
         fixture_.api->watchPodLogs("pod-1", takingEveryPiece(outcome), outcome.onError());
      ASSERT_TRUE(outcome.waitUntilFinal());
      const core::Error error = outcome.oneError();
      EXPECT_EQ(ETIMEDOUT, error.getCode()) << error.asString();
      EXPECT_NE(std::string::npos,
                error.getProperty("description").find("The response head limit of 300 ms"))
         << error.asString();
   }
   {
      // Quiet for many times every limit: a job that prints nothing is normal.
      fixture_.cluster.overrideNext(
         "GET", "/log", HttpReply::chunked(200).chunk("started\n").write("", seconds(600)));
      test::CallOutcome outcome;
      KubernetesApi::StreamHandle handle =
         fixture_.api->watchPodLogs("pod-1", takingEveryPiece(outcome), outcome.onError());
      EXPECT_FALSE(outcome.waitForError(milliseconds(1500)));
      EXPECT_EQ(1, outcome.results());
      // The stream's end is its owner's: dropping the handle reports nothing.
      handle.reset();
      ASSERT_TRUE(outcome.waitUntilFinal());
      EXPECT_TRUE(outcome.errors().empty());
   }
}

TEST_F(KubernetesApiTimeLimitsTest, ExecAndAttachWaitForTheServersFirstMessageOnlySoLong)
{
   fixture_.cluster.put(Resource::Pods, test::kubernetes::podObject("pod-1", "job", "Running"));
   PodStreamScript silent;
   silent.readyFrames = false;
   fixture_.cluster.setPodStreamScript("exec", silent);
   fixture_.cluster.setPodStreamScript("attach", silent);
   const std::vector<std::function<void(test::CallOutcome&)>> calls = {
      [this](test::CallOutcome& outcome) {
         fixture_.api->execPod("pod-1", "kill -SIGSTOP -1", outcome.onResult<>(),
                               outcome.onError());
      },
      [this](test::CallOutcome& outcome) {
         fixture_.api->writeStdinToPod("pod-1", "input", outcome.onResult<>(), outcome.onError());
      },
   };
   for (size_t index = 0; index < calls.size(); ++index)
   {
      SCOPED_TRACE(index == 0 ? "exec" : "attach");
      test::CallOutcome outcome;
      calls[index](outcome);
      ASSERT_TRUE(outcome.waitUntilFinal());
      const core::Error error = outcome.oneError();
      EXPECT_EQ(ECONNRESET, error.getCode()) << error.asString();
      EXPECT_NE(std::string::npos,
                error.getProperty("description")
                   .find("The server sent nothing within 300 ms after the websocket handshake"))
         << error.asString();
      // Nothing was written, and the connection is closed.
      ASSERT_TRUE(fixture_.cluster.waitForPodStreamClosed(index));
      EXPECT_TRUE(fixture_.cluster.podStreams().at(index).received.empty());
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
