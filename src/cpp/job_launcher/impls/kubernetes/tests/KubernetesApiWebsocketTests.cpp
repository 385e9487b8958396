/*
 * Runs exec and attach calls of a KubernetesApi client against a fake API server in the same
 * process, and checks both ends of the conversation. PodChannelCluster brings up the server, one
 * running pod and the client; Answers makes a single call and records what came back through its
 * two handlers. A test sets the server's script before it makes the call, because the script
 * decides how the next stream behaves. It then waits for the final answer and only afterwards
 * compares the counts, the errors and the stream the server recorded.
 */
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <core/Base64.hpp>

#include <test_support/Latch.hpp>
#include <test_support/LogCapture.hpp>
#include <test_support/http/Listeners.hpp>
#include <test_support/http/TestPki.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "CallOutcome.hpp"
#include "FakeClusterFixture.hpp"
#include "ReusedJobName.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using test::kubernetes::FakeKubernetesApi;
using test::kubernetes::FakeKubernetesOptions;
using test::kubernetes::podObject;
using test::kubernetes::PodStreamRecord;
using test::kubernetes::PodStreamScript;
using test::kubernetes::Resource;

// The command line is not part of the target. The pod is asked for /bin/bash, its slashes
// percent-encoded in the query, and the command travels later as that shell's standard input.
const std::string kExecTarget = "/api/v1/namespaces/tavrind-jobs/pods/job-pod-1/exec"
                                "?command=%2Fbin%2Fbash&stdin=true&stdout=true&stderr=true";

// What one call answered, through both handlers of the call.
class Answers
{
public:
   // Takes the two handlers and is expected to pass both to the client call under test, so that
   // Answers need not know which call that is.
   typedef std::function<void(const KubernetesApi::ActionCompleteHandler&,
                              const KubernetesApi::ErrorHandler&)>
      Call;

   // The call runs inside the constructor and is not kept, so a lambda that captures the test's
   // locals by reference is used only while those locals exist. The handlers it receives both
   // report to outcome_.
   explicit Answers(const Call& call) { call(outcome_.onResult<>(), outcome_.onError()); }

   // True once the handlers are gone, within the time.
   bool waitUntilFinal() { return outcome_.waitUntilFinal(); }

   // Read this and errors() after waitUntilFinal(). Once the handlers are gone no further answer
   // can arrive, so a count of 1 then means exactly one and not one so far.
   int completes() const { return outcome_.results(); }

   std::vector<core::Error> errors() const { return outcome_.errors(); }

   // Expects that the call failed, once; its error (or none) and its code
   // when `code` is not 0.
   core::Error expectOneError(int code) const
   {
      // The code is compared only when there is an error to ask. A missing error is left to
      // oneError(), and the caller gets the empty error back and can still look up its properties.
      const core::Error error = outcome_.oneError();
      if (error && code != 0)
      {
         EXPECT_EQ(code, error.getCode()) << error.asString();
      }
      return error;
   }

private:
   test::CallOutcome outcome_;
};

// The fake API server, plain or over TLS, with a running pod job-pod-1 of
// the job "job", and a client on two pool threads.
class PodChannelCluster : public test::FakeClusterFixture
{
public:
   // options() and encodedAuthority() are static because they run to build the base class's
   // arguments, before any part of this object exists. The authority is handed over for a plain
   // server too.
   explicit PodChannelCluster(bool tls = false)
      : FakeClusterFixture(options(tls), encodedAuthority())
   {
      // The pod is stored before the pool threads start. Two threads matter to the tests: with
      // one, handlers of the same connection could never overlap.
      cluster.put(Resource::Pods, podObject("job-pod-1", "job", "Running"));
      runOnThreads(2);
   }

   // The one pod stream, once it has ended.
   PodStreamRecord endedStream()
   {
      // Waiting for the close comes first, since the record is still growing while the stream is
      // open. The checks are EXPECT and not ASSERT because a fatal assertion needs a function that
      // returns void; an empty record stands in when no stream was opened, so the caller's
      // comparisons fail instead of reading past the end.
      EXPECT_TRUE(cluster.waitForPodStreamClosed(0));
      std::vector<PodStreamRecord> streams = cluster.podStreams();
      EXPECT_EQ(1u, streams.size());
      return streams.empty() ? PodStreamRecord() : streams[0];
   }

private:
   // The client takes its authority as the cluster configuration does: base64 of the PEM text.
   static std::string encodedAuthority()
   {
      std::string encoded;
      // encode() returns an error that is false on success, hence EXPECT_FALSE.
      EXPECT_FALSE(core::base64::encode(test::http::TestPki::shared().caPem(), &encoded));
      return encoded;
   }

