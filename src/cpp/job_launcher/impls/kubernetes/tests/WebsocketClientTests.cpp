#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/weak_ptr.hpp>

#include <gtest/gtest.h>

#include <job_launcher/impls/kubernetes/WebsocketClient.hpp>

#include <test_support/Latch.hpp>
#include <test_support/http/Listeners.hpp>
#include <test_support/http/TestPki.hpp>
#include <test_support/http/WebsocketTestServer.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using test::http::TestPki;
using test::http::WebsocketScript;
using test::http::WebsocketSession;
using test::http::WebsocketTestServer;

// The program's shared I/O context, run by two pool threads.
class IoThreads
{
public:
   IoThreads() : work_(boost::asio::make_work_guard(io_))
   {
      for (int i = 0; i < 2; ++i)
         threads_.emplace_back([this] { io_.run(); });
   }
   ~IoThreads()
   {
      work_.reset();
      for (std::thread& thread : threads_)
         thread.join();
   }
   boost::asio::io_context& io() { return io_; }

private:
   boost::asio::io_context io_;
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
   std::vector<std::thread> threads_;
};

// What one client reported. By default the message handler answers the
// first server message with one frame and a close, as the pod channels do.
struct Outcome
{
   std::mutex mutex;
   std::condition_variable changed;
   int opens = 0;
   std::vector<std::string> messages;
   int closes = 0;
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
   std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
};

ClientRun execute(IoThreads& threads,
            bool tls,
            const std::string& url,
            const core::http::Headers& headers = {{"Authorization", "Bearer secret-token"}},
            bool verify = true,
            const std::string& authority = std::string(),
            const std::string& frame = std::string("\0frame\n", 7))
{
   ClientRun run;
   run.client = makeWebsocketClient(tls, threads.io(), url, headers, verify, authority);
   std::shared_ptr<Outcome> outcome = run.outcome;
   IWebsocketClient* client = run.client.get();
   auto note = [outcome](const std::function<void(Outcome&)>& change) {
      {
         std::lock_guard<std::mutex> lock(outcome->mutex);
         change(*outcome);
      }
      outcome->changed.notify_all();
   };
   run.client->execute(
      [note] { note([](Outcome& o) { ++o.opens; }); },
      [note, client, frame](const std::string& message) {
         bool first = false;
         note([&](Outcome& o) {
            o.messages.push_back(message);
            first = o.messages.size() == 1;
         });
         if (!first)
            return;
         core::Error written = client->write(frame);
         note([&](Outcome& o) { o.writeResults.push_back(written); });
         client->close();
      },
      [note] { note([](Outcome& o) { ++o.closes; }); },
      [note](const core::Error& error) { note([&](Outcome& o) { o.errors.push_back(error); }); });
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

bool oneEnded(const std::vector<WebsocketSession>& sessions)
{
   return !sessions.empty() && sessions[0].ended;
}

TEST(WebsocketClientTest, SendsOneBinaryFrameAfterTheFirstMessageAndClosesNormally)
{
   IoThreads threads;
   WebsocketTestServer server;
   WebsocketScript script;
   script.greeting = {std::string("\x01", 1), std::string("\x01out", 4), std::string("\x02", 1)};
   server.setScript(script);

   ClientRun run = execute(threads, false, server.url("/api/v1/namespaces/ns/pods/p/attach?stdin=true"));
   ASSERT_TRUE(run.outcome->waitForEnd());
   ASSERT_TRUE(server.waitFor(oneEnded));

   std::vector<WebsocketSession> sessions = server.sessions();
   ASSERT_EQ(1u, sessions.size());
   const WebsocketSession& session = sessions[0];
   EXPECT_EQ("/api/v1/namespaces/ns/pods/p/attach", session.request.path());
   EXPECT_EQ("stdin=true", session.request.query());
   EXPECT_EQ("Bearer secret-token", session.request.header("Authorization"));
   EXPECT_EQ("127.0.0.1:" + std::to_string(server.port()), session.request.header("Host"));
   EXPECT_EQ("WebSocket++/0.5.1", session.request.header("User-Agent"));
   EXPECT_FALSE(session.request.hasHeader("Sec-WebSocket-Protocol"));
   EXPECT_FALSE(session.request.hasHeader("Origin"));
   ASSERT_EQ(1u, session.frames.size());
   EXPECT_EQ(std::string("\0frame\n", 7), session.frames[0]);
   EXPECT_TRUE(session.binaryOnly);
   EXPECT_EQ(1000, session.closeCode);

   std::lock_guard<std::mutex> lock(run.outcome->mutex);
   EXPECT_EQ(1, run.outcome->opens);
   EXPECT_EQ(1, run.outcome->closes);
   EXPECT_TRUE(run.outcome->errors.empty());
   ASSERT_EQ(1u, run.outcome->writeResults.size());
   EXPECT_FALSE(run.outcome->writeResults[0]);
   EXPECT_EQ(std::string("\x01", 1), run.outcome->messages.at(0));
}

TEST(WebsocketClientTest, GivenHostHeaderInAnyCaseIsNotRepeated)
{
   IoThreads threads;
   WebsocketTestServer server;
   WebsocketScript script;
   script.greeting = {std::string("\x01", 1)};
   server.setScript(script);

   ClientRun run = execute(threads, false, server.url("/x"), {{"host", "cluster.example:6443"}});
   ASSERT_TRUE(run.outcome->waitForEnd());
   ASSERT_TRUE(server.waitFor(oneEnded));

   const test::http::RecordedRequest request = server.sessions().at(0).request;
   int hosts = 0;
   for (const auto& header : request.headers)
      hosts += (header.name == "Host" || header.name == "host") ? 1 : 0;
   EXPECT_EQ(1, hosts);
}

TEST(WebsocketClientTest, WriteAndCloseDoNothingBeforeTheServerHasSpoken)
{
   IoThreads threads;
   WebsocketTestServer server;
   WebsocketScript script;
   script.closeAfterGreeting = true; // open, then the server closes without a message
   server.setScript(script);

   boost::shared_ptr<IWebsocketClient> client =
      makeWebsocketClient(false, threads.io(), server.url("/x"), {}, true, "");
   IWebsocketClient* raw = client.get();
   test::Latch ended(1);
   std::atomic<int> closes(0), errors(0);
   core::Error writeBeforeMessage = core::systemError(1, ERROR_LOCATION);
   client->execute(
      [&] {
         writeBeforeMessage = raw->write("early");
         raw->close();
      },
      [](const std::string&) {},
      [&] {
         ++closes;
         ended.countDown();
      },
      [&](const core::Error&) {
         ++errors;
         ended.countDown();
      });
   ASSERT_TRUE(ended.waitFor());
   ASSERT_TRUE(server.waitFor(oneEnded));

   EXPECT_FALSE(writeBeforeMessage);
   EXPECT_TRUE(server.sessions().at(0).frames.empty());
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
      EXPECT_EQ(22, run.outcome->errors[0].getCode());
      EXPECT_EQ("URL is invalid", run.outcome->errors[0].getProperty("description"));
      EXPECT_EQ(0, run.outcome->opens);
   }
}

