/*
 * Drives the Api's request handlers end to end: a test puts objects into a fake Kubernetes
 * cluster, starts the fixture, sends a JSON request and checks the responses that the communicator
 * collected. Objects that the rebuild at start is to find go into the cluster before start(),
 * while scripted failures are set just before the request that is to meet them.
 * startWithRunningJob leaves one running job and no old responses; answerOnce sends a request and
 * fails if a second response follows the first. Responses pile up until they are taken, so a count
 * given to waitForResponses includes earlier ones that are still there.
 */
#include "api/Api.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/LogCapture.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "ApiFixture.hpp"
#include "ReusedJobName.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using core::json::Object;
using test::kubernetes::Resource;

// GoogleTest builds a new object of this class for each TEST_F, so the cluster, the Api and the
// collected responses do not carry over from one test to the next.
class ApiHandlersTest : public ::testing::Test
{
protected:
   // A job of an earlier run whose pod "<name>-pod" runs: rebuilt at start
   // as "Pending", then made "Running" by the pod the rebuild listed.
   void startWithRunningJob(const std::string& name, const std::string& members = "")
   {
      // Job and pod go in before start(), since the status is to come from the pods that the
      // rebuild lists.
      fixture_.putClusterJob(name, members);
      fixture_.putPod(name + "-pod", name, "Running");
      // start() returns an error that tests true on failure, so ASSERT_FALSE means success. A
      // failed ASSERT returns from this helper alone; the test that called it goes on.
      ASSERT_FALSE(fixture_.start());
      ASSERT_TRUE(fixture_.waitForStatus(name, Job::kRunning));
      // The rebuild's pods set the status before the pod watch is open.
      ASSERT_TRUE(fixture_.cluster.waitForWatches(Resource::Pods, 1));
      // Clears what the start itself may have sent, so that a later waitForResponses(1) is met
      // only by an answer to the test's own request.
      fixture_.communicator->take();
   }

   // The one response that the request got.
   template<typename Request>
   Object answerOnce(const std::string& json)
   {
      // Responses that nobody took would satisfy the wait below before the answer is there, so the
      // list must be empty at this point. The method empties it again itself, which is why tests
      // can call it in a loop.
      fixture_.send<Request>(json);
      std::vector<Object> responses = fixture_.waitForResponses(1);
      // Anything sent twice would have arrived by the time the pool is idle.
      fixture_.communicator->drain();
      // Taken again after the drain, in place of the first result, so that a late duplicate is in
      // the count as well.
      responses = fixture_.communicator->take();
      EXPECT_EQ(1u, responses.size()) << json;
      // Without a response the caller gets an empty object: its checks then fail one by one
      // instead of reading past the end of the vector.
      return responses.empty() ? Object() : responses[0];
   }

   // Holds the fake cluster, the communicator and the Api under test. It is protected because the
   // TEST_F bodies are subclasses and use it directly.
   test::ApiFixture fixture_;
};

TEST_F(ApiHandlersTest, ClusterInfoComesFromTheUsersProfile)
{
   // Images and constraints are given out of order here (b,a and zone:east,gpu), while the answer
   // has them sorted by name.
   fixture_.loadProfiles(
      "[*]\ncontainer-images=b,a\ndefault-container-image=a\nallow-unknown-images=0\n"
      "placement-constraints=zone:east,gpu\nmax-cpus=4\ndefault-mem-mb=512\n"
      "max-nvidia-gpus=2\n");
   ASSERT_FALSE(fixture_.start());

   Object info = answerOnce<plugins::ClusterInfoRequest>(
      fixture_.request(plugins::ClusterInfoRequest::kType, 21));
   EXPECT_EQ(plugins::ClusterInfoResponse::kType, info["messageType"].getInt());
   EXPECT_EQ(21, info["requestId"].getInt());
   EXPECT_TRUE(info["supportsContainers"].getBool());
   EXPECT_EQ(R"(["a","b"])", info["images"].getArray().write());
   EXPECT_EQ("a", info["defaultImage"].getString());
   EXPECT_FALSE(info["allowUnknownImages"].getBool());
   // The profile says nothing about config; the secret entry is offered all the same.
   EXPECT_EQ(R"([{"name":"secret","valueType":"string"}])", info["config"].getArray().write());
   // zone:east is split at the colon into name and value. gpu has no value, so the member is left
   // out, not sent empty.
   EXPECT_EQ(R"([{"name":"gpu"},{"name":"zone","value":"east"}])",
             info["placementConstraints"].getArray().write());
   // Only bounds that exist are sent, with six decimals: max-cpus=4 gives a maxValue and no
   // defaultValue, default-mem-mb=512 the reverse. The GPU entry has a default of 0 although the
   // profile sets just its maximum, and AMD GPUs, which the profile does not mention, have no
   // entry.
   EXPECT_EQ(
      R"([{"type":"cpuCount","maxValue":"4.000000"},{"type":"memory","defaultValue":"512.000000"},)"
      R"({"type":"NVIDIA GPUs","defaultValue":"0.000000","maxValue":"2.000000"}])",
      info["resourceLimits"].getArray().write());
}

