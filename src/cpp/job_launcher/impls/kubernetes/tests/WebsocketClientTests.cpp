#include <algorithm>
#include <atomic>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/weak_ptr.hpp>

#include <gtest/gtest.h>

#include <core/http/TlsClientContext.hpp>

#include "client/WebsocketClient.hpp"

#include <test_support/Latch.hpp>
#include <test_support/http/Listeners.hpp>
#include <test_support/http/TestPki.hpp>
#include <test_support/kubernetes/FakeKubernetesApi.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using test::http::TestPki;
using test::kubernetes::FakeKubernetesApi;
using test::kubernetes::FakeKubernetesOptions;
using test::kubernetes::PodStreamRecord;
using test::kubernetes::PodStreamScript;
using test::kubernetes::Resource;

const char* const kAttachPath = "api/v1/namespaces/tavrind-jobs/pods/p/attach?stdin=true";
const char* const kExecPath = "api/v1/namespaces/tavrind-jobs/pods/p/exec?command=%2Fbin%2Fbash"
                              "&stdin=true&stdout=true&stderr=true";

// The fake API server with the pod "p", plain or over TLS.
std::unique_ptr<FakeKubernetesApi> podServer(
   const FakeKubernetesOptions& options = FakeKubernetesOptions())
{
   auto server = std::make_unique<FakeKubernetesApi>(options);
   server->put(Resource::Pods, test::kubernetes::podObject("p", "job", "Running"));
   return server;
}

std::unique_ptr<FakeKubernetesApi> tlsPodServer(const test::http::TlsIdentity& identity)
{
   FakeKubernetesOptions options;
   options.tls = true;
   options.identity = identity;
   return podServer(options);
}

const core::http::Headers kAuthorization = {{"Authorization", "Bearer fake7f3c9a1e5b2d4068token"}};

// The program's shared I/O context, run by pool threads (two by default).
class IoThreads
{
public:
   explicit IoThreads(int count = 2) : work_(boost::asio::make_work_guard(io_))
   {
      for (int i = 0; i < count; ++i)
         threads_.emplace_back([this] { io_.run(); });
   }
   ~IoThreads()
   {
      work_.reset();
      for (std::thread& thread : threads_)
         thread.join();
   }
   boost::asio::io_context& io() { return io_; }

   // As the program stops: whatever is still under way is dropped.
   void stop() { io_.stop(); }

private:
   boost::asio::io_context io_;
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
   std::vector<std::thread> threads_;
};

// What one client reported. By default the message handler answers the
// first server message with one frame and a close, as the pod channels do.
struct SessionOutcome
{
   std::mutex mutex;
   std::condition_variable changed;
   int opens = 0;
   std::vector<std::string> subprotocols; // one per open
   std::vector<std::string> messages;
   int closes = 0;
   std::vector<std::pair<int, std::string>> closeCodes; // one per close
   std::vector<core::Error> errors;
   std::vector<core::Error> writeResults;

   bool waitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10))
   {
      std::unique_lock<std::mutex> lock(mutex);
      return changed.wait_for(lock, timeout, [this] { return closes + errors.size() > 0; });
   }
};

struct ClientRun
{
   boost::shared_ptr<IWebsocketClient> client;
   std::shared_ptr<SessionOutcome> outcome = std::make_shared<SessionOutcome>();
};

ClientRun execute(IoThreads& threads, bool tls, const std::string& url,
                  const core::http::Headers& headers = kAuthorization, bool verify = true,
                  const std::string& authority = std::string(),
                  const std::vector<std::string>& subprotocols = std::vector<std::string>(),
                  std::chrono::milliseconds endLimit = std::chrono::milliseconds::zero(),
                  const std::string& frame = std::string("\0frame\n", 7))
{
   ClientRun run;
   run.client = makeWebsocketClient(
      threads.io(), url, headers,
      tls ? std::make_shared<core::http::TlsClientContext>(verify, authority) : nullptr,
      std::chrono::milliseconds::zero(), subprotocols);
   std::shared_ptr<SessionOutcome> outcome = run.outcome;
   IWebsocketClient* client = run.client.get();
   auto note = [outcome](const std::function<void(SessionOutcome&)>& change) {
      {
         std::lock_guard<std::mutex> lock(outcome->mutex);
         change(*outcome);
      }
      outcome->changed.notify_all();
   };
   run.client->execute(
      [note](const std::string& subprotocol) {
         note([&](SessionOutcome& o) {
            ++o.opens;
            o.subprotocols.push_back(subprotocol);
         });
      },
      [note, client, frame, endLimit](const std::string& message) {
         bool first = false;
         note([&](SessionOutcome& o) {
            o.messages.push_back(message);
            first = o.messages.size() == 1;
         });
         if (!first)
            return;
         core::Error written = client->write(frame);
         note([&](SessionOutcome& o) { o.writeResults.push_back(written); });
         // With a limit the server is left to end the connection.
         if (endLimit.count() > 0)
            client->endWithin(endLimit, "no end in time");
         else
            client->close();
      },
      [note](int code, const std::string& reason) {
         note([&](SessionOutcome& o) {
            ++o.closes;
            o.closeCodes.emplace_back(code, reason);
         });
      },
      [note](const core::Error& error) {
         note([&](SessionOutcome& o) { o.errors.push_back(error); });
      });
   return run;
}

