/*
 * Creates batch Jobs through a fake Kubernetes API and checks how a simulated cluster carries them
 * out: pods, phases, events, metrics, logs, signals and deletion. The fake holds the objects and
 * the cluster changes them in the background, so tests wait for a state before reading it.
 * Requests go over curl, exec and attach over a websocket client. Where the order of changes
 * matters, it is read from a watch, which lists every change, rather than from samples of the
 * current state.
 */
#include <algorithm>
#include <set>
#include <thread>

#include <shared_core/json/Json.hpp>
#include <test_support/kubernetes/FakeKubernetesApi.hpp>
#include <test_support/kubernetes/SimulatedCluster.hpp>

#include "FakeApiCalls.hpp"
#include "WebsocketTestClient.hpp"

namespace tavrind {
namespace test {
namespace kubernetes {
namespace {

using namespace std::chrono_literals;
namespace json = core::json;

// These paths have no leading slash, as call() and StreamReader are given them; the websocket
// upgrades put one in front themselves.
const std::string kJobs = "apis/batch/v1/namespaces/tavrind-jobs/jobs";
const std::string kPodsPath = "api/v1/namespaces/tavrind-jobs/pods";
const std::string kMetrics = "apis/metrics.k8s.io/v1beta1/namespaces/tavrind-jobs/pods";

// A short step keeps the tests quick. A test that needs a pod to stay in an early state passes a
// long one instead.
SimulationOptions fastSteps(std::chrono::milliseconds step = 40ms)
{
   SimulationOptions options;
   options.step = step;
   return options;
}

// A batch Job as the plugin writes one: a shell running the script, or the
// command and arguments given.
std::string jobBody(const std::string& name, const std::string& script,
                    const std::vector<std::string>& command = {"/bin/sh"},
                    std::vector<std::string> args = {})
{
   // Empty args stand for "run the script with -c". A caller that gives its own args passes an
   // empty script, which then goes unused.
   if (args.empty())
      args = {"-c", script};
   json::Object container;
   container.insert("name", "c");
   container.insert("image", "busybox:1.36");
   container.insert("command", json::toJsonArray(command));
   container.insert("args", json::toJsonArray(args));
   json::Array containers;
   containers.push_back(container);
   json::Object podSpec;
   podSpec.insert("restartPolicy", "Never");
   podSpec.insert("containers", containers);
   json::Object podTemplate;
   podTemplate.insert("spec", podSpec);
   json::Object spec;
   // With no retries allowed, one failed pod fails the job. The tests rely on this when they treat
   // a job as having a single pod.
   spec.insert("backoffLimit", 0);
   spec.insert("template", podTemplate);
   json::Object metadata;
   metadata.insert("name", name);
   json::Object job;
   job.insert("apiVersion", "batch/v1");
   job.insert("kind", "Job");
   job.insert("metadata", metadata);
   job.insert("spec", spec);
   return job.write();
}

std::string labelOf(const json::Object& object, const std::string& label)
{
   // The label becomes part of a JSON pointer as it stands, so it must not contain "/" or "~". An
   // absent label reads as "<missing>".
   return text(object, "/metadata/labels/" + label);
}

// Gives each test its own fake API with a running cluster on it, and helpers that wait for what
// the cluster does in the background.
class SimulatedClusterTest : public ::testing::Test
{
protected:
   // Skipping in SetUp keeps the test body from running, so the tests need no check of their own.
   void SetUp() override
   {
      if (!haveProgram("curl"))
         GTEST_SKIP() << "curl is not installed (scripts/install-deps)";
   }

   // Creates the job through the API and answers the name of its pod.
   std::string runJob(const std::string& name, const std::string& script)
   {
      Answer created = call(fake, "POST", kJobs, jobBody(name, script));
      // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
      // returns a value.
      EXPECT_EQ(201, created.status) << created.body;
      return podOfJob(name);
   }

