#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <test_support/RunProgram.hpp>
#include <test_support/http/TestPki.hpp>
#include <test_support/kubernetes/FakeKubernetesApi.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

namespace tavrind {
namespace test {
namespace kubernetes {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A small websocket client written here from the protocol's rules, to check
// the server side apart from websocketpp's own client: sends masked frames,
// reads unmasked ones. Every read is bounded by a watchdog that shuts the
// socket down when the test's time is up.
class WebsocketClient
{
public:
   struct Frame
   {
      int opcode = -1; // -1: the connection ended
      std::string payload;
   };

   explicit WebsocketClient(const FakeKubernetesApi& fake, bool tls)
      : context_(asio::ssl::context::tls_client), stream_(io_, context_), tls_(tls)
   {
      if (tls)
      {
         context_.load_verify_file(http::TestPki::shared().caFile());
         context_.set_verify_mode(asio::ssl::verify_peer);
      }
      tcp().connect({asio::ip::make_address("127.0.0.1"), const_cast<FakeKubernetesApi&>(fake).server().port()});
      watchdog_ = std::thread([this] {
         std::unique_lock<std::mutex> lock(mutex_);
         if (!done_.wait_for(lock, 20s, [this] { return finished_; }))
            ::shutdown(tcp().native_handle(), SHUT_RDWR);
      });
      if (tls)
         stream_.handshake(asio::ssl::stream_base::client);
   }

   ~WebsocketClient()
   {
      {
         std::lock_guard<std::mutex> lock(mutex_);
         finished_ = true;
      }
      done_.notify_all();
      watchdog_.join();
   }

   // Sends the upgrade request; answers the status line and headers.
   std::string upgrade(const std::string& target, const std::string& token)
   {
      std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " + token + "\r\n\r\n";
      writeAll(request);
      boost::system::error_code ec;
      size_t end = tls_ ? asio::read_until(stream_, asio::dynamic_buffer(input_), "\r\n\r\n", ec)
                        : asio::read_until(tcp(), asio::dynamic_buffer(input_), "\r\n\r\n", ec);
      if (ec)
         return input_;
      std::string head = input_.substr(0, end);
      input_.erase(0, end);
      return head;
   }

   void send(int opcode, const std::string& payload)
   {
      std::string frame(1, static_cast<char>(0x80 | opcode));
      const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
      if (payload.size() < 126)
         frame += static_cast<char>(0x80 | payload.size());
      else
      {
         frame += static_cast<char>(0x80 | 126);
         frame += static_cast<char>(payload.size() >> 8);
         frame += static_cast<char>(payload.size() & 0xff);
      }
      frame.append(reinterpret_cast<const char*>(mask), 4);
      for (size_t i = 0; i < payload.size(); ++i)
         frame += static_cast<char>(payload[i] ^ mask[i % 4]);
      writeAll(frame);
   }

   void sendClose(int code) { send(8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)}); }

   Frame read()
   {
      Frame frame;
      std::string header;
      if (!take(2, &header))
         return frame;
      unsigned char first = header[0];
      unsigned char second = header[1];
      EXPECT_EQ(0, second & 0x80) << "a server's frames are not masked";
      uint64_t length = second & 0x7f;
      std::string extended;
      if (length == 126 && take(2, &extended))
         length = (static_cast<unsigned char>(extended[0]) << 8) | static_cast<unsigned char>(extended[1]);
      else if (length == 127 && take(8, &extended))
      {
         length = 0;
         for (char c : extended)
            length = (length << 8) | static_cast<unsigned char>(c);
      }
      if (!take(static_cast<size_t>(length), &frame.payload))
         return Frame();
      frame.opcode = first & 0x0f;
      return frame;
   }

private:
   asio::ip::tcp::socket& tcp() { return stream_.next_layer(); }

   void writeAll(const std::string& bytes)
   {
      if (tls_)
         asio::write(stream_, asio::buffer(bytes));
      else
         asio::write(tcp(), asio::buffer(bytes));
   }