TEST_F(ApiHandlersTest, ClusterInfoForAnUnknownUserIsRefusedByTheLookUp)
{
   // No profile is loaded: the request fails on the account name alone, and the message repeats
   // that name.
   ASSERT_FALSE(fixture_.start());
   Object refused = answerOnce<plugins::ClusterInfoRequest>(
      R"({"messageType":9,"requestId":4,"requestUsername":"no-such-account-here"})");
   EXPECT_EQ(plugins::ErrorCode::PluginFailure, test::errorCode(refused));
   EXPECT_EQ("Could not get user information for no-such-account-here",
             refused["errorMessage"].getString());
}

TEST_F(ApiHandlersTest, JobNetworkNamesTheAddressesOfTheJobsNode)
{
   fixture_.putClusterJob("net");
   // Built by hand and not through putPod, because the pod needs a node and a hostIP that the test
   // chooses.
   Object pod = test::kubernetes::podObject("net-pod", "net", "Running", "node-b");
   Object status = pod["status"].getObject();
   status["hostIP"] = "127.0.0.3";
   pod["status"] = status;
   fixture_.cluster.put(Resource::Pods, pod);
   fixture_.cluster.put(Resource::Nodes, test::kubernetes::nodeObject("node-a", "127.0.0.2"));
   fixture_.cluster.put(Resource::Nodes, test::kubernetes::nodeObject("node-b", "127.0.0.3"));
   ASSERT_FALSE(fixture_.start());
   ASSERT_TRUE(fixture_.waitForStatus("net", Job::kRunning));
   fixture_.communicator->take();

   Object network = answerOnce<plugins::JobNetworkRequest>(
      fixture_.jobRequest(plugins::JobNetworkRequest::kType, 31, "net"));
   EXPECT_EQ(plugins::JobNetworkResponse::kType, network["messageType"].getInt());
   EXPECT_EQ(31, network["requestId"].getInt());
   EXPECT_EQ("127.0.0.3", network["host"].getString());
   EXPECT_EQ(R"(["127.0.0.3"])", network["ipAddresses"].getArray().write());

   // Without the node list the host stands in for the node's addresses.
   fixture_.cluster.failNext("GET", "/nodes", 500);
   network = answerOnce<plugins::JobNetworkRequest>(
      fixture_.jobRequest(plugins::JobNetworkRequest::kType, 32, "net"));
   EXPECT_EQ("127.0.0.3", network["host"].getString());
   EXPECT_EQ(R"(["127.0.0.3"])", network["ipAddresses"].getArray().write());
}