   // The pod appears some time after its job, so this waits for one whose job-name label matches
   // and picks up its generated name on the way. If none comes, the test is marked failed and the
   // answer is an empty string.
   std::string podOfJob(const std::string& name)
   {
      std::string pod;
      EXPECT_TRUE(fake.waitForObject(Resource::Pods, [&](const json::Object& object) {
         if (labelOf(object, "job-name") != name)
            return false;
         pod = text(object, "/metadata/name");
         return true;
      }));
      return pod;
   }

   // Answers false when the time runs out and records no failure itself, so tests can also use it
   // to check that a phase is not reached.
   bool waitForPhase(const std::string& pod, const std::string& phase,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10))
   {
      return fake.waitForObject(
         Resource::Pods,
         [&](const json::Object& object) {
            return text(object, "/metadata/name") == pod && text(object, "/status/phase") == phase;
         },
         timeout);
   }

   std::string phaseOf(const std::string& pod)
   {
      return text(fake.get(Resource::Pods, pod), "/status/phase");
   }

   std::string log(const std::string& pod)
   {
      return call(fake, "GET", kPodsPath + "/" + pod + "/log").body;
   }

   // Runs the command line in the pod through the exec websocket, as the
   // plugin does on the fourth channel protocol, and answers the messages
   // that came back.
   std::vector<std::string> exec(const std::string& pod, const std::string& command)
   {
      WebsocketClient client(fake, false);
      // The query starts bash with all three streams and says nothing of the command, which is
      // typed into standard input below.
      std::string head =
         client.upgrade("/" + kPodsPath + "/" + pod +
                           "/exec?command=%2Fbin%2Fbash&stdin=true&stdout=true&stderr=true",
                        fake.options().token, "v4.channel.k8s.io");
      // A refused upgrade comes back as one element, the HTTP head with its body. Callers
      // recognise it by the status line at its start.
      if (head.find("HTTP/1.1 101 ") != 0)
         return {head + client.body(head)};
      // Once open, the server sends an empty message on each of the four channels, in this order.
      // They are read here so that they do not end up among the answers.
      for (int channel : {0, 1, 2, 3})
         EXPECT_EQ(FakeKubernetesApi::channelMessage(channel, ""), client.read().payload);
      // Opcode 2 is a binary frame, and channel 0 is standard input.
      client.send(2, FakeKubernetesApi::channelMessage(0, command + "\n"));
      // The shell ends with the status of the command before it, and so the final message on
      // channel 3 reports that command and not merely the shell.
      client.send(2, FakeKubernetesApi::channelMessage(0, "exit $?\n"));
      std::vector<std::string> answers;
      // Collects binary frames until one of another kind comes, normally the server's close, which
      // is then answered with a close of our own.
      for (WebsocketClient::Frame frame = client.read(); frame.opcode == 2; frame = client.read())
         answers.push_back(frame.payload);
      client.sendClose(1000);
      return answers;
   }

