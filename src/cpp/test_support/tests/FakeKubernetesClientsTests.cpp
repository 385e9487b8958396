#include <fstream>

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
      result.push_back(item["kind"].getString() + "/" + item["metadata"].getObject()["name"].getString());
   }
   return result;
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
   fake.put(Resource::Events, eventObject("hello-abcde.1", "hello-abcde", "Started", "Started container c"));
   fake.appendPodLog("hello-abcde", "hello from the pod\n");

   TempDir home;
   std::ofstream(home.file("token")) << fake.options().token << "\n";
   std::ofstream(home.file("kubeconfig"))
      << "apiVersion: v1\nkind: Config\n"
      << "clusters:\n- name: fake\n  cluster:\n    server: " << fake.apiUrl() << "\n"
      << "    certificate-authority: " << http::TestPki::shared().caFile() << "\n"
      << "users:\n- name: tester\n  user:\n    tokenFile: " << home.file("token") << "\n"
      << "contexts:\n- name: fake\n  context:\n    cluster: fake\n    user: tester\n"
      << "    namespace: " << fake.options().namespaceName << "\n"
      << "current-context: fake\n";
   std::vector<std::string> environment = {"KUBECONFIG=" + home.file("kubeconfig"), "HOME=" + home.path()};
   auto kubectl = [&](std::vector<std::string> arguments) {
      arguments.insert(arguments.begin(), {"--request-timeout=20s", "--cache-dir=" + home.file("cache")});
      ProgramResult result = runProgram("kubectl", arguments, 60s, environment);
      EXPECT_EQ(0, result.exitCode) << result.err;
      return result.out;
   };

   EXPECT_EQ((std::vector<std::string>{"Job/hello"}), names(kubectl({"get", "jobs", "-o", "json"})));
   EXPECT_EQ((std::vector<std::string>{"Pod/hello-abcde", "Pod/other-fghij"}),
             names(kubectl({"get", "pods", "-o", "json"})));
   EXPECT_EQ((std::vector<std::string>{"Pod/hello-abcde"}),
             names(kubectl({"get", "pods", "-l", "job-name=hello", "-o", "json"})));
   EXPECT_EQ((std::vector<std::string>{"Event/hello-abcde.1"}), names(kubectl({"get", "events", "-o", "json"})));
   EXPECT_EQ("hello from the pod\n", kubectl({"logs", "hello-abcde"}));

   ProgramResult missing = runProgram("kubectl", {"--cache-dir=" + home.file("cache"), "get", "job", "nope"}, 60s,
                                      environment);
   EXPECT_NE(0, missing.exitCode);
   EXPECT_NE(std::string::npos, missing.err.find("jobs.batch \"nope\" not found")) << missing.err;

   // Every request carried the token.
   for (const http::RecordedRequest& request : fake.server().requests())
      EXPECT_EQ("Bearer test-token", request.header("Authorization")) << request.target;
}

TEST(FakeKubernetesClientsTest, TheProgramServesUntilItsInputEnds)
{
   if (!haveProgram("curl"))
      GTEST_SKIP() << "curl is not installed (scripts/install-deps)";
   TempDir directory;
   std::ofstream(directory.file("token")) << "program-token\n";
   BackgroundProgram program;
   ASSERT_TRUE(program.start(TAVRIND_FAKE_KUBERNETES_PROGRAM,
                             {"--namespace", "e2e", "--token-file", directory.file("token"), "--node",
                              "node-1=127.0.0.1"}));
   std::string url;
   ASSERT_TRUE(program.readLine(&url));
   EXPECT_EQ(0u, url.find("http://127.0.0.1:"));

   ProgramResult nodes = runProgram("curl", {"--silent", "--max-time", "20", "--header",
                                             "Authorization: Bearer program-token", url + "api/v1/nodes"});
   json::Object list;
   ASSERT_FALSE(list.parse(nodes.out)) << nodes.out;
   EXPECT_EQ("NodeList", list["kind"].getString());
   EXPECT_EQ(1u, list["items"].getArray().getSize());
   ProgramResult denied = runProgram("curl", {"--silent", "--write-out", "%{http_code}", "--output", "/dev/null",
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