TEST_F(ApiHandlersTest, SuspendAndResumeSignalTheFirstPodAndSetTheStatus)
{
   // Both operations run a command in the job's pod, so each request opens one more exec stream,
   // and the fake cluster keeps the records of the earlier ones.
   startWithRunningJob("ctl");

   struct Case
   {
      int operation;
      std::string command;
      std::string status;
   };
   // The order matters: the second case resumes the job that the first one suspended, so its
   // Running status proves a change and is not just the status from the start. A process id of -1
   // makes kill address all processes that the caller may signal.
   const Case cases[] = {{0, "kill -SIGSTOP -1", Job::kSuspended},
                         {1, "kill -SIGCONT -1", Job::kRunning}};
   // Index of the next stream record to read. It is raised while the record is read, so the rest
   // of the loop body uses stream - 1: the first pass waits for 1 stream, reads record 0, and goes
   // back to record 0 with stream at 1.
   size_t stream = 0;
   for (const Case& c : cases)
   {
      // Adding the operation gives each request its own id, 40 for the suspend and 41 for the
      // resume.
      Object answer = answerOnce<plugins::JobControlRequest>(
         fixture_.jobRequest(plugins::JobControlRequest::kType, 40 + c.operation, "ctl",
                             "\"operation\":" + std::to_string(c.operation)));
      EXPECT_EQ(plugins::JobControlResponse::kType, answer["messageType"].getInt()) << c.command;
      EXPECT_EQ("Job command completed successfully", answer["statusMessage"].getString());
      EXPECT_TRUE(answer["operationComplete"].getBool());
      EXPECT_EQ(c.status, fixture_.job("ctl")->status);

      ASSERT_TRUE(fixture_.cluster.waitForPodStreams(stream + 1));
      test::kubernetes::PodStreamRecord exec = fixture_.cluster.podStreams()[stream++];
      EXPECT_EQ("ctl-pod", exec.pod);
      EXPECT_EQ("exec", exec.subresource);
      // The command line goes to the shell's standard input (channel 0).
      ASSERT_TRUE(fixture_.cluster.waitForPodStreamMessages(stream - 1, 1));
      // Fetched again after the wait, because the record read above may date from before the
      // message came.
      exec = fixture_.cluster.podStreams()[stream - 1];
      // The newline belongs to the expected message: the shell runs a command once its line is
      // complete.
      EXPECT_EQ(test::kubernetes::FakeKubernetesApi::channelMessage(0, c.command + "\n"),
                exec.received.at(0));
   }
}

TEST_F(ApiHandlersTest, ControlFailuresAnswerOnceWithTheirCode)
{
   startWithRunningJob("ctl");

   // arrange runs right before the request, since what it sets up is to hit the next matching call
   // to the cluster.
   struct Case
   {
      const char* what;
      int operation;
      std::function<void(test::kubernetes::FakeKubernetesApi&)> arrange;
      plugins::ErrorCode code;
      std::string message;
   };
   const Case cases[] = {
      {"no pods", 2,
       [](test::kubernetes::FakeKubernetesApi& cluster) {
          // The list call succeeds but is empty, although ctl-pod is still in the cluster. That
          // makes it a matter of the job's state, hence InvalidJobState and not JobControlFailed.
          cluster.overrideNext(
             "GET", "/pods?labelSelector",
             test::http::Reply::json(
                200,
                R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"1"},"items":[]})"));
       },
       plugins::ErrorCode::InvalidJobState, "Job has no running pods"},
      {"pod list fails", 0,
       [](test::kubernetes::FakeKubernetesApi& cluster) {
          // A failed list tells nothing about the pods, so the message is the general one and
          // names no pod.
          cluster.failNext("GET", "/pods?labelSelector", 500);
       },
       plugins::ErrorCode::JobControlFailed, "Failed to perform operation"},
      {"exec refused", 2,
       [](test::kubernetes::FakeKubernetesApi& cluster) {
          // Here the list succeeds and the pod itself refuses, so the message names ctl-pod and
          // adds why the connection failed.
          test::kubernetes::PodStreamScript refuse;
          refuse.mode = test::kubernetes::PodStreamScript::Mode::Refuse;
          cluster.setPodStreamScript("exec", refuse);
       },
       plugins::ErrorCode::JobControlFailed,
       "Failed to perform operation in pod ctl-pod: Failed to establish websocket connection: "
       "the server answered HTTP 403 \"Forbidden\""},
   };
   for (const Case& c : cases)
   {
      c.arrange(fixture_.cluster);
      // All cases can share the request id 50, because answerOnce has taken the previous answer
      // before the next request goes out.
      Object answer = answerOnce<plugins::JobControlRequest>(
         fixture_.jobRequest(plugins::JobControlRequest::kType, 50, "ctl",
                             "\"operation\":" + std::to_string(c.operation)));
      EXPECT_EQ(c.code, test::errorCode(answer)) << c.what;
      // The refusal's Status message follows where it came with the answer.
      const std::string text = answer["errorMessage"].getString();
      EXPECT_TRUE(text == c.message ||
                  text == c.message + ": \"scripted refusal of the exec upgrade\"")
         << c.what << ": " << text;
      // A refused suspend leaves the status as it was.
      EXPECT_EQ(Job::kRunning, fixture_.job("ctl")->status) << c.what;
   }
}