   // The order of these two matters: the cluster is built on the fake, so the fake must be
   // constructed first and destroyed last.
   FakeKubernetesApi fake;
   SimulatedCluster cluster{fake, fastSteps()};
};

// Compared byte for byte, channel byte included. A command that prints nothing and succeeds gives
// this as its sole answer.
const std::string kExecSucceeded =
   FakeKubernetesApi::channelMessage(3, R"({"metadata":{},"status":"Success"})");

TEST_F(SimulatedClusterTest, AJobsPodGoesFromPendingToSucceededWithEventsLogAndMetrics)
{
   std::string pod = runJob("hello", "echo hello world; sleep 0.5; echo 'second  line'");
   EXPECT_EQ(0u, pod.find("hello-"));
   // "hello-" is six characters, so the generated suffix has five.
   EXPECT_EQ(11u, pod.size());

   ASSERT_TRUE(waitForPhase(pod, "Succeeded"));
   // The job controller follows its pod.
   ASSERT_TRUE(fake.waitForObject(Resource::Jobs, [](const json::Object& job) {
      // The job is completed in a separate step after its pod has ended, so the pod's phase alone
      // does not show that the job's status is ready to read.
      return text(job, "/status/conditions/0/type") == "Complete";
   }));

   // Metrics came while it ran, in the forms a metrics server writes. Every
   // sample is replayed from the history, so that none is missed however
   // late this thread looks.
   std::set<std::string> cpuUnits;
   std::set<std::string> memoryUnits;
   std::set<std::string> windows;
   for (const std::string& line :
        lines(call(fake, "GET", kMetrics + "?watch=true&resourceVersion=1&timeoutSeconds=1").body))
   {
      // Each line is one watch event with the changed object nested in it, so the line is parsed
      // first and then its object.
      json::Object metrics = parseObject(text(parseObject(line), "/object"));
      EXPECT_EQ(pod, text(metrics, "/metadata/name"));
      std::string cpu = text(metrics, "/containers/0/usage/cpu");
      std::string memory = text(metrics, "/containers/0/usage/memory");
      // Cuts off the leading digits and keeps the unit: a reading of 250m leaves "m".
      cpuUnits.insert(cpu.substr(cpu.find_first_not_of("0123456789")));
      memoryUnits.insert(memory.substr(memory.find_first_not_of("0123456789")));
      windows.insert(text(metrics, "/window"));
      EXPECT_EQ("c", text(metrics, "/containers/0/name"));
   }
   // The sets must match whole, so at least three samples must have been taken while the pod ran,
   // one in each CPU unit.
   EXPECT_EQ((std::set<std::string>{"m", "n", "u"}), cpuUnits);
   EXPECT_EQ((std::set<std::string>{"Ki", "Mi"}), memoryUnits);
   EXPECT_EQ((std::set<std::string>{"1s"}), windows);
   EXPECT_TRUE(fake.get(Resource::PodMetrics, pod).isEmpty()); // none once it has ended

   // The job controller counts the pod's end and takes its finalizer off.
   ASSERT_TRUE(fake.waitForObject(Resource::Pods, [&](const json::Object& object) {
      return text(object, "/metadata/name") == pod &&
             text(object, "/metadata/finalizers") == "<missing>";
   }));

   // Every change of the pod, replayed from the start of the history.
   json::Object job = fake.get(Resource::Jobs, "hello");
   std::string jobUid = text(job, "/metadata/uid");
   std::vector<std::string> phases;
   std::vector<std::string> states;
   json::Object last;
   // Read after the finalizer has gone, so that its removal is in the history and last ends up
   // holding the pod's final form. The timeout of one second ends the watch, which would otherwise
   // stay open.
   const std::vector<std::string> replayed =
      lines(call(fake, "GET", kPodsPath + "?watch=true&resourceVersion=1&timeoutSeconds=1").body);
   for (const std::string& line : replayed)
   {
      json::Object event = parseObject(line);
      last = parseObject(text(event, "/object"));
      // A phase is added when it differs from the one before, so several changes within one phase
      // count once, while a return to an earlier phase would show up as an extra entry.
      if (phases.empty() || phases.back() != text(last, "/status/phase"))
         phases.push_back(text(last, "/status/phase"));
      std::string stateText = text(last, "/status/containerStatuses/0/state");
      // The state is an object whose member is named after it, such as "running", so the name of
      // its first member is taken. Before the container has a status there is no state, and the
      // change is passed over.
      json::Object state = stateText == "<missing>" ? json::Object() : parseObject(stateText);
      if (!state.isEmpty() && (states.empty() || states.back() != state.begin()->getName()))
         states.push_back(state.begin()->getName());
   }
   EXPECT_EQ((std::vector<std::string>{"Pending", "Running", "Succeeded"}), phases);
   EXPECT_EQ((std::vector<std::string>{"waiting", "running", "terminated"}), states);
   const std::vector<std::string> changes = podEvents(replayed, pod);
   // Fatal, because the check of the last two changes steps back from the end. How many changes
   // lie in between is left open.
   ASSERT_LE(3u, changes.size());
   EXPECT_EQ("ADDED Pending tracked", changes.front());
   // The pod's end and the removal of its finalizer are two separate changes. "tracked" stands for
   // the finalizer, so the last line differs from the one before by that word alone.
   EXPECT_EQ((std::vector<std::string>{"MODIFIED Succeeded 0 tracked", "MODIFIED Succeeded 0"}),
             std::vector<std::string>(changes.end() - 2, changes.end()));
   EXPECT_EQ("hello", labelOf(last, "job-name"));
   EXPECT_EQ(jobUid, labelOf(last, "controller-uid"));
   EXPECT_EQ(jobUid, text(last, "/metadata/ownerReferences/0/uid"));
   EXPECT_EQ("Job", text(last, "/metadata/ownerReferences/0/kind"));
   std::string node = text(last, "/spec/nodeName");
   EXPECT_EQ(node == "node-1" ? "127.0.0.11" : "127.0.0.12", text(last, "/status/hostIP"));
   EXPECT_EQ("0", text(last, "/status/containerStatuses/0/state/terminated/exitCode"));
   EXPECT_EQ("Completed", text(last, "/status/containerStatuses/0/state/terminated/reason"));
   EXPECT_EQ("busybox:1.36", text(last, "/status/containerStatuses/0/image"));

   EXPECT_EQ("1", text(job, "/status/succeeded"));
   // With no pod running the field is left out, not written as 0.
   EXPECT_EQ("<missing>", text(job, "/status/active"));
   EXPECT_EQ("Complete", text(job, "/status/conditions/0/type"));
   EXPECT_EQ("True", text(job, "/status/conditions/0/status"));
   EXPECT_NE("<missing>", text(job, "/status/startTime"));
   EXPECT_NE("<missing>", text(job, "/status/completionTime"));

   std::vector<std::string> events;
   for (const std::string& line :
        lines(call(fake, "GET", "api/v1/namespaces/tavrind-jobs/events?watch=true&timeoutSeconds=1")
                 .body))
   {
      json::Object event = parseObject(text(parseObject(line), "/object"));
      std::string subject = text(event, "/involvedObject/kind");
      // Events tell of the job or of its pod. The kind decides which name and uid the event must
      // carry.
      EXPECT_EQ(subject == "Pod" ? pod : "hello", text(event, "/involvedObject/name"));
      EXPECT_EQ(subject == "Pod" ? text(last, "/metadata/uid") : jobUid,
                text(event, "/involvedObject/uid"));
      events.push_back(subject + " " + text(event, "/reason") + ": " + text(event, "/message"));
   }
   // Sorted because the test is about which events there are, not the order they came in.
   // Comparing the whole list also catches a missing or doubled event.
   std::sort(events.begin(), events.end());
   EXPECT_EQ((std::vector<std::string>{
                "Job Completed: Job completed", "Job SuccessfulCreate: Created pod: " + pod,
                "Pod Created: Created container c",
                "Pod Pulled: Container image \"busybox:1.36\" already present on machine",
                "Pod Scheduled: Successfully assigned tavrind-jobs/" + pod + " to " + node,
                "Pod Started: Started container c"}),
             events);

   // The two spaces in "second  line" survive because the script quotes them.
   EXPECT_EQ("hello world\nsecond  line\n", log(pod));
   Answer followed = call(fake, "GET", kPodsPath + "/" + pod + "/log?follow=true");
   // A follow that was still waiting for more output would have run into curl's time limit and
   // given another exit code.
   EXPECT_EQ(0, followed.curlExit); // the log of an ended pod is complete
   EXPECT_EQ("hello world\nsecond  line\n", followed.body);
}

TEST_F(SimulatedClusterTest, ContainersRunTheirCommandLineAsATinyShellScript)
{
   // The name is also the job's name, so it must be unique among the cases. The exit code is a
   // string because text() answers strings.
   struct Case
   {
      std::string name;
      std::vector<std::string> command;
      std::vector<std::string> args;
      std::string log;
      std::string exitCode;
   };
   // Newline, ";" and "&&" part commands, but a ";" inside quotes is plain text. "exit 3" ends the
   // script, so "never" must not be logged. A program the simulation does not know logs nothing
   // and succeeds, and arguments without a command are run as the command line.
   const std::vector<Case> cases = {
      {"shell",
       {"/bin/sh"},
       {"-c", "echo one && echo \"two  \\\"quoted\\\"\"\necho 'three;'; sleep 0.05"},
       "one\ntwo  \"quoted\"\nthree;\n",
       "0"},
      {"bash", {"bash"}, {"-c", "echo failing; exit 3; echo never"}, "failing\n", "3"},
      {"program", {"/bin/echo"}, {"a", "b"}, "a b\n", "0"},
      {"arguments-only", {}, {"sleep", "0.05"}, "", "0"},
      {"unknown", {"/usr/bin/python3"}, {"-c", "print(1)"}, "", "0"},
   };
   // All the jobs are created before the first is waited for, so their pods run side by side and
   // the cluster has to keep them apart.
   for (const Case& c : cases)
      ASSERT_EQ(201, call(fake, "POST", kJobs, jobBody(c.name, "", c.command, c.args)).status)
         << c.name;
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      std::string pod = podOfJob(c.name);
      // The phase follows from the exit code: 0 is Succeeded, anything else Failed.
      ASSERT_TRUE(waitForPhase(pod, c.exitCode == "0" ? "Succeeded" : "Failed"));
      json::Object ended = fake.get(Resource::Pods, pod);
      EXPECT_EQ(c.exitCode, text(ended, "/status/containerStatuses/0/state/terminated/exitCode"));
      EXPECT_EQ(c.log, log(pod));
   }
}

TEST_F(SimulatedClusterTest, SigstopHoldsThePodSigcontLetsItGoOnAndSigtermFailsItWith143)
{
   std::string pod = runJob("paused", "echo before; sleep 1; echo after");
   ASSERT_TRUE(waitForPhase(pod, "Running"));
   // "-1" addresses every process in the container. The answer says that the signal was sent, not
   // what became of the pod.
   EXPECT_EQ((std::vector<std::string>{kExecSucceeded}), exec(pod, "kill -SIGSTOP -1"));
   // A stopped pod uses no CPU and does not go on.
   EXPECT_TRUE(fake.waitForObject(Resource::PodMetrics, [&](const json::Object& metrics) {
      // The name is compared as well, so that a sample of another pod cannot satisfy the wait.
      return text(metrics, "/metadata/name") == pod &&
             text(metrics, "/containers/0/usage/cpu") == "0";
   }));
   EXPECT_FALSE(waitForPhase(pod, "Succeeded", 1300ms)); // longer than its sleep
   // Without the second line in the log, the script is known to be held inside its sleep and not
   // merely late in reporting its end.
   EXPECT_EQ("before\n", log(pod));
   EXPECT_EQ((std::vector<std::string>{kExecSucceeded}), exec(pod, "kill -SIGCONT -1"));
   ASSERT_TRUE(waitForPhase(pod, "Succeeded"));
   EXPECT_EQ("before\nafter\n", log(pod));

   // SIGTERM ends the pod at once; a stopped pod keeps it until SIGCONT.
   for (bool stoppedFirst : {false, true})
   {
      SCOPED_TRACE(stoppedFirst ? "stopped first" : "running");
      // The first round's job is still there in the second, so each round needs a name of its own.
      std::string name = stoppedFirst ? "stopped" : "terminated";
      std::string target = runJob(name, "echo start; sleep 30");
      ASSERT_TRUE(waitForPhase(target, "Running"));
      if (stoppedFirst)
      {
         exec(target, "kill -SIGSTOP -1");
         // Sending the signal succeeds even though the stopped pod does not act on it yet.
         EXPECT_EQ((std::vector<std::string>{kExecSucceeded}), exec(target, "kill -SIGTERM -1"));
         // 300 ms is more than seven steps of 40 ms, time enough for the cluster to have failed
         // the pod if the signal had taken effect.
         EXPECT_FALSE(waitForPhase(target, "Failed", 300ms));
         exec(target, "kill -SIGCONT -1");
      }
      else
         EXPECT_EQ((std::vector<std::string>{kExecSucceeded}), exec(target, "kill -SIGTERM -1"));
      ASSERT_TRUE(waitForPhase(target, "Failed"));
      json::Object ended = fake.get(Resource::Pods, target);
      // 143 is 128 + 15, the shell's way of reporting an end by SIGTERM.
      EXPECT_EQ("143", text(ended, "/status/containerStatuses/0/state/terminated/exitCode"));
      EXPECT_EQ("Error", text(ended, "/status/containerStatuses/0/state/terminated/reason"));
      EXPECT_EQ("start\n", log(target));
      // The job's failure is recorded after the pod's, hence another wait. The name is matched
      // because earlier jobs are still listed.
      ASSERT_TRUE(fake.waitForObject(Resource::Jobs, [&](const json::Object& job) {
         return text(job, "/metadata/name") == name && text(job, "/status/failed") == "1";
      }));
      json::Object job = fake.get(Resource::Jobs, name);
      EXPECT_EQ("Failed", text(job, "/status/conditions/0/type"));
      // The limit is 0, so this first failure already exceeds it.
      EXPECT_EQ("BackoffLimitExceeded", text(job, "/status/conditions/0/reason"));
      // Only success sets a completion time; a failed job has its condition but no such field.
      EXPECT_EQ("<missing>", text(job, "/status/completionTime"));
   }

   // An ended pod takes no exec, and a command other than the signals fails
   // as a shell would.
   std::vector<std::string> refused = exec(pod, "kill -SIGCONT -1");
   // exec answers a single element when the upgrade is refused, so the count must be checked
   // before the text is.
   ASSERT_EQ(1u, refused.size());
   EXPECT_EQ(0u, refused[0].find("HTTP/1.1 400 ")) << refused[0];
   EXPECT_NE(std::string::npos,
             refused[0].find(
                "cannot exec into a container in a completed pod; current phase is Succeeded"));
   std::string busy = runJob("busy", "sleep 30");
   ASSERT_TRUE(waitForPhase(busy, "Running"));
   std::vector<std::string> failed = exec(busy, "date");
   // A failing command gives two messages: its error text on channel 2, then the final status on
   // channel 3.
   ASSERT_EQ(2u, failed.size());
   EXPECT_EQ(FakeKubernetesApi::channelMessage(2, "bash: line 1: date: command not found\n"),
             failed[0]);
   // The first byte is the channel number, and the JSON starts after it.
   EXPECT_EQ("Failure", text(parseObject(failed[1].substr(1)), "/status"));
   // 127 is a shell's status for a command it cannot find, passed on by the "exit $?" that exec
   // sends.
   EXPECT_EQ("127", text(parseObject(failed[1].substr(1)), "/details/causes/0/message"));
   // A failed command in an exec leaves the pod's own script alone.
   EXPECT_EQ("Running", phaseOf(busy));
}

TEST_F(SimulatedClusterTest, AttachWritesStandardInputIntoTheLogOfARunningPod)
{
   std::string pod = runJob("reader", "echo ready; sleep 30");
   ASSERT_TRUE(waitForPhase(pod, "Running"));
   {
      WebsocketClient client(fake, false);
      ASSERT_EQ(
         0u,
         client.upgrade("/" + kPodsPath + "/" + pod + "/attach?stdin=true", fake.options().token)
            .find("HTTP/1.1 101 "));
      // This attach asks for standard input alone, so channels 0 and 3 are opened, where exec with
      // all streams opens four.
      EXPECT_EQ(FakeKubernetesApi::channelMessage(0, ""), client.read().payload);
      EXPECT_EQ(FakeKubernetesApi::channelMessage(3, ""), client.read().payload);
      client.send(2, FakeKubernetesApi::channelMessage(0, "typed input\n"));
      client.sendClose(1000);
      // Opcode 8 is a close frame: the server answers our close with its own.
      EXPECT_EQ(8, client.read().opcode);
   }
   std::string written;
   // Nothing tells the client when its input has reached the log, so the log is polled, at most
   // 200 times with 10 ms between, about two seconds plus the calls. It stops as soon as the text
   // matches.
   for (int i = 0; i < 200 && written != "ready\ntyped input\n";
        ++i, std::this_thread::sleep_for(10ms))
      written = log(pod);
   EXPECT_EQ("ready\ntyped input\n", written);

   // A pod whose container has not started takes no attach.
   FakeKubernetesApi slowFake;
   // With steps of 10 s the pod is still waiting for its container when the attach below comes. It
   // needs a fake of its own, as the fixture's cluster runs on short steps.
   SimulatedCluster slow(slowFake, fastSteps(10s));
   ASSERT_EQ(201, call(slowFake, "POST", kJobs, jobBody("late", "sleep 1")).status);
   std::string late;
   ASSERT_TRUE(slowFake.waitForObject(Resource::Pods, [&](const json::Object& object) {
      // This fake has had one job, so the first pod seen is the right one.
      late = text(object, "/metadata/name");
      return true;
   }));
   WebsocketClient client(slowFake, false);
   std::string head =
      client.upgrade("/" + kPodsPath + "/" + late + "/attach?stdin=true", slowFake.options().token);
   // The upgrade is refused with an ordinary HTTP answer, whose body is a JSON status with the
   // reason in its message.
   EXPECT_EQ(0u, head.find("HTTP/1.1 400 ")) << head;
   EXPECT_EQ("container \"c\" in pod \"" + late + "\" is waiting to start: ContainerCreating",
             text(parseObject(client.body(head)), "/message"));
}

// A pod being deleted ends as its kubelet ends it: SIGTERM fails a running
// one with 143 (one that ignores SIGTERM is killed with 137 once its grace
// has run out, and so is one deleted without grace) and ends its log, the
// kubelet then deletes it with grace 0, the job controller takes its
// finalizer off, and it goes, never running again in between.
TEST_F(SimulatedClusterTest, ADeletedPodEndsAsItsKubeletEndsIt)
{
   // One way of deleting a pod, with the exact changes a watch must show from the deletion on.
   struct Case
   {
      const char* name;
      std::string script;
      int grace;      // terminationGracePeriodSeconds; -1 for none (30)
      bool deleteJob; // with "Background"; else the pod, without grace
      std::vector<std::string> events;
   };
   // An event gives the phase, the exit code once ended, the grace left after "deleting", and
   // "tracked" while the finalizer is on. 143 is 128 + 15 for SIGTERM, 137 is 128 + 9 for SIGKILL.
   // "doomed" goes from grace 30 to 0 in a change of its own; "cut" starts at 0, so that change is
   // absent and four events remain instead of five.
   const std::vector<Case> cases = {
      {"doomed",
       "echo up; sleep 30",
       -1,
       true,
       {"MODIFIED Running deleting 30 tracked", "MODIFIED Failed 143 deleting 30 tracked",
        "MODIFIED Failed 143 deleting 0 tracked", "MODIFIED Failed 143 deleting 0",
        "DELETED Failed 143 deleting 0"}},
      {"stubborn",
       "trap '' TERM; echo up; sleep 30",
       1,
       true,
       {"MODIFIED Running deleting 1 tracked", "MODIFIED Failed 137 deleting 1 tracked",
        "MODIFIED Failed 137 deleting 0 tracked", "MODIFIED Failed 137 deleting 0",
        "DELETED Failed 137 deleting 0"}},
      {"cut",
       "echo up; sleep 30",
       -1,
       false,
       {"MODIFIED Running deleting 0 tracked", "MODIFIED Failed 137 deleting 0 tracked",
        "MODIFIED Failed 137 deleting 0", "DELETED Failed 137 deleting 0"}},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      json::Object job = parseObject(jobBody(c.name, c.script));
      // A negative grace leaves the field out, and the default of 30 seconds then shows in the
      // events. The setter answers an error, so false means that it worked.
      if (c.grace >= 0)
      {
         ASSERT_FALSE(job.setValueAtPointerPath("/spec/template/spec/terminationGracePeriodSeconds",
                                                c.grace));
      }
      ASSERT_EQ(201, call(fake, "POST", kJobs, job.write()).status);
      const std::string pod = podOfJob(c.name);
      ASSERT_TRUE(waitForPhase(pod, "Running"));
      // The follower must be connected before the deletion, or it could come too late to see the
      // log end. Starting it does not guarantee that, so the next line waits until the fake counts
      // it.
      StreamReader follower(fake, kPodsPath + "/" + pod + "/log?follow=true");
      ASSERT_TRUE(fake.waitForLogFollowers(pod, 1));
      // Starting from the current version leaves out the pod's way to Running, so the expected
      // list begins with the deletion.
      StreamReader watch(fake, kPodsPath + "?watch=true&resourceVersion=" + fake.resourceVersion());
      ASSERT_TRUE(fake.waitForWatches(Resource::Pods, 1));
      // A pod that ignores SIGTERM takes no harm from one of its own either.
      if (c.script.find("trap") == 0)
      {
         // If this signal did end the pod, the watch would show a failure before the deletion and
         // the list would not match.
         EXPECT_EQ((std::vector<std::string>{kExecSucceeded}), exec(pod, "kill -SIGTERM -1"));
      }

      // Deleting the job in the background leaves its pod to be removed by the cluster, with the
      // pod's own grace. The other case deletes the pod directly and overrides the grace with 0.
      Answer deleted =
         c.deleteJob
            ? call(fake, "DELETE", kJobs + "/" + c.name, R"({"propagationPolicy":"Background"})")
            : call(fake, "DELETE", kPodsPath + "/" + pod + "?gracePeriodSeconds=0");
      EXPECT_EQ(200, deleted.status) << deleted.body;
      // finish() waits for curl to end by itself, so exit 0 shows that the log stream was closed
      // properly when the pod ended.
      ProgramResult followed = follower.finish();
      EXPECT_EQ(0, followed.exitCode);
      EXPECT_EQ("up\n", followed.out);
      // The removal must have happened before the watch is ended below, or the DELETED event could
      // be missing from it.
      EXPECT_TRUE(fake.waitForRemoval(Resource::Pods, pod));
      EXPECT_TRUE(fake.get(Resource::PodMetrics, pod).isEmpty());
      // Events are objects of their own and can still be found by the pod's name after the pod has
      // gone.
      EXPECT_TRUE(fake.waitForObject(Resource::Events, [&](const json::Object& event) {
         return text(event, "/involvedObject/name") == pod && text(event, "/reason") == "Killing";
      }));
      // This watch was opened without a timeout, so the test has to end it for finish() to return.
      fake.endWatches(Resource::Pods, StreamEnd::Finish);
      // One writer of the end: the cluster, as the pod's kubelet.
      EXPECT_EQ(c.events, podEvents(lines(watch.finish().out), pod));
      // A pod deleted on its own fails its job, which may not retry it.
      if (!c.deleteJob)
      {
         // Checked for this case alone, since in the others the job itself has been deleted.
         EXPECT_TRUE(fake.waitForObject(Resource::Jobs, [&c](const json::Object& object) {
            return text(object, "/metadata/name") == c.name &&
                   text(object, "/status/conditions/0/type") == "Failed";
         }));
      }
   }
}

} // namespace
} // namespace kubernetes
} // namespace test
} // namespace tavrind