   // The server's identity comes from the same shared TestPki whose CA text encodedAuthority()
   // gives to the client, so the client can verify the certificate it is shown. The two must stay
   // on one TestPki.
   static FakeKubernetesOptions options(bool tls)
   {
      FakeKubernetesOptions options;
      options.tls = tls;
      if (tls)
         options.identity = test::http::TestPki::shared().server();
      return options;
   }
};

// Copies the stream's headers into a RecordedRequest to use that type's lookup by name.
std::string header(const PodStreamRecord& record, const std::string& name)
{
   test::http::RecordedRequest request;
   request.headers = record.headers;
   return request.header(name);
}

TEST(KubernetesApiWebsocketTest, ExecSendsTheCommandLineAsOneFrameOnceTheServerHasSpoken)
{
   // Each transport gets a cluster of its own, so endedStream() can insist on exactly one stream
   // both times.
   for (bool tls : {false, true})
   {
      SCOPED_TRACE(tls ? "TLS" : "plain");
      PodChannelCluster fixture(tls);
      // The exec stream greets once per channel (four messages), runs the
      // command, and reports the shell's end with a status once its input is
      // closed, then closes.
      Answers answers([&](const KubernetesApi::ActionCompleteHandler& onComplete,
                          const KubernetesApi::ErrorHandler& onError) {
         fixture.api->execPod("job-pod-1", "kill -SIGSTOP -1", onComplete, onError);
      });
      PodStreamRecord stream = fixture.endedStream();
      ASSERT_TRUE(answers.waitUntilFinal());

      EXPECT_EQ(kExecTarget, stream.target);
      EXPECT_EQ("Bearer fake7f3c9a1e5b2d4068token", header(stream, "Authorization"));
      EXPECT_EQ("v5.channel.k8s.io, v4.channel.k8s.io, channel.k8s.io",
                header(stream, "Sec-WebSocket-Protocol"));
      // The length is given because the frame starts with a zero byte, which would end a plain C
      // string at once. It is 1 byte for channel 0, 16 for the command and 1 for the newline, 18
      // in all.
      const std::string frame("\0kill -SIGSTOP -1\n", 18);
      // The second message is the v5 protocol's close signal: byte 255, then the number of the
      // channel to close, here 0 for standard input. Comparing the whole vector also proves that
      // the command was not split and that nothing else was sent.
      EXPECT_EQ((std::vector<std::string>{frame, std::string("\xff\x00", 2)}), stream.received);
      EXPECT_TRUE(stream.binaryOnly);
      EXPECT_EQ(1000, stream.clientCloseCode);
      EXPECT_EQ(1, answers.completes());
      EXPECT_TRUE(answers.errors().empty());
   }
}

