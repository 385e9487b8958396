#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <shared_core/json/Json.hpp>
#include <test_support/RunProgram.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/http/TestPki.hpp>
#include <test_support/kubernetes/FakeKubernetesApi.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

namespace tavrind {
namespace test {
namespace kubernetes {
namespace {

using namespace std::chrono_literals;
namespace json = core::json;

std::vector<std::string> names(const std::string& listText)
{
   json::Object list;
   EXPECT_FALSE(list.parse(listText)) << listText;
   std::vector<std::string> result;
   json::Array items = list["items"].getArray();
   for (unsigned i = 0; i < items.getSize(); ++i)
   {
      json::Object item = items.getValueAt(i).getObject();
      result.push_back(item["kind"].getString() + "/" +
                       item["metadata"].getObject()["name"].getString());
   }
   return result;
}

// A kubeconfig in the directory for the server, trusting the CA file, with
// the token read from the directory's file "token" (never on a command line).
void writeKubeconfig(const TempDir& home, const std::string& server, const std::string& caFile,
                     const std::string& namespaceName)
{
   std::ofstream(home.file("kubeconfig"))
      << "apiVersion: v1\nkind: Config\n"
      << "clusters:\n- name: fake\n  cluster:\n    server: " << server << "\n"
      << "    certificate-authority: " << caFile << "\n"
      << "users:\n- name: tester\n  user:\n    tokenFile: " << home.file("token") << "\n"
      << "contexts:\n- name: fake\n  context:\n    cluster: fake\n    user: tester\n"
      << "    namespace: " << namespaceName << "\n"
      << "current-context: fake\n";
}

std::vector<std::string> kubectlEnvironment(const TempDir& home)
{
   return {"KUBECONFIG=" + home.file("kubeconfig"), "HOME=" + home.path()};
}

// Runs kubectl with that kubeconfig; answers its output, expecting success.
std::function<std::string(std::vector<std::string>)> kubectlIn(const TempDir& home)
{
   return [&home](std::vector<std::string> arguments) {
      arguments.insert(arguments.begin(),
                       {"--request-timeout=20s", "--cache-dir=" + home.file("cache")});
      ProgramResult result = runProgram("kubectl", arguments, 60s, kubectlEnvironment(home));
      EXPECT_EQ(0, result.exitCode) << result.err;
      return result.out;
   };
}

// kubectl, a client written apart from this project, reads the fake over
// TLS with a kubeconfig of the test's own.
TEST(FakeKubernetesClientsTest, KubectlReadsJobsPodsEventsAndLogs)
{
   if (!haveProgram("kubectl") || !haveProgram("openssl"))
      GTEST_SKIP() << "kubectl or openssl is not installed (scripts/install-deps)";
   FakeKubernetesOptions options;
   options.tls = true;
   options.identity = http::TestPki::shared().server();
   FakeKubernetesApi fake(options);
   fake.put(Resource::Jobs, jobObject("hello"));
   fake.put(Resource::Pods, podObject("hello-abcde", "hello", "Running"));
   fake.put(Resource::Pods, podObject("other-fghij", "other", "Succeeded"));
   fake.put(Resource::Events,
            eventObject("hello-abcde.1", "hello-abcde", "Started", "Started container c"));
   fake.appendPodLog("hello-abcde", "hello from the pod\n");

   TempDir home;
   std::ofstream(home.file("token")) << fake.options().token << "\n";
   writeKubeconfig(home, fake.apiUrl(), http::TestPki::shared().caFile(),
                   fake.options().namespaceName);
   std::vector<std::string> environment = kubectlEnvironment(home);
   auto kubectl = kubectlIn(home);

   EXPECT_EQ((std::vector<std::string>{"Job/hello"}),
             names(kubectl({"get", "jobs", "-o", "json"})));
   EXPECT_EQ((std::vector<std::string>{"Pod/hello-abcde", "Pod/other-fghij"}),
             names(kubectl({"get", "pods", "-o", "json"})));
   EXPECT_EQ((std::vector<std::string>{"Pod/hello-abcde"}),
             names(kubectl({"get", "pods", "-l", "job-name=hello", "-o", "json"})));
   EXPECT_EQ((std::vector<std::string>{"Event/hello-abcde.1"}),
             names(kubectl({"get", "events", "-o", "json"})));
   EXPECT_EQ("hello from the pod\n", kubectl({"logs", "hello-abcde"}));

   ProgramResult missing = runProgram(
      "kubectl", {"--cache-dir=" + home.file("cache"), "get", "job", "nope"}, 60s, environment);
   EXPECT_NE(0, missing.exitCode);
   EXPECT_NE(std::string::npos, missing.err.find("jobs.batch \"nope\" not found")) << missing.err;

   // Every request carried the token.
   for (const http::RecordedRequest& request : fake.server().requests())
      EXPECT_EQ("Bearer fake7f3c9a1e5b2d4068token", request.header("Authorization"))
         << request.target;
}

// The program as a simulated cluster, read by kubectl as a user of the
// launcher would: a job created through the API runs to its end, and kubectl
// lists the job, its pod and their events, and reads the pod's log.
TEST(FakeKubernetesClientsTest, KubectlFollowsAJobOfTheSimulatedCluster)
{
   if (!haveProgram("kubectl") || !haveProgram("curl") || !haveProgram("openssl"))
      GTEST_SKIP() << "kubectl, curl or openssl is not installed (scripts/install-deps)";
   const http::TestPki& pki = http::TestPki::shared();
   TempDir home;
   std::ofstream(home.file("token")) << "simulation-token\n";
   BackgroundProgram program;
   ASSERT_TRUE(program.start(TAVRIND_FAKE_KUBERNETES_PROGRAM,
                             {"--simulate", "--step-ms", "50", "--token-file", home.file("token"),
                              "--tls-cert", pki.server().certificateFile, "--tls-key",
                              pki.server().keyFile}));
   std::string url;
   ASSERT_TRUE(program.readLine(&url));
   writeKubeconfig(home, url, pki.caFile(), "tavrind-jobs");
   auto kubectl = kubectlIn(home);

   ProgramResult created = runProgram(
      "curl",
      {"--silent", "--max-time", "20", "--cacert", pki.caFile(), "--header",
       "Authorization: Bearer simulation-token", "--header", "Content-Type: application/json",
       "--data-binary",
       R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"hello"},"spec":{"backoffLimit":0,)"
       R"("template":{"spec":{"restartPolicy":"Never","containers":[{"name":"c","image":"busybox",)"
       R"("command":["/bin/sh"],"args":["-c","echo hello from the job; sleep 0.2; echo done"]}]}}}})",
       url + "apis/batch/v1/namespaces/tavrind-jobs/jobs"});
   ASSERT_NE(std::string::npos, created.out.find("\"name\":\"hello\""))
      << created.out << created.err;

