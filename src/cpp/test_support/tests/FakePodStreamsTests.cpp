#include <test_support/RunProgram.hpp>
#include <test_support/http/TestPki.hpp>
#include <test_support/kubernetes/FakeKubernetesApi.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "WebsocketTestClient.hpp"

namespace tavrind {
namespace test {
namespace kubernetes {
namespace {

using namespace std::chrono_literals;

std::string channel(int number, const std::string& data)
{
   return FakeKubernetesApi::channelMessage(number, data);
}

const std::string kPods = "/api/v1/namespaces/tavrind-jobs/pods/";

// The shell ends, and its status comes, only once its standard input is
// closed (or it is told to exit).
TEST(FakePodStreamsTest, ExecSignalsReadinessTakesStdinAndEndsWithAStatus)
{
   FakeKubernetesApi fake;
   fake.put(Resource::Pods, podObject("job-pod-1", "job", "Running"));
   WebsocketClient client(fake, false);
   std::string head = client.upgrade(
      kPods + "job-pod-1/exec?command=%2Fbin%2Fbash&stdin=true&stdout=true&stderr=true",
      fake.options().token, "v6.channel.k8s.io, v5.channel.k8s.io,v4.channel.k8s.io");
   ASSERT_EQ(0u, head.find("HTTP/1.1 101 ")) << head;
   // The accept value of the protocol's own example key.
   EXPECT_NE(std::string::npos, head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")) << head;
   EXPECT_NE(std::string::npos, head.find("Sec-WebSocket-Protocol: v5.channel.k8s.io\r\n")) << head;

   for (int expected : {0, 1, 2, 3})
   {
      WebsocketClient::Frame ready = client.read();
      EXPECT_EQ(2, ready.opcode);
      EXPECT_EQ(channel(expected, ""), ready.payload);
   }
   client.send(2, channel(0, "kill -SIGSTOP -1\n"));
   ASSERT_TRUE(fake.waitForPodStreamMessages(0, 1));
   client.send(2, std::string("\xff\x00", 2)); // standard input ends
   WebsocketClient::Frame status = client.read();
   EXPECT_EQ(2, status.opcode);
   EXPECT_EQ(channel(3, "{\"metadata\":{},\"status\":\"Success\"}"), status.payload);
   WebsocketClient::Frame close = client.read();
   EXPECT_EQ(8, close.opcode);
   EXPECT_EQ(std::string("\x03\xe8", 2), close.payload.substr(0, 2)); // 1000
   client.sendClose(1000);

   ASSERT_TRUE(fake.waitForPodStreamClosed(0));
   PodStreamRecord record = fake.podStreams()[0];
   EXPECT_EQ("job-pod-1", record.pod);
   EXPECT_EQ("exec", record.subresource);
   http::RecordedRequest upgrade;
   upgrade.target = record.target;
   upgrade.headers = record.headers;
   EXPECT_EQ("/bin/bash", upgrade.queryValue("command"));
   EXPECT_EQ("v5.channel.k8s.io", record.subprotocol);
   ASSERT_EQ(2u, record.received.size());
   EXPECT_EQ(18u, record.received[0].size());
   EXPECT_EQ(channel(0, "kill -SIGSTOP -1\n"), record.received[0]);
   EXPECT_TRUE(record.binaryOnly);
   EXPECT_EQ(1000, record.clientCloseCode);
   EXPECT_EQ("Bearer fake7f3c9a1e5b2d4068token", upgrade.header("authorization"));
}

TEST(FakePodStreamsTest, AttachOverTlsCarriesChannelBytesBothWays)
{
   FakeKubernetesOptions options;
   options.tls = true;
   options.identity = http::TestPki::shared().server();
   FakeKubernetesApi fake(options);
   fake.put(Resource::Pods, podObject("p", "job", "Running"));
   WebsocketClient client(fake, true);
   ASSERT_EQ(
      0u,
      client.upgrade(kPods + "p/attach?stdin=true", fake.options().token).find("HTTP/1.1 101 "));
   EXPECT_EQ(channel(0, ""), client.read().payload);
   EXPECT_EQ(channel(3, ""), client.read().payload);

   client.send(2, channel(0, ""));
   client.send(2, channel(0, std::string(300, 'i') + "\n"));
   client.send(1, "text");
   ASSERT_TRUE(fake.waitForPodStreamMessages(0, 3));
   fake.sendOnPodStream(0, channel(1, "out"));
   fake.sendOnPodStream(0, channel(2, std::string(70000, 'e')));
   EXPECT_EQ(channel(1, "out"), client.read().payload);
   EXPECT_EQ(channel(2, std::string(70000, 'e')), client.read().payload);

   client.sendClose(1000);
   EXPECT_EQ(8, client.read().opcode); // the server answers the close
   ASSERT_TRUE(fake.waitForPodStreamClosed(0));
   PodStreamRecord record = fake.podStreams()[0];
   EXPECT_EQ(
      (std::vector<std::string>{channel(0, ""), channel(0, std::string(300, 'i') + "\n"), "text"}),
      record.received);
   EXPECT_FALSE(record.binaryOnly);
   EXPECT_EQ(1000, record.clientCloseCode);
}

TEST(FakePodStreamsTest, ScriptedEndingsAndRefusals)
{
   FakeKubernetesApi fake;
   fake.put(Resource::Pods, podObject("p", "job", "Running"));

   PodStreamScript silent;
   silent.mode = PodStreamScript::Mode::CloseWithoutMessage;
   fake.setPodStreamScript("exec", silent);
   {
      WebsocketClient client(fake, false);
      ASSERT_EQ(0u, client
                       .upgrade(kPods + "p/exec?command=%2Fbin%2Fbash&stdin=true",
                                "fake7f3c9a1e5b2d4068token")
                       .find("HTTP/1.1 101"));
      EXPECT_EQ(8, client.read().opcode); // a close before any message
      client.sendClose(1000);
      ASSERT_TRUE(fake.waitForPodStreamClosed(0));
      EXPECT_TRUE(fake.podStreams()[0].received.empty());
   }

   PodStreamScript refused;
   refused.mode = PodStreamScript::Mode::Refuse;
   refused.refuseStatus = 403;
   fake.setPodStreamScript("attach", refused);
   struct Case
   {
      const char* name;
      std::string target;
      std::string token;
      std::string answer;
      std::string subprotocols;
   };
   std::vector<Case> cases = {
      {"scripted refusal", kPods + "p/attach?stdin=true", "fake7f3c9a1e5b2d4068token",
       "HTTP/1.1 403 Forbidden", ""},
      {"missing pod", kPods + "nope/exec?stdin=true", "fake7f3c9a1e5b2d4068token",
       "HTTP/1.1 404 Not Found", ""},
      {"wrong token", kPods + "p/exec?stdin=true", "other", "HTTP/1.1 401 Unauthorized", ""},
      {"only unknown subprotocols offered", kPods + "p/exec?stdin=true",
       "fake7f3c9a1e5b2d4068token", "HTTP/1.1 400 Bad Request",
       "v9.channel.k8s.io, base64.channel.k8s.io"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      WebsocketClient client(fake, false);
      std::string head = client.upgrade(c.target, c.token, c.subprotocols);
      EXPECT_EQ(0u, head.find(c.answer)) << head;
      EXPECT_NE(std::string::npos, head.find("Content-Type: application/json"));
   }
   EXPECT_EQ(1u, fake.podStreams().size());

   // Without the upgrade there is no websocket either.
   if (haveProgram("curl"))
   {
      ProgramResult plain = runProgram(
         "curl", {"--silent", "--header", "Authorization: Bearer fake7f3c9a1e5b2d4068token",
                  fake.apiUrl() + kPods.substr(1) + "p/exec?stdin=true"});
      EXPECT_NE(std::string::npos, plain.out.find("Upgrade request required")) << plain.out;
   }
}

} // namespace
} // namespace kubernetes
} // namespace test
} // namespace tavrind