   bool take(size_t size, std::string* out)
   {
      boost::system::error_code ec;
      if (input_.size() < size)
      {
         size_t missing = size - input_.size();
         if (tls_)
            asio::read(stream_, asio::dynamic_buffer(input_), asio::transfer_at_least(missing), ec);
         else
            asio::read(tcp(), asio::dynamic_buffer(input_), asio::transfer_at_least(missing), ec);
      }
      if (input_.size() < size)
         return false;
      *out = input_.substr(0, size);
      input_.erase(0, size);
      return true;
   }

   asio::io_context io_;
   asio::ssl::context context_;
   asio::ssl::stream<asio::ip::tcp::socket> stream_;
   bool tls_;
   std::string input_;
   std::thread watchdog_;
   std::mutex mutex_;
   std::condition_variable done_;
   bool finished_ = false;
};

std::string channel(int number, const std::string& data)
{
   return FakeKubernetesApi::channelMessage(number, data);
}

const std::string kPods = "/api/v1/namespaces/tavrind-jobs/pods/";

TEST(FakePodStreamsTest, ExecSignalsReadinessTakesStdinAndEndsWithAStatus)
{
   FakeKubernetesApi fake;
   fake.put(Resource::Pods, podObject("job-pod-1", "job", "Running"));
   WebsocketClient client(fake, false);
   std::string head = client.upgrade(kPods + "job-pod-1/exec?command=%2Fbin%2Fbash&stdin=true&stdout=true&stderr=true",
                                     fake.options().token);
   ASSERT_EQ(0u, head.find("HTTP/1.1 101 ")) << head;
   // The accept value of the protocol's own example key.
   EXPECT_NE(std::string::npos, head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")) << head;

   for (int expected : {0, 1, 2, 3})
   {
      WebsocketClient::Frame ready = client.read();
      EXPECT_EQ(2, ready.opcode);
      EXPECT_EQ(channel(expected, ""), ready.payload);
   }
   client.send(2, channel(0, "kill -SIGSTOP -1\n"));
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
   ASSERT_EQ(1u, record.received.size());
   EXPECT_EQ(18u, record.received[0].size());
   EXPECT_EQ(channel(0, "kill -SIGSTOP -1\n"), record.received[0]);
   EXPECT_TRUE(record.binaryOnly);
   EXPECT_EQ(1000, record.clientCloseCode);
   EXPECT_EQ("Bearer test-token", upgrade.header("authorization"));
}

TEST(FakePodStreamsTest, AttachOverTlsCarriesChannelBytesBothWays)
{
   FakeKubernetesOptions options;
   options.tls = true;
   options.identity = http::TestPki::shared().server();
   FakeKubernetesApi fake(options);
   fake.put(Resource::Pods, podObject("p", "job", "Running"));
   WebsocketClient client(fake, true);
   ASSERT_EQ(0u, client.upgrade(kPods + "p/attach?stdin=true", fake.options().token).find("HTTP/1.1 101 "));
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
   EXPECT_EQ((std::vector<std::string>{channel(0, ""), channel(0, std::string(300, 'i') + "\n"), "text"}),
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
      ASSERT_EQ(0u, client.upgrade(kPods + "p/exec?command=%2Fbin%2Fbash&stdin=true", "test-token").find("HTTP/1.1 101"));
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
   };
   std::vector<Case> cases = {
      {"scripted refusal", kPods + "p/attach?stdin=true", "test-token", "HTTP/1.1 403 Forbidden"},
      {"missing pod", kPods + "nope/exec?stdin=true", "test-token", "HTTP/1.1 404 Not Found"},
      {"wrong token", kPods + "p/exec?stdin=true", "other", "HTTP/1.1 401 Unauthorized"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      WebsocketClient client(fake, false);
      std::string head = client.upgrade(c.target, c.token);
      EXPECT_EQ(0u, head.find(c.answer)) << head;
      EXPECT_NE(std::string::npos, head.find("Content-Type: application/json"));
   }
   EXPECT_EQ(1u, fake.podStreams().size());

   // Without the upgrade there is no websocket either.
   if (haveProgram("curl"))
   {
      ProgramResult plain = runProgram("curl", {"--silent", "--header", "Authorization: Bearer test-token",
                                                fake.apiUrl() + kPods.substr(1) + "p/exec?stdin=true"});
      EXPECT_NE(std::string::npos, plain.out.find("Upgrade request required")) << plain.out;
   }
}

} // namespace
} // namespace kubernetes
} // namespace test
} // namespace tavrind