// Waits a little for late callbacks, then checks that the client has let go
// of itself.
void expectReleased(ClientRun& run)
{
   boost::weak_ptr<IWebsocketClient> weak = run.client;
   run.client.reset();
   for (int i = 0; i < 200 && !weak.expired(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   EXPECT_TRUE(weak.expired());
}

// The upgrade request of a pod stream, for its header and query readers.
test::http::RecordedRequest upgradeRequest(const PodStreamRecord& record)
{
   test::http::RecordedRequest request;
   request.target = record.target;
   request.headers = record.headers;
   return request;
}

TEST(WebsocketClientTest, SendsOneBinaryFrameAfterTheFirstMessageAndClosesNormally)
{
   IoThreads threads;
   std::unique_ptr<FakeKubernetesApi> server = podServer();

   // The server speaks twice on opening: once per channel (stdin and errors).
   ClientRun run = execute(threads, false, server->apiUrl() + kAttachPath);
   ASSERT_TRUE(run.outcome->waitForEnd());
   ASSERT_TRUE(server->waitForPodStreamClosed(0));

   std::vector<PodStreamRecord> streams = server->podStreams();
   ASSERT_EQ(1u, streams.size());
   const test::http::RecordedRequest request = upgradeRequest(streams[0]);
   EXPECT_EQ("/api/v1/namespaces/tavrind-jobs/pods/p/attach", request.path());
   EXPECT_EQ("stdin=true", request.query());
   EXPECT_EQ("Bearer fake7f3c9a1e5b2d4068token", request.header("Authorization"));
   EXPECT_EQ("127.0.0.1:" + std::to_string(server->server().port()), request.header("Host"));
   EXPECT_EQ("WebSocket++/0.5.1", request.header("User-Agent"));
   EXPECT_FALSE(request.hasHeader("Sec-WebSocket-Protocol"));
   EXPECT_FALSE(request.hasHeader("Origin"));
   ASSERT_EQ(1u, streams[0].received.size());
   EXPECT_EQ(std::string("\0frame\n", 7), streams[0].received[0]);
   EXPECT_TRUE(streams[0].binaryOnly);
   EXPECT_EQ(1000, streams[0].clientCloseCode);

   std::lock_guard<std::mutex> lock(run.outcome->mutex);
   EXPECT_EQ(1, run.outcome->opens);
   EXPECT_EQ(std::vector<std::string>{""}, run.outcome->subprotocols);
   EXPECT_EQ(1, run.outcome->closes);
   EXPECT_EQ((std::vector<std::pair<int, std::string>>{{1000, ""}}), run.outcome->closeCodes);
   EXPECT_TRUE(run.outcome->errors.empty());
   ASSERT_EQ(1u, run.outcome->writeResults.size());
   EXPECT_FALSE(run.outcome->writeResults[0]);
   EXPECT_EQ(std::string("\0", 1), run.outcome->messages.at(0));
}

// The subprotocols go out in the order given; the open handler hears the
// server's choice, and the close handler the server's own close code.
TEST(WebsocketClientTest, OffersSubprotocolsInOrderAndReportsTheChoiceAndTheServersCloseCode)
{
   IoThreads threads;
   std::unique_ptr<FakeKubernetesApi> server = podServer();
   PodStreamScript script = PodStreamScript::execDefault();
   script.shell = PodStreamScript::Shell::Silent;
   script.subprotocols = {"v4.channel.k8s.io", "channel.k8s.io"};
   server->setPodStreamScript("exec", script);

   ClientRun run = execute(
      threads, false, server->apiUrl() + kExecPath, kAuthorization, true, std::string(),
      {"v5.channel.k8s.io", "v4.channel.k8s.io", "channel.k8s.io"}, std::chrono::seconds(10));
   ASSERT_TRUE(server->waitForPodStreamMessages(0, 1));
   server->closePodStream(0, 4001);
   ASSERT_TRUE(run.outcome->waitForEnd());

   const PodStreamRecord stream = server->podStreams().at(0);
   EXPECT_EQ("v5.channel.k8s.io, v4.channel.k8s.io, channel.k8s.io",
             upgradeRequest(stream).header("Sec-WebSocket-Protocol"));
   EXPECT_EQ("v4.channel.k8s.io", stream.subprotocol);
   std::lock_guard<std::mutex> lock(run.outcome->mutex);
   EXPECT_EQ(std::vector<std::string>{"v4.channel.k8s.io"}, run.outcome->subprotocols);
   EXPECT_EQ((std::vector<std::pair<int, std::string>>{{4001, ""}}), run.outcome->closeCodes);
   EXPECT_TRUE(run.outcome->errors.empty());
}

// A connection that outlives its end limit is reported once, as error 110
// with the caller's text, and closed by the client; its close reaches no
// handler. A server that ends in time is not disturbed.
TEST(WebsocketClientTest, AnEndLimitEndsTheConnectionOnceWithError110)
{
   IoThreads threads;
   std::unique_ptr<FakeKubernetesApi> server = podServer();
   PodStreamScript silent = PodStreamScript::execDefault();
   silent.shell = PodStreamScript::Shell::Silent;
   server->setPodStreamScript("exec", silent);

   ClientRun run = execute(threads, false, server->apiUrl() + kExecPath, kAuthorization, true,
                           std::string(), {}, std::chrono::milliseconds(150));
   ASSERT_TRUE(run.outcome->waitForEnd());
   ASSERT_TRUE(server->waitForPodStreamClosed(0));
   expectReleased(run);
   {
      std::lock_guard<std::mutex> lock(run.outcome->mutex);
      ASSERT_EQ(1u, run.outcome->errors.size());
      EXPECT_EQ(ETIMEDOUT, run.outcome->errors[0].getCode());
      EXPECT_EQ("no end in time", run.outcome->errors[0].getProperty("description"));
      EXPECT_EQ(0, run.outcome->closes);
   }
   EXPECT_EQ(1001, server->podStreams().at(0).clientCloseCode);

   // The attach stream is closed by the server here, well within the limit.
   ClientRun inTime = execute(threads, false, server->apiUrl() + kAttachPath, kAuthorization, true,
                              std::string(), {}, std::chrono::seconds(10));
   ASSERT_TRUE(server->waitForPodStreamMessages(1, 1));
   server->closePodStream(1);
   ASSERT_TRUE(inTime.outcome->waitForEnd());
   std::lock_guard<std::mutex> lock(inTime.outcome->mutex);
   EXPECT_TRUE(inTime.outcome->errors.empty());
   EXPECT_EQ(1, inTime.outcome->closes);
}

// A frame over 64 KiB carries its length in eight bytes. Connections that
// send their first such frames at once, on several pool threads, each reach
// the server whole.
TEST(WebsocketClientTest, LongFramesOfConnectionsAtOnceArriveWhole)
{
   IoThreads threads(4);
   std::unique_ptr<FakeKubernetesApi> server = podServer();
   const size_t connections = 12;
   std::vector<std::string> frames;
   std::vector<ClientRun> runs;
   for (size_t i = 0; i < connections; ++i)
   {
      frames.push_back(std::string(1, '\0') +
                       std::string(70000 + i, static_cast<char>('a' + static_cast<int>(i))));
      runs.push_back(execute(threads, false, server->apiUrl() + kAttachPath, kAuthorization, true,
                             std::string(), {}, std::chrono::milliseconds::zero(), frames.back()));
   }
   for (ClientRun& run : runs)
      ASSERT_TRUE(run.outcome->waitForEnd());
   for (size_t i = 0; i < connections; ++i)
      ASSERT_TRUE(server->waitForPodStreamClosed(i));

   std::vector<std::string> received;
   for (const PodStreamRecord& stream : server->podStreams())
   {
      ASSERT_EQ(1u, stream.received.size());
      received.push_back(stream.received[0]);
   }
   std::sort(received.begin(), received.end());
   std::sort(frames.begin(), frames.end());
   EXPECT_TRUE(received == frames); // not printed: 12 texts of 70 kB
   for (ClientRun& run : runs)
   {
      std::lock_guard<std::mutex> lock(run.outcome->mutex);
      EXPECT_TRUE(run.outcome->errors.empty());
      ASSERT_EQ(1u, run.outcome->writeResults.size());
      EXPECT_FALSE(run.outcome->writeResults[0]);
   }
}

TEST(WebsocketClientTest, GivenHostHeaderInAnyCaseIsNotRepeated)
{
   IoThreads threads;
   std::unique_ptr<FakeKubernetesApi> server = podServer();

   core::http::Headers headers = kAuthorization;
   headers.push_back(core::http::Header("host", "cluster.example:6443"));
   ClientRun run = execute(threads, false, server->apiUrl() + kAttachPath, headers);
   ASSERT_TRUE(run.outcome->waitForEnd());
   ASSERT_TRUE(server->waitForPodStreamClosed(0));

   const PodStreamRecord stream = server->podStreams().at(0);
   int hosts = 0;
   for (const auto& header : stream.headers)
      hosts += (header.name == "Host" || header.name == "host") ? 1 : 0;
   EXPECT_EQ(1, hosts);
}

TEST(WebsocketClientTest, WriteAndCloseDoNothingBeforeTheServerHasSpoken)
{
   IoThreads threads;
   std::unique_ptr<FakeKubernetesApi> server = podServer();
   PodStreamScript script;
   script.mode =
      PodStreamScript::Mode::CloseWithoutMessage; // open, then the server closes without a message
   server->setPodStreamScript("attach", script);

   boost::shared_ptr<IWebsocketClient> client =
      makeWebsocketClient(threads.io(), server->apiUrl() + kAttachPath, kAuthorization, nullptr);
   IWebsocketClient* raw = client.get();
   test::Latch ended(1);
   std::atomic<int> closes(0), errors(0);
   core::Error writeBeforeMessage = core::systemError(1, ERROR_LOCATION);
   client->execute(
      [&](const std::string&) {
         writeBeforeMessage = raw->write("early");
         raw->close();
         raw->endWithin(std::chrono::milliseconds(1), "not armed before the server has spoken");
      },
      [](const std::string&) {},
      [&](int, const std::string&) {
         ++closes;
         ended.countDown();
      },
      [&](const core::Error&) {
         ++errors;
         ended.countDown();
      });
   ASSERT_TRUE(ended.waitFor());
   ASSERT_TRUE(server->waitForPodStreamClosed(0));

   EXPECT_FALSE(writeBeforeMessage);
   EXPECT_TRUE(server->podStreams().at(0).received.empty());
   EXPECT_EQ(1, closes.load());
   EXPECT_EQ(0, errors.load());
}

TEST(WebsocketClientTest, InvalidUrlIsReportedAtOnceWithoutAConnection)
{
   IoThreads threads;
   for (const std::string url : {"not a url", "127.0.0.1:80/x", ""})
   {
      SCOPED_TRACE(url);
      ClientRun run = execute(threads, false, url);
      // Reported inside execute, before it returns.
      std::lock_guard<std::mutex> lock(run.outcome->mutex);
      ASSERT_EQ(1u, run.outcome->errors.size());
      EXPECT_EQ(EINVAL, run.outcome->errors[0].getCode());
      EXPECT_EQ("URL is invalid", run.outcome->errors[0].getProperty("description"));
      EXPECT_EQ(0, run.outcome->opens);
   }
}

TEST(WebsocketClientTest, ConnectionsThatNeverOpenAreReportedOnceAndReleaseTheClient)
{
   IoThreads threads;
   std::unique_ptr<FakeKubernetesApi> server = podServer();
   PodStreamScript refuse;
   refuse.mode = PodStreamScript::Mode::Refuse;
   refuse.refuseStatus = 403;
   server->setPodStreamScript("attach", refuse);
   test::http::RefusingListener refusing;

   struct Case
   {
      std::string name;
      std::string url;
   };
   for (const Case& c :
        {Case{"upgrade answered 403", server->apiUrl() + kAttachPath},
         Case{"connection refused", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x"}})
   {
      SCOPED_TRACE(c.name);
      ClientRun run = execute(threads, false, c.url);
      ASSERT_TRUE(run.outcome->waitForEnd());
      // Gone once nothing can call a handler any more.
      expectReleased(run);
      std::lock_guard<std::mutex> lock(run.outcome->mutex);
      ASSERT_EQ(1u, run.outcome->errors.size());
      EXPECT_EQ(0, run.outcome->opens);
      EXPECT_EQ(0, run.outcome->closes);
      EXPECT_EQ(0u, run.outcome->errors[0]
                       .getProperty("description")
                       .find("Failed to establish websocket connection: "))
         << run.outcome->errors[0].getProperty("description");
   }
   EXPECT_EQ(1u, server->server().requestCount());
   EXPECT_TRUE(server->podStreams().empty());
}

TEST(WebsocketClientTest, ReleasesItselfAfterANormalClose)
{
   IoThreads threads;
   std::unique_ptr<FakeKubernetesApi> server = podServer();

   ClientRun run = execute(threads, false, server->apiUrl() + kAttachPath);
   ASSERT_TRUE(run.outcome->waitForEnd());
   expectReleased(run);
}

TEST(WebsocketClientTest, AConnectionDroppedUnfinishedTakesTheClientWithIt)
{
   std::unique_ptr<FakeKubernetesApi> server = podServer();
   auto threads = std::make_unique<IoThreads>();
   boost::shared_ptr<IWebsocketClient> client =
      makeWebsocketClient(threads->io(), server->apiUrl() + kAttachPath, kAuthorization, nullptr);
   test::Latch spoken(1);
   client->execute([](const std::string&) {}, [&spoken](const std::string&) { spoken.countDown(); },
                   [](int, const std::string&) {}, [](const core::Error&) {});
   ASSERT_TRUE(spoken.waitFor());

   boost::weak_ptr<IWebsocketClient> weak = client;
   client.reset();
   EXPECT_FALSE(weak.expired()); // its open connection holds it
   threads->stop();
   threads.reset();
   EXPECT_TRUE(weak.expired());
}

TEST(WebsocketClientTest, TlsChecksTheServerAsTheRestClientDoes)
{
   IoThreads threads;
   const TestPki& pki = TestPki::shared();
   std::unique_ptr<FakeKubernetesApi> trusted = tlsPodServer(pki.server());
   std::unique_ptr<FakeKubernetesApi> otherAuthority = tlsPodServer(pki.otherCaServer());

   struct Case
   {
      std::string name;
      FakeKubernetesApi& server;
      bool verify;
      bool connects;
   };
   for (const Case& c : {Case{"configured authority", *trusted, true, true},
                         Case{"another authority", *otherAuthority, true, false},
                         Case{"another authority, verification off", *otherAuthority, false, true}})
   {
      SCOPED_TRACE(c.name);
      ClientRun run = execute(threads, true, c.server.apiUrl() + kAttachPath, kAuthorization,
                              c.verify, pki.caPem());
      ASSERT_TRUE(run.outcome->waitForEnd());
      std::lock_guard<std::mutex> lock(run.outcome->mutex);
      EXPECT_EQ(c.connects ? 1 : 0, run.outcome->closes);
      EXPECT_EQ(c.connects ? 0u : 1u, run.outcome->errors.size());
      EXPECT_EQ(c.connects ? 1u : 0u, run.outcome->writeResults.size());
   }
   ASSERT_TRUE(trusted->waitForPodStreamClosed(0));
   EXPECT_EQ(std::string("\0frame\n", 7), trusted->podStreams().at(0).received.at(0));
}

TEST(WebsocketClientTest, TlsRefusesACertificateForAnotherName)
{
   IoThreads threads;
   const TestPki& pki = TestPki::shared();
   std::unique_ptr<FakeKubernetesApi> server = tlsPodServer(pki.wrongName());

   ClientRun run =
      execute(threads, true, server->apiUrl() + kAttachPath, kAuthorization, true, pki.caPem());
   ASSERT_TRUE(run.outcome->waitForEnd());
   std::lock_guard<std::mutex> lock(run.outcome->mutex);
   EXPECT_EQ(1u, run.outcome->errors.size());
   EXPECT_EQ(0, run.outcome->opens);
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