TEST_F(ApiHandlersTest, KillDeletesTheJobFromTheCluster)
{
   startWithRunningJob("ctl");
   Object answer = answerOnce<plugins::JobControlRequest>(
      fixture_.jobRequest(plugins::JobControlRequest::kType, 60, "ctl", R"("operation":3)"));
   EXPECT_EQ(plugins::JobControlResponse::kType, answer["messageType"].getInt());
   // The Job must be gone by the time the answer is there, so it is checked at once. The pod's
   // removal may come later and is waited for.
   EXPECT_TRUE(fixture_.cluster.get(Resource::Jobs, "ctl").isEmpty());
   EXPECT_TRUE(fixture_.cluster.waitForRemoval(Resource::Pods, "ctl-pod"));
}

TEST_F(ApiHandlersTest, OutputFollowsThePodLogUntilItEnds)
{
   startWithRunningJob("out");
   // Written before the request, so that both lines are there when the follower attaches and
   // arrive as one response.
   fixture_.cluster.appendPodLog("out-pod", "one\ntwo\n");

   fixture_.send<plugins::JobOutputRequest>(
      fixture_.jobRequest(plugins::JobOutputRequest::kType, 70, "out", R"("cancel":false)"));
   ASSERT_TRUE(fixture_.cluster.waitForLogFollowers("out-pod", 1));
   std::vector<Object> responses = fixture_.waitForResponses(1);
   // The log ends only after the text has been answered; ended earlier, text and completion would
   // not be sure to come as two responses.
   fixture_.cluster.endPodLogs("out-pod", test::kubernetes::StreamEnd::Finish);
   // Nothing was taken in between, so 2 counts the text response and the closing one.
   responses = fixture_.waitForResponses(2);
   ASSERT_EQ(2u, responses.size());

   EXPECT_EQ(plugins::JobOutputResponse::kType, responses[0]["messageType"].getInt());
   EXPECT_EQ(70, responses[0]["requestId"].getInt());
   EXPECT_EQ("one\ntwo\n", responses[0]["output"].getString());
   EXPECT_EQ("mixed", responses[0]["outputType"].getString());
   EXPECT_FALSE(responses[0]["complete"].getBool());
   EXPECT_TRUE(responses[1]["complete"].getBool());
   EXPECT_EQ(70, responses[1]["requestId"].getInt());
}

TEST_F(ApiHandlersTest, OutputOfAJobWithoutPodsIsNotFound)
{
   startWithRunningJob("out");
   // A valid but empty list, not a failed call: the job is known, yet there is no pod whose log
   // could be followed.
   fixture_.cluster.overrideNext(
      "GET", "/pods?labelSelector",
      test::http::Reply::json(
         200,
         R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"1"},"items":[]})"));
   Object answer = answerOnce<plugins::JobOutputRequest>(
      fixture_.jobRequest(plugins::JobOutputRequest::kType, 71, "out", R"("cancel":false)"));
   EXPECT_EQ(plugins::ErrorCode::JobOutputNotFound, test::errorCode(answer));
   EXPECT_EQ("The job output could not be found", answer["errorMessage"].getString());
}

TEST_F(ApiHandlersTest, ResourceUseIsSampledForARunningJob)
{
   startWithRunningJob("use");
   fixture_.cluster.put(Resource::PodMetrics,
                        test::kubernetes::podMetricsObject("use-pod", "250m", "262144Ki", "30s"));

   // Capturing starts before the request, because the line about the new stream is logged while
   // the request is handled.
   test::ScopedLogCapture log;
   fixture_.send<plugins::JobResourceUtilizationRequest>(fixture_.jobRequest(
      plugins::JobResourceUtilizationRequest::kType, 80, "use", R"("cancel":false)"));
   std::vector<Object> responses = fixture_.waitForResponses(1);
   ASSERT_EQ(1u, responses.size());
   EXPECT_EQ(plugins::JobResourceUtilizationResponse::kType, responses[0]["messageType"].getInt());
   // 250m is 250 thousandths of a core, thus 25 percent of one CPU, and 262144Ki divided by 1024
   // is 256 MiB.
   EXPECT_EQ(25.0, responses[0]["cpuPercent"].getDouble());
   EXPECT_EQ(256.0, responses[0]["virtualMemory"].getDouble());
   EXPECT_FALSE(responses[0]["complete"].getBool());
   // A sample names the requests it serves, each with its own sequence number: this is number 1
   // for request 80.
   EXPECT_EQ(R"([{"seqId":1,"requestId":80}])", responses[0]["sequences"].getArray().write());
   EXPECT_TRUE(log.contains("Creating stream for job use"));

   // The last request to leave stops the stream; nothing more is sent.
   fixture_.send<plugins::JobResourceUtilizationRequest>(fixture_.jobRequest(
      plugins::JobResourceUtilizationRequest::kType, 81, "use", R"("cancel":true)"));
   fixture_.communicator->drain();
   // The first sample was never taken, so a count of 1 means that the cancel brought no response
   // of its own.
   EXPECT_EQ(1u, fixture_.communicator->responses().size());
}