// What the server sends on the error channel, as the test plays it after the
// command has arrived, and how the exec ends.
TEST(KubernetesApiWebsocketTest, ExecJudgesTheErrorChannelAndTheCloseAsTheProtocolHasThem)
{
   // The start of a Status object that the cases complete: adding "Failure" in quotes and a
   // closing brace gives {"metadata":{},"status":"Failure"}.
   const std::string status = "{\"metadata\":{},\"status\":";
   struct Case
   {
      const char* name;
      const char* serverSpeaks;
      std::vector<std::string> errorChannel; // each one message on channel 3
      int closeCode;                         // 0: the server does not close itself
      int code;                              // 0: success
      std::string description;
   };
   const std::vector<Case> cases = {
      {"unreadable status",
       "v4.channel.k8s.io",
       {"not json"},
       0,
       EPROTO,
       "The server's status could not be read: \"not json\""},
      {"unknown status",
       "v5.channel.k8s.io",
       {status + "\"Pending\"}"},
       0,
       EPROTO,
       "The server's status could not be read: \"" + status + "\"Pending\"}\""},
      {"failure without a message is quoted whole",
       "v4.channel.k8s.io",
       {status + "\"Failure\"}"},
       0,
       EPROTO,
       "The command failed: \"" + status + "\"Failure\"}\""},
      {"control characters are escaped",
       "v5.channel.k8s.io",
       {status + "\"Failure\",\"message\":\"bad\\nline\\u001b[1m\"}"},
       0,
       EPROTO,
       "The command failed: \"bad\\nline\\u001b[1m\""},
      {"a success status ends the exec", "v4.channel.k8s.io", {status + "\"Success\"}"}, 0, 0, ""},
      {"old protocol: the error text of several messages",
       "channel.k8s.io",
       {"part one, ", "part two"},
       1000,
       EPROTO,
       "The command failed: \"part one, part two\""},
      {"old protocol: a close other than normal",
       "channel.k8s.io",
       {},
       1011,
       ECONNRESET,
       "The server closed the websocket before the command ended (close code 1011)"},
      {"v4: a normal close without a status",
       "v4.channel.k8s.io",
       {},
       1000,
       ECONNRESET,
       "The server closed the websocket before the command ended (close code 1000)"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      PodChannelCluster fixture;
      PodStreamScript script = PodStreamScript::execDefault();
      // A silent shell leaves the error channel and the close to the test. Offering a single
      // subprotocol forces the client to speak the one the case names.
      script.shell = PodStreamScript::Shell::Silent;
      script.subprotocols = {c.serverSpeaks};
      fixture.cluster.setPodStreamScript("exec", script);

      Answers answers([&](const KubernetesApi::ActionCompleteHandler& onComplete,
                          const KubernetesApi::ErrorHandler& onError) {
         fixture.api->execPod("job-pod-1", "kill -SIGCONT -1", onComplete, onError);
      });
      // The test speaks only after two messages are counted on the stream; otherwise its status
      // could overtake the command and the case would exercise another order of events.
      ASSERT_TRUE(fixture.cluster.waitForPodStreamMessages(0, 2));
      for (const std::string& text : c.errorChannel)
         fixture.cluster.sendOnPodStream(0, FakeKubernetesApi::channelMessage(3, text));
      // With code 0 the server keeps the connection open, so the answer has to come from the
      // status message alone and not from the close.
      if (c.closeCode != 0)
         fixture.cluster.closePodStream(0, c.closeCode);
      ASSERT_TRUE(answers.waitUntilFinal());

      if (c.code == 0)
      {
         EXPECT_EQ(1, answers.completes());
         EXPECT_TRUE(answers.errors().empty());
      }
      else
      {
         core::Error error = answers.expectOneError(c.code);
         EXPECT_EQ(c.description, error.getProperty("description"));
      }
      // Once answered, the client ends the connection itself.
      EXPECT_TRUE(fixture.cluster.waitForPodStreamClosed(0));
   }
}

TEST(KubernetesApiWebsocketTest, AttachWritesTheTextWithANewlineEvenWhenItIsEmpty)
{
   PodChannelCluster fixture;
   // The attach stream stays open until the client closes it.
   for (const std::string& text : {std::string("line one\nline two"), std::string()})
   {
      SCOPED_TRACE(text);
      // One cluster serves both texts, so the stream about to be opened has the index of the
      // present count: 0 in the first round, 1 in the second.
      const size_t index = fixture.cluster.podStreams().size();
      Answers answers([&](const KubernetesApi::ActionCompleteHandler& onComplete,
                          const KubernetesApi::ErrorHandler& onError) {
         fixture.api->writeStdinToPod("job-pod-1", text, onComplete, onError);
      });
      ASSERT_TRUE(fixture.cluster.waitForPodStreamClosed(index));
      ASSERT_TRUE(answers.waitUntilFinal());
      PodStreamRecord stream = fixture.cluster.podStreams().at(index);
      EXPECT_EQ("/api/v1/namespaces/tavrind-jobs/pods/job-pod-1/attach?stdin=true", stream.target);
      // The vector holds one string, so the text must arrive in one message even with a newline
      // inside it. For the empty text that message is two bytes, the channel byte 0 and the
      // newline.
      EXPECT_EQ(std::vector<std::string>{std::string(1, '\0') + text + "\n"}, stream.received);
      EXPECT_EQ(1000, stream.clientCloseCode);
      EXPECT_EQ(1, answers.completes());
      EXPECT_TRUE(answers.errors().empty());
   }
}

TEST(KubernetesApiWebsocketTest, EveryFailureIsAnsweredOnceThroughTheErrorHandlerAndLogged)
{
   test::http::RefusingListener refusing;
   struct Case
   {
      std::string name;
      PodStreamScript::Mode mode;
      std::string pod;
      bool refusedConnection;
      int code; // 0: any code
   };
   // Three of the cases fail before a stream is established, the last one after the upgrade but
   // before the server has spoken.
   const std::vector<Case> cases = {
      {"upgrade refused with 403", PodStreamScript::Mode::Refuse, "job-pod-1", false, 0},
      {"missing pod (404)", PodStreamScript::Mode::Serve, "no-such-pod", false, 0},
      {"connection refused", PodStreamScript::Mode::Serve, "job-pod-1", true, 0},
      {"closed before any message", PodStreamScript::Mode::CloseWithoutMessage, "job-pod-1", false,
       104},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      PodChannelCluster fixture;
      PodStreamScript script = PodStreamScript::execDefault();
      script.mode = c.mode;
      fixture.cluster.setPodStreamScript("exec", script);
      boost::shared_ptr<KubernetesApi> api = fixture.api;
      if (c.refusedConnection)
      {
         // This client shares the fixture's ioContext, so the fixture's pool threads run its
         // handlers. Only the address differs in purpose: it is the port of the refusing listener.
         api = boost::make_shared<KubernetesApi>(
            fixture.ioContext, "http://127.0.0.1:" + std::to_string(refusing.port()) + "/",
            "fake7f3c9a1e5b2d4068token", "tavrind-jobs", true, "", 500);
         ASSERT_FALSE(api->initialize());
      }

      // Capture starts after the client is set up, so that errors logged while it was built do not
      // reach the count below.
      test::ScopedLogCapture log(core::log::LogLevel::ERROR);
      Answers answers([&](const KubernetesApi::ActionCompleteHandler& onComplete,
                          const KubernetesApi::ErrorHandler& onError) {
         api->execPod(c.pod, "kill -SIGTERM -1", onComplete, onError);
      });
      ASSERT_TRUE(answers.waitUntilFinal());

      static_cast<void>(answers.expectOneError(c.code));
      int logged = 0;
      // The comparison yields 0 or 1, so the sum is the number of lines that name this pod. A
      // failure logged at two levels of the client would make it 2.
      for (const std::string& line : log.lines())
         logged += line.find("Could not exec command for pod: " + c.pod) != std::string::npos;
      EXPECT_EQ(1, logged);
      // The command must not have left the client in any of these cases. Where no stream was
      // recorded the loop has nothing to check.
      for (const PodStreamRecord& stream : fixture.cluster.podStreams())
         EXPECT_TRUE(stream.received.empty());
   }
}

TEST(KubernetesApiWebsocketTest, ARefusedUpgradeNamesTheStatusTheReasonAndTheServersMessage)
{
   struct Case
   {
      std::string name;
      PodStreamScript::Mode mode;
      std::string pod;
      std::string token; // empty: the cluster's own
      std::string answer;
      std::string message; // the Status's, when the library read the body with the answer
   };
   // The cases separate the HTTP reason phrase from the Status message: for 403 the phrase is
   // "Forbidden" while the message is the server's own sentence.
   const std::vector<Case> cases = {
      {"401 for a token the cluster does not know", PodStreamScript::Mode::Serve, "job-pod-1",
       "wrong-token", "HTTP 401 \"Unauthorized\"", "Unauthorized"},
      {"403 with a Status body", PodStreamScript::Mode::Refuse, "job-pod-1", "",
       "HTTP 403 \"Forbidden\"", "scripted refusal of the exec upgrade"},
      {"404 for a missing pod", PodStreamScript::Mode::Serve, "no-such-pod", "",
       "HTTP 404 \"Not Found\"", "pods \"no-such-pod\" not found"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      PodChannelCluster fixture;
      PodStreamScript script = PodStreamScript::execDefault();
      script.mode = c.mode;
      fixture.cluster.setPodStreamScript("exec", script);
      boost::shared_ptr<KubernetesApi> api = fixture.api;
      if (!c.token.empty())
      {
         // The token is fixed when a client is constructed, so a case with another token needs a
         // second client on the same ioContext and server.
         api = boost::make_shared<KubernetesApi>(fixture.ioContext, fixture.cluster.apiUrl(),
                                                 c.token, "tavrind-jobs", true, "", 500);
         ASSERT_FALSE(api->initialize());
      }

      Answers answers([&](const KubernetesApi::ActionCompleteHandler& onComplete,
                          const KubernetesApi::ErrorHandler& onError) {
         api->execPod(c.pod, "kill -SIGTERM -1", onComplete, onError);
      });
      ASSERT_TRUE(answers.waitUntilFinal());
      const core::Error error = answers.expectOneError(EPROTO);
      const std::string description = error.getProperty("description");
      const std::string answer =
         "Failed to establish websocket connection: the server answered " + c.answer;
      EXPECT_EQ(answer, description.substr(0, answer.size())) << error.asString();
      // substr() throws when its start lies beyond the end, so the start is capped at the
      // description's length. A description that is too short then fails the comparison above and
      // leaves an empty rest.
      const std::string rest = description.substr(std::min(answer.size(), description.size()));
      // The message is optional, but if anything follows the status line it must be exactly the
      // quoted message. For 403 both the bare line and the line followed by : "scripted refusal of
      // the exec upgrade" pass.
      if (!rest.empty())
      {
         EXPECT_EQ(": \"" + c.message + "\"", rest);
      }
      // "Not a directory" is the system's text for an errno that has nothing to do with a
      // handshake; its presence would mean that a code of another kind was printed as an errno.
      EXPECT_EQ(std::string::npos, error.asString().find("Not a directory")) << error.asString();
   }
}

// The server ends an exec while the client still writes its command or
// closes: every step of one connection (reads, writes, timers, the close and
// the TLS shutdown) must run one after another, or two steps of the TLS
// stream run on two pool threads at once, which the thread sanitizer
// reports. Many rounds, each ending once.
TEST(KubernetesApiWebsocketTest, ATlsExecThatTheServerEndsWhileTheClientWritesEndsOnceEveryTime)
{
   // One cluster and one client serve all 36 calls (12 rounds of 3 endings), so anything a
   // connection leaves behind meets the next one.
   PodChannelCluster fixture(true);
   struct Ending
   {
      const char* name;
      std::function<void(PodStreamScript&)> script;
      bool completes;
   };
   // The first two scripts cut the exec short and must end in an error. The last leaves the
   // default script as it is, where the server's close meets the client's own at the end of a
   // successful command.
   const std::vector<Ending> endings = {
      {"reset after the first line",
       [](PodStreamScript& s) { s.shell = PodStreamScript::Shell::Drops; }, false},
      {"closed before any message",
       [](PodStreamScript& s) { s.mode = PodStreamScript::Mode::CloseWithoutMessage; }, false},
      {"closed as the command ends", [](PodStreamScript&) {}, true},
   };
   for (int round = 0; round < 12; ++round)
   {
      for (const Ending& ending : endings)
      {
         SCOPED_TRACE(std::string(ending.name) + ", round " + std::to_string(round));
         PodStreamScript script = PodStreamScript::execDefault();
         ending.script(script);
         fixture.cluster.setPodStreamScript("exec", script);
         Answers answers([&](const KubernetesApi::ActionCompleteHandler& onComplete,
                             const KubernetesApi::ErrorHandler& onError) {
            fixture.api->execPod("job-pod-1", "kill -SIGSTOP -1", onComplete, onError);
         });
         ASSERT_TRUE(answers.waitUntilFinal());
         // The two checks together demand one answer in total: a success must not also report an
         // error, nor a failure also complete.
         EXPECT_EQ(ending.completes ? 1 : 0, answers.completes());
         EXPECT_EQ(ending.completes ? 0u : 1u, answers.errors().size());
      }
   }
}

TEST(KubernetesApiWebsocketTest, StdinForAJobGoesToItsFirstRunningPodOnly)
{
   PodChannelCluster fixture;
   // The pending pod comes first in name and must be passed over, and job-c shows that the text is
   // not sent to every running pod. The fixture's own job-pod-1 belongs to the job "job" and is no
   // candidate.
   fixture.cluster.put(Resource::Pods, podObject("job-a", "job-x", "Pending"));
   fixture.cluster.put(Resource::Pods, podObject("job-b", "job-x", "Running"));
   fixture.cluster.put(Resource::Pods, podObject("job-c", "job-x", "Running"));

   Answers answers([&](const KubernetesApi::ActionCompleteHandler& onComplete,
                       const KubernetesApi::ErrorHandler& onError) {
      fixture.api->writeStdinToJob("job-x", "input", onComplete, onError);
   });
   ASSERT_TRUE(fixture.cluster.waitForPodStreamClosed(0));
   ASSERT_TRUE(answers.waitUntilFinal());

   std::vector<PodStreamRecord> streams = fixture.cluster.podStreams();
   ASSERT_EQ(1u, streams.size());
   EXPECT_EQ("job-b", streams[0].pod);
   EXPECT_EQ("attach", streams[0].subresource);
   // Seven bytes: the channel byte 0, the five letters and the newline that the client adds.
   EXPECT_EQ(std::vector<std::string>{std::string("\0input\n", 7)}, streams[0].received);
   EXPECT_EQ(1, answers.completes());
   EXPECT_TRUE(answers.errors().empty());
}

// A job whose Job was deleted and whose name now is another Job's, with a
// running pod listed first: the text goes to the running pod that the job's
// own Job left, and with none nowhere.
TEST(KubernetesApiWebsocketTest, StdinForAJobGoesOnlyToAPodOfItsOwnKubernetesJob)
{
   // The loop variable is a std::string by value because the list holds C strings, and each is
   // converted on the way in.
   for (const std::string ownPod : {"job-x-b", ""})
   {
      SCOPED_TRACE(ownPod.empty() ? "no pod of its own left" : "its own pod left");
      PodChannelCluster fixture;
      const test::ReusedJobName reused =
         test::giveTheNameToAnotherJob(fixture.cluster, "job-x", ownPod, "job-x-a");

      Answers answers([&](const KubernetesApi::ActionCompleteHandler& onComplete,
                          const KubernetesApi::ErrorHandler& onError) {
         // The uid is what tells the two Jobs apart, since both bear the name job-x. The other
         // stdin tests leave this argument out and go by the name.
         fixture.api->writeStdinToJob("job-x", "input", onComplete, onError, reused.uid);
      });
      ASSERT_TRUE(answers.waitUntilFinal());

      std::vector<PodStreamRecord> streams = fixture.cluster.podStreams();
      if (ownPod.empty())
      {
         // The other Job's running pod must count as no pod at all: the answer is the same as for
         // a job without pods, and no stream may be opened to it.
         core::Error error = answers.expectOneError(2);
         EXPECT_EQ("No pod of job job-x is running", error.getProperty("description"));
         EXPECT_TRUE(streams.empty());
         continue;
      }
      EXPECT_EQ(1, answers.completes());
      ASSERT_EQ(1u, streams.size());
      EXPECT_EQ(ownPod, streams[0].pod);
   }
}

TEST(KubernetesApiWebsocketTest, StdinForAJobReportsWhyNothingWasWritten)
{
   // Reads as a running pod in all but the erased status, so the case fails for that one reason.
   core::json::Object withoutStatus = podObject("job-a", "job-x", "Running");
   withoutStatus.erase("status");
   struct Case
   {
      std::string name;
      std::vector<core::json::Object> pods;
      bool listFails;
      int code;
      std::string description; // empty: not checked
   };
   // "No pods" means none of job-x, as the fixture's own pod is still in the cluster. In the third
   // case job-b is running and could take the text, yet the call must report an error and not skip
   // ahead to it.
   const std::vector<Case> cases = {
      {"no pods", {}, false, 2, "No pod of job job-x is running"},
      {"no running pod",
       {podObject("job-a", "job-x", "Pending"), podObject("job-b", "job-x", "Succeeded")},
       false,
       2,
       "No pod of job job-x is running"},
      // The walk stops at the first pod it cannot read.
      {"first pod without a status",
       {withoutStatus, podObject("job-b", "job-x", "Running")},
       false,
       0,
       ""},
      {"pod list fails", {podObject("job-b", "job-x", "Running")}, true, 0, ""},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      PodChannelCluster fixture;
      for (const core::json::Object& pod : c.pods)
         fixture.cluster.put(Resource::Pods, pod);
      // Set after the pods are stored and just before the call, so that the failure falls on the
      // client's own pod list.
      if (c.listFails)
         fixture.cluster.failNext("GET", "/pods", 500);

      Answers answers([&](const KubernetesApi::ActionCompleteHandler& onComplete,
                          const KubernetesApi::ErrorHandler& onError) {
         fixture.api->writeStdinToJob("job-x", "input", onComplete, onError);
      });
      ASSERT_TRUE(answers.waitUntilFinal());

      core::Error error = answers.expectOneError(c.code);
      if (!c.description.empty())
      {
         EXPECT_EQ(c.description, error.getProperty("description")) << error.asString();
      }
      // Each of these failures is found while choosing the pod, before any attach is tried.
      EXPECT_TRUE(fixture.cluster.podStreams().empty());
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
