/*
 * Tests that HostLookup runs look-ups side by side, shares calls under way for the same host and
 * port, and skips the resolver for address literals with numeric ports. FakeNames stands in for
 * the resolver and can hold a name unanswered, which lets a test fix the order of events.
 * LookupRunner supplies the strand and the thread on which answers arrive, and each look-up writes
 * to its own Answer, which the test waits for and then reads under its mutex.
 */
#include <core/http/HostLookup.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <test_support/Latch.hpp>

#include "HttpFakeNames.hpp"

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace http {
namespace {

// An I/O context run by one thread, and the answers of the look-ups started
// on it.
class LookupRunner
{
public:
   // Shared by the test and the look-up's callback, so a late answer still finds it alive. The
   // latch tells that the fields are set; the mutex guards them.
   struct Answer
   {
      test::Latch answered{1};
      std::mutex mutex;
      boost::system::error_code ec;
      LookupEndpoints endpoints;
      int calls = 0;

      // A zero timeout makes this a poll of the latch, not a wait.
      bool isAnswered() { return answered.waitFor(std::chrono::milliseconds(0)); }
   };

   // The work guard keeps run() from returning before the first look-up is started.
   LookupRunner()
      : guard_(boost::asio::make_work_guard(io_)), strand_(boost::asio::make_strand(io_)),
        thread_([this] { io_.run(); })
   {}

   // The thread must be joined before the members go, as it runs io_. Stopping drops handlers that
   // have not run yet, so unanswered look-ups do not delay the end.
   ~LookupRunner()
   {
      guard_.reset();
      io_.stop();
      thread_.join();
   }

   // Starts a look-up and returns at once. Callers that want to cancel pass pLookup to receive the
   // handle.
   std::shared_ptr<Answer> start(const std::string& host, const std::string& port,
                                 std::shared_ptr<HostLookup>* pLookup = nullptr)
   {
      std::shared_ptr<Answer> answer = std::make_shared<Answer>();
      std::shared_ptr<HostLookup> lookup = HostLookup::start(
         strand_, host, port,
         [answer](const boost::system::error_code& ec, const LookupEndpoints& endpoints) {
            {
               std::lock_guard<std::mutex> lock(answer->mutex);
               answer->ec = ec;
               answer->endpoints = endpoints;
               ++answer->calls;
            }
            // Counted down after the lock is released, so a woken test does not block on the
            // mutex.
            answer->answered.countDown();
         });
      if (pLookup)
         *pLookup = lookup;
      return answer;
   }

private:
   boost::asio::io_context io_;
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
   HostLookup::Strand strand_;
   // Must stay the last member: members are built in declaration order, and the thread uses io_ as
   // soon as it starts.
   std::thread thread_;
};

// The address must be a literal, since make_address throws on other text.
boost::asio::ip::tcp::endpoint lookupEndpoint(const std::string& address, unsigned short port)
{
   return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port);
}

// Fills all look-up threads but one with held names, then expects the last one to answer
// "fast.test" while the others still wait.
TEST(HttpHostLookupTest, ALookUpNeverWaitsBehindOneThatDnsDoesNotAnswer)
{
   test::FakeNames names;
   names.add("fast.test", {lookupEndpoint("10.1.0.1", 443)});
   LookupRunner runner;

   // A look-up thread that has just answered waits for work again; then it
   // is woken for the first of two look-ups started at once, and the second
   // must not count on it.
   ASSERT_TRUE(runner.start("fast.test", "443")->answered.waitFor());
   std::this_thread::sleep_for(std::chrono::milliseconds(50));

   const unsigned blockedCount = HostLookup::kMaxLookupThreads - 1;
   std::vector<std::shared_ptr<LookupRunner::Answer>> blocked;
   for (unsigned i = 0; i < blockedCount; ++i)
   {
      // The names differ because look-ups of the same host and port would share one call and
      // occupy one thread.
      const std::string name = "blocked-" + std::to_string(i) + ".test";
      // Held before the look-up starts; otherwise the unknown name could be answered at once.
      names.hold(name);
      blocked.push_back(runner.start(name, "443"));
   }
   std::shared_ptr<LookupRunner::Answer> fast = runner.start("fast.test", "443");
   EXPECT_TRUE(fast->answered.waitFor(std::chrono::seconds(10)));
   {
      std::lock_guard<std::mutex> lock(fast->mutex);
      EXPECT_FALSE(fast->ec);
      EXPECT_EQ(LookupEndpoints{lookupEndpoint("10.1.0.1", 443)}, fast->endpoints);
   }
   for (const std::shared_ptr<LookupRunner::Answer>& answer : blocked)
      EXPECT_FALSE(answer->isAnswered());

   // The blocked names were never given endpoints, so once released they answer host_not_found.
   names.releaseAll();
   for (const std::shared_ptr<LookupRunner::Answer>& answer : blocked)
   {
      ASSERT_TRUE(answer->answered.waitFor());
      std::lock_guard<std::mutex> lock(answer->mutex);
      EXPECT_EQ(boost::asio::error::host_not_found, answer->ec);
   }
}

// Three look-ups of port 6443 join one held call, and one of port 443 makes its own. FakeNames
// counts by name whatever the port, so the expected total is 2.
TEST(HttpHostLookupTest, LookUpsOfOneHostAndPortUnderWayShareOneCall)
{
   test::FakeNames names;
   const LookupEndpoints two = {lookupEndpoint("10.1.0.2", 6443), lookupEndpoint("10.1.0.3", 6443)};
   names.add("shared.test", two);
   names.hold("shared.test");
   LookupRunner runner;

   std::shared_ptr<HostLookup> cancelled;
   std::shared_ptr<LookupRunner::Answer> first = runner.start("shared.test", "6443");
   // Makes sure the first call is under way before the others are started, so that they have one
   // to join.
   ASSERT_TRUE(names.waitForCalls("shared.test", 1));
   std::shared_ptr<LookupRunner::Answer> second = runner.start("shared.test", "6443");
   std::shared_ptr<LookupRunner::Answer> given = runner.start("shared.test", "6443", &cancelled);
   // Another port is another call.
   std::shared_ptr<LookupRunner::Answer> otherPort = runner.start("shared.test", "443");
   ASSERT_TRUE(names.waitForCalls("shared.test", 2));
   // Cancelling one of the three must silence that one alone; the other two still get the shared
   // answer.
   cancelled->cancel();
   names.release("shared.test");

   for (const std::shared_ptr<LookupRunner::Answer>& answer : {first, second, otherPort})
   {
      ASSERT_TRUE(answer->answered.waitFor());
      std::lock_guard<std::mutex> lock(answer->mutex);
      EXPECT_FALSE(answer->ec);
      // FakeNames returns its endpoints as given, so the look-up of port 443 gets those with port
      // 6443 too.
      EXPECT_EQ(two, answer->endpoints);
      EXPECT_EQ(1, answer->calls);
   }
   EXPECT_EQ(2, names.calls("shared.test"));
   EXPECT_FALSE(given->isAnswered());

   // Nothing is kept once the call has answered: a later look-up asks again.
   ASSERT_TRUE(runner.start("shared.test", "6443")->answered.waitFor());
   EXPECT_EQ(3, names.calls("shared.test"));
}

TEST(HttpHostLookupTest, AnAddressLiteralWithANumericPortNeedsNoLookUp)
{
   struct Case
   {
      std::string host;
      std::string port;
      bool looksUp;
      LookupEndpoints endpoints;
   };
   test::FakeNames names;
   // Port 443 here differs from the 6443 of the first case, so an answer from the resolver would
   // show there.
   names.add("127.0.0.1", {lookupEndpoint("127.0.0.1", 443)});
   const std::vector<Case> cases = {
      {"127.0.0.1", "6443", false, {lookupEndpoint("127.0.0.1", 6443)}},
      {"::1", "443", false, {lookupEndpoint("::1", 443)}},
      {"10.0.0.7", "0", false, {lookupEndpoint("10.0.0.7", 0)}},
      // A service name, a port out of range or a name: the resolver's part.
      {"127.0.0.1", "https", true, {lookupEndpoint("127.0.0.1", 443)}},
      {"127.0.0.1", "70000", true, {lookupEndpoint("127.0.0.1", 443)}},
      {"missing.test", "443", true, {}},
   };
   LookupRunner runner;
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.host + " " + c.port);
      const int before = names.calls(c.host);
      std::shared_ptr<LookupRunner::Answer> answer = runner.start(c.host, c.port);
      ASSERT_TRUE(answer->answered.waitFor());
      std::lock_guard<std::mutex> lock(answer->mutex);
      EXPECT_EQ(c.endpoints, answer->endpoints);
      // Empty endpoints mark the case that is expected to fail.
      EXPECT_EQ(c.endpoints.empty() ? boost::asio::error::host_not_found
                                    : boost::system::error_code(),
                answer->ec);
      EXPECT_EQ(c.looksUp ? before + 1 : before, names.calls(c.host));
   }
}

} // namespace
} // namespace http
} // namespace core
} // namespace tavrind