   json::Object job;
   for (int attempt = 0; attempt < 100; ++attempt)
   {
      json::Object jobs;
      ASSERT_FALSE(jobs.parse(kubectl({"get", "jobs", "-o", "json"})));
      job = jobs["items"].getArray().getValueAt(0).getObject();
      if (job["status"].getObject()["succeeded"].getInt() == 1)
         break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   }
   EXPECT_EQ(1, job["status"].getObject()["succeeded"].getInt()) << job.write();

   std::vector<std::string> pods =
      names(kubectl({"get", "pods", "-l", "job-name=hello", "-o", "json"}));
   ASSERT_EQ(1u, pods.size());
   std::string pod = pods[0].substr(std::string("Pod/").size());
   EXPECT_EQ(0u, pod.find("hello-"));
   json::Object podObject;
   ASSERT_FALSE(podObject.parse(kubectl({"get", "pod", pod, "-o", "json"})));
   EXPECT_EQ("Succeeded", podObject["status"].getObject()["phase"].getString());

   json::Object events;
   ASSERT_FALSE(events.parse(kubectl({"get", "events", "-o", "json"})));
   std::set<std::string> reasons;
   for (const json::Value& event : events["items"].getArray())
      reasons.insert(event.getObject()["reason"].getString());
   for (const char* reason :
        {"SuccessfulCreate", "Scheduled", "Pulled", "Created", "Started", "Completed"})
      EXPECT_EQ(1u, reasons.count(reason)) << reason;

   EXPECT_EQ("hello from the job\ndone\n", kubectl({"logs", pod}));
   EXPECT_EQ("hello from the job\ndone\n", kubectl({"logs", "--follow", pod}));
   program.closeInput();
   int exitCode = -1;
   ASSERT_TRUE(program.waitForExit(&exitCode));
   EXPECT_EQ(0, exitCode);
}

TEST(FakeKubernetesClientsTest, TheProgramServesUntilItsInputEnds)
{
   if (!haveProgram("curl"))
      GTEST_SKIP() << "curl is not installed (scripts/install-deps)";
   TempDir directory;
   std::ofstream(directory.file("token")) << "program-token\n";
   BackgroundProgram program;
   ASSERT_TRUE(program.start(TAVRIND_FAKE_KUBERNETES_PROGRAM,
                             {"--namespace", "e2e", "--token-file", directory.file("token"),
                              "--node", "node-1=127.0.0.1"}));
   std::string url;
   ASSERT_TRUE(program.readLine(&url));
   EXPECT_EQ(0u, url.find("http://127.0.0.1:"));

   ProgramResult nodes =
      runProgram("curl", {"--silent", "--max-time", "20", "--header",
                          "Authorization: Bearer program-token", url + "api/v1/nodes"});
   json::Object list;
   ASSERT_FALSE(list.parse(nodes.out)) << nodes.out;
   EXPECT_EQ("NodeList", list["kind"].getString());
   EXPECT_EQ(1u, list["items"].getArray().getSize());
   ProgramResult denied =
      runProgram("curl", {"--silent", "--write-out", "%{http_code}", "--output", "/dev/null",
                          url + "apis/batch/v1/namespaces/e2e/jobs"});
   EXPECT_EQ("401", denied.out);

   program.closeInput();
   int exitCode = -1;
   ASSERT_TRUE(program.waitForExit(&exitCode));
   EXPECT_EQ(0, exitCode);
}

} // namespace
} // namespace kubernetes
} // namespace test
} // namespace tavrind