TEST(WebsocketClientTest, ConnectionsThatNeverOpenAreReportedOnceAndReleaseTheClient)
{
   IoThreads threads;
   WebsocketTestServer server;
   WebsocketScript refuse;
   refuse.refuseStatus = 403;
   server.setScript(refuse);
   test::http::RefusingListener refusing;

   struct Case
   {
      std::string name;
      std::string url;
   };
   for (const Case& c : {Case{"upgrade answered 403", server.url("/x")},
                         Case{"connection refused",
                              "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x"}})
   {
      SCOPED_TRACE(c.name);
      ClientRun run = execute(threads, false, c.url);
      ASSERT_TRUE(run.outcome->waitForEnd());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      {
         std::lock_guard<std::mutex> lock(run.outcome->mutex);
         ASSERT_EQ(1u, run.outcome->errors.size());
         EXPECT_EQ(0, run.outcome->opens);
         EXPECT_EQ(0, run.outcome->closes);
         EXPECT_EQ(0u, run.outcome->errors[0].getProperty("description").find(
                          "Failed to establish websocket connection: "))
            << run.outcome->errors[0].getProperty("description");
      }
      expectReleased(run);
   }
   EXPECT_TRUE(server.sessions().at(0).refused);
}

TEST(WebsocketClientTest, ReleasesItselfAfterANormalClose)
{
   IoThreads threads;
   WebsocketTestServer server;
   WebsocketScript script;
   script.greeting = {std::string("\x01", 1)};
   server.setScript(script);

   ClientRun run = execute(threads, false, server.url("/x"));
   ASSERT_TRUE(run.outcome->waitForEnd());
   expectReleased(run);
}

TEST(WebsocketClientTest, TlsChecksTheServerAsTheRestClientDoes)
{
   IoThreads threads;
   const TestPki& pki = TestPki::shared();
   WebsocketTestServer trusted(pki.server());
   WebsocketTestServer otherAuthority(pki.otherCaServer());
   WebsocketScript script;
   script.greeting = {std::string("\x01", 1)};
   trusted.setScript(script);
   otherAuthority.setScript(script);

   struct Case
   {
      std::string name;
      WebsocketTestServer& server;
      bool verify;
      bool connects;
   };
   for (const Case& c : {Case{"configured authority", trusted, true, true},
                         Case{"another authority", otherAuthority, true, false},
                         Case{"another authority, verification off", otherAuthority, false, true}})
   {
      SCOPED_TRACE(c.name);
      ClientRun run = execute(threads, true, c.server.url("/x"), {}, c.verify, pki.caPem());
      ASSERT_TRUE(run.outcome->waitForEnd());
      std::lock_guard<std::mutex> lock(run.outcome->mutex);
      EXPECT_EQ(c.connects ? 1 : 0, run.outcome->closes);
      EXPECT_EQ(c.connects ? 0u : 1u, run.outcome->errors.size());
      EXPECT_EQ(c.connects ? 1u : 0u, run.outcome->writeResults.size());
   }
   ASSERT_TRUE(trusted.waitFor(oneEnded));
   EXPECT_EQ(std::string("\0frame\n", 7), trusted.sessions().at(0).frames.at(0));
}

TEST(WebsocketClientTest, TlsRefusesACertificateForAnotherName)
{
   IoThreads threads;
   const TestPki& pki = TestPki::shared();
   WebsocketTestServer server(pki.wrongName());

   ClientRun run = execute(threads, true, server.url("/x"), {}, true, pki.caPem());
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