// A job whose Job was deleted and whose name now is another Job's, with a
// running pod listed first: its output and its resource use come from the
// pod that its own Job left, never from the other Job's.
TEST_F(ApiHandlersTest, TheStreamsOfAJobWhoseNameIsAnotherJobsFollowItsOwnPod)
{
   // The Api must know the job and its pod before the name changes hands, so this comes before
   // reuseJobName.
   startWithRunningJob("out");
   test::reuseJobName(fixture_.cluster, "out", "out-a");
   fixture_.cluster.appendPodLog("out-a", "the other job's output\n");
   fixture_.cluster.put(Resource::PodMetrics,
                        test::kubernetes::podMetricsObject("out-pod", "250m", "262144Ki", "30s"));
   // The figures differ so that the answer tells the pods apart: 250m gives 25 percent, while 4
   // cores would give 400.
   fixture_.cluster.put(Resource::PodMetrics,
                        test::kubernetes::podMetricsObject("out-a", "4", "1Gi", "30s"));

   fixture_.send<plugins::JobOutputRequest>(
      fixture_.jobRequest(plugins::JobOutputRequest::kType, 70, "out", R"("cancel":false)"));
   ASSERT_TRUE(fixture_.cluster.waitForLogFollowers("out-pod", 1));
   fixture_.send<plugins::JobResourceUtilizationRequest>(fixture_.jobRequest(
      plugins::JobResourceUtilizationRequest::kType, 80, "out", R"("cancel":false)"));
   // out-pod's log is empty, so the output request has sent nothing yet and the one response is
   // the resource sample.
   std::vector<Object> responses = fixture_.waitForResponses(1);
   ASSERT_EQ(1u, responses.size());
   EXPECT_EQ(25.0, responses[0]["cpuPercent"].getDouble());

   // The sampling is cancelled before the log ends; otherwise another sample could take the place
   // of the closing output response at index 1.
   fixture_.send<plugins::JobResourceUtilizationRequest>(fixture_.jobRequest(
      plugins::JobResourceUtilizationRequest::kType, 81, "out", R"("cancel":true)"));
   fixture_.cluster.endPodLogs("out-pod", test::kubernetes::StreamEnd::Finish);
   responses = fixture_.waitForResponses(2);
   ASSERT_EQ(2u, responses.size());
   EXPECT_EQ(plugins::JobOutputResponse::kType, responses[1]["messageType"].getInt());
   EXPECT_TRUE(responses[1]["complete"].getBool());
   EXPECT_EQ("", responses[1]["output"].getString()) << responses[1].write();
   // Looks at every request the cluster got, log and metrics calls included: none may address the
   // other Job's pod.
   for (const test::http::RecordedRequest& request : fixture_.cluster.server().requests())
      EXPECT_EQ(std::string::npos, request.target.find("out-a")) << request.target;
}

TEST_F(ApiHandlersTest, ResourceUseOfAJobThatIsNotRunningIsRefused)
{
   // No pod is put for this job, so nothing moves it from Pending to Running.
   fixture_.putClusterJob("waiting");
   ASSERT_FALSE(fixture_.start());
   ASSERT_TRUE(fixture_.waitForStatus("waiting", Job::kPending));

   test::ScopedLogCapture log;
   Object answer = answerOnce<plugins::JobResourceUtilizationRequest>(fixture_.jobRequest(
      plugins::JobResourceUtilizationRequest::kType, 90, "waiting", R"("cancel":false)"));
   EXPECT_EQ(plugins::ErrorCode::JobNotRunning, test::errorCode(answer));
   EXPECT_EQ("The job is not currently running", answer["errorMessage"].getString());
   EXPECT_TRUE(log.contains("Not creating stream for job waiting - job is not running"));
   // The refusal must come before the cluster is asked: metrics.k8s.io is the API group that
   // serves pod metrics.
   for (const test::http::RecordedRequest& request : fixture_.cluster.server().requests())
      EXPECT_EQ(std::string::npos, request.target.find("metrics.k8s.io"))
         << "no stream asks for metrics";
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
