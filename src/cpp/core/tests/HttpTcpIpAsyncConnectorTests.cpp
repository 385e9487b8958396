/*
 * Checks how a TCP connection attempt ends: connected, refused, timed out, failed in the look-up
 * or with a throwing handler, and how a time limit is divided when a name has several addresses.
 * Most tests build an Attempt, whose constructor runs the whole attempt on the calling thread, and
 * then read its counters. Listeners that accept, refuse or stall play the servers, and FakeNames
 * ties several of them to one name. The last test takes the same sharing through a full client on
 * separate I/O threads.
 */
#include <core/http/TcpIpAsyncConnector.hpp>

#include <chrono>
#include <stdexcept>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <core/http/TcpIpAsyncClient.hpp>

#include <test_support/http/HttpTestServer.hpp>
#include <test_support/http/Listeners.hpp>

#include "HttpClientTestSupport.hpp"
#include "HttpFakeNames.hpp"

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace http {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;

// Runs one connection attempt to completion on the test's thread.
struct Attempt
{
   // Counted apart from the errors, so that a test can tell a handler called twice, or both
   // handlers called, from a single outcome.
   int connectedCalls = 0;
   std::vector<Error> errors;
   bool ioFinished = false;
   bool socketOpen = false;

   // The attempt is over when the constructor returns. Both handlers run inside run_for() on this
   // thread, so they may write to the members without a lock. The connector is held by a temporary
   // pointer that is gone once connect() returns; from then on its lifetime rests on the
   // operations it started.
   Attempt(const std::string& address, const std::string& port,
           const time_duration& timeout = boost::posix_time::pos_infin,
           bool throwWhenConnected = false)
   {
      boost::asio::io_context ioContext;
      boost::asio::ip::tcp::socket socket(ioContext);
      std::make_shared<TcpIpAsyncConnector>(ioContext, &socket)
         ->connect(
            address, port,
            [this, throwWhenConnected] {
               ++connectedCalls;
               if (throwWhenConnected)
                  throw std::runtime_error("boom");
            },
            [this](const Error& error) { errors.push_back(error); }, timeout);
      // run_for() returns early once no work is left, and the context then counts as stopped. If
      // the 10 seconds run out first it does not, so ioFinished tells whether a timer or socket
      // operation was left pending.
      ioContext.run_for(std::chrono::seconds(10));
      ioFinished = ioContext.stopped();
      socketOpen = socket.is_open();
   }
};

std::string portText(std::uint16_t port)
{
   return std::to_string(port);
}

TEST(HttpTcpIpAsyncConnectorTest, ConnectsOnceAndLeavesTheSocketOpen)
{
   test::http::SilentListener listener;
   Attempt attempt("127.0.0.1", portText(listener.port()));
   EXPECT_EQ(1, attempt.connectedCalls);
   EXPECT_TRUE(attempt.errors.empty());
   EXPECT_TRUE(attempt.socketOpen);
   EXPECT_TRUE(listener.waitForConnections(1));

   // A name goes through the look-up and may give more than one address; success must still be
   // reported once.
   Attempt byName("localhost", portText(listener.port()));
   EXPECT_EQ(1, byName.connectedCalls);
   EXPECT_TRUE(byName.errors.empty());
}

TEST(HttpTcpIpAsyncConnectorTest, ConnectionBeforeTheTimeoutCancelsTheTimer)
{
   test::http::SilentListener listener;
   // A timer left running would keep the I/O context busy for an hour.
   Attempt attempt("127.0.0.1", portText(listener.port()), boost::posix_time::hours(1));
   EXPECT_EQ(1, attempt.connectedCalls);
   EXPECT_TRUE(attempt.errors.empty());
   EXPECT_TRUE(attempt.ioFinished);
}

TEST(HttpTcpIpAsyncConnectorTest, RefusedConnectionReportsTheLastAttemptOnce)
{
   test::http::RefusingListener listener;
   // An infinite limit, an unset one and one too long to matter must all give the same refusal.
   // The explicit conversions give the braced list a single element type, which the loop needs.
   for (const time_duration& timeout : {time_duration(boost::posix_time::pos_infin),
                                        time_duration(boost::posix_time::not_a_date_time),
                                        time_duration(boost::posix_time::seconds(30))})
   {
      Attempt attempt("127.0.0.1", portText(listener.port()), timeout);
      EXPECT_EQ(0, attempt.connectedCalls);
      ASSERT_EQ(1u, attempt.errors.size());
      EXPECT_EQ(111, attempt.errors[0].getCode());
      EXPECT_EQ("system", attempt.errors[0].getName());
      EXPECT_TRUE(attempt.ioFinished);
   }
}

TEST(HttpTcpIpAsyncConnectorTest, TimeoutDuringConnectReportsSystemError110Once)
{
   test::http::StalledListener listener;
   // A limit of zero or below has run out before the attempt begins. It must still be reported
   // through the error handler, once, and not be taken for "no limit".
   for (const time_duration& timeout : {milliseconds(200), milliseconds(0), milliseconds(-5)})
   {
      Attempt attempt("127.0.0.1", portText(listener.port()), timeout);
      EXPECT_EQ(0, attempt.connectedCalls);
      ASSERT_EQ(1u, attempt.errors.size()) << timeout.total_milliseconds();
      EXPECT_EQ(ETIMEDOUT, attempt.errors[0].getCode());
      EXPECT_EQ("system", attempt.errors[0].getName());
      // The cancelled look-up or connect completed without a second report.
      EXPECT_TRUE(attempt.ioFinished);
   }
}

TEST(HttpTcpIpAsyncConnectorTest, FailedLookUpReportsTheResolverError)
{
   // The address is numeric, so it is the unknown service name in place of a port that makes the
   // look-up fail. The error keeps the resolver's own category, which is why its name must differ
   // from "system".
   Attempt attempt("127.0.0.1", "no-such-service-name");
   EXPECT_EQ(0, attempt.connectedCalls);
   ASSERT_EQ(1u, attempt.errors.size());
   EXPECT_TRUE(attempt.errors[0].isError());
   EXPECT_NE("system", attempt.errors[0].getName());
}

TEST(HttpTcpIpAsyncConnectorTest, ThrowingConnectedHandlerBecomesUnexpectedError)
{
   // The handler counts its call before it throws, so both handlers are expected to run once. The
   // exception must end up in the error handler; if it escaped, it would pass through run_for()
   // and out of the Attempt constructor.
   test::http::SilentListener listener;
   Attempt attempt("127.0.0.1", portText(listener.port()), boost::posix_time::pos_infin, true);
   EXPECT_EQ(1, attempt.connectedCalls);
   ASSERT_EQ(1u, attempt.errors.size());
   EXPECT_EQ(ENOTRECOVERABLE, attempt.errors[0].getCode());
   EXPECT_EQ("Unexpected exception: boom", attempt.errors[0].getProperty("description"));
}

TEST(HttpTcpIpAsyncConnectorTest, EmptyHandlersDropTheOutcome)
{
   test::http::RefusingListener refusing;
   test::http::SilentListener silent;
   // The refusing port leads to the empty error handler, the silent one to the empty connect
   // handler. With nobody to tell, the one visible result is that the context runs out of work.
   for (std::uint16_t port : {refusing.port(), silent.port()})
   {
      boost::asio::io_context ioContext;
      boost::asio::ip::tcp::socket socket(ioContext);
      std::make_shared<TcpIpAsyncConnector>(ioContext, &socket)
         ->connect("127.0.0.1", portText(port), ConnectHandler(), ErrorHandler(),
                   boost::posix_time::seconds(5));
      ioContext.run_for(std::chrono::seconds(10));
      EXPECT_TRUE(ioContext.stopped());
   }
}

boost::asio::ip::tcp::endpoint loopbackEndpoint(const std::string& address, std::uint16_t port)
{
   return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port);
}

// Uses the steady clock, which changes to the system time do not move. Fractions are cut off:
// 1999.9 ms gives 1999.
std::chrono::milliseconds elapsedSince(const std::chrono::steady_clock::time_point& start)
{
   return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                start);
}

// One control-plane node down behind a name: its address drops every SYN.
TEST(HttpTcpIpAsyncConnectorTest, AnAddressThatDropsPacketsHasOnlyItsShareOfTheLimit)
{
   test::http::StalledListener dropping("127.0.0.2");
   test::http::SilentListener working;
   test::http::RefusingListener refusing;
   test::FakeNames names;
   // Each endpoint carries its listener's real port, and that is where the connection goes. The
   // "6443" passed to Attempt shows up in the error text alone.
   names.add("two.test", {loopbackEndpoint("127.0.0.2", dropping.port()),
                          loopbackEndpoint("127.0.0.1", working.port())});
   names.add("none.test", {loopbackEndpoint("127.0.0.2", dropping.port()),
                           loopbackEndpoint("127.0.0.1", refusing.port())});

   // Two addresses within 4 s: the first has 2 s, the second what is left.
   const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
   Attempt reached("two.test", "6443", boost::posix_time::seconds(4));
   const std::chrono::milliseconds took = elapsedSince(start);
   EXPECT_EQ(1, reached.connectedCalls);
   EXPECT_TRUE(reached.errors.empty());
   EXPECT_TRUE(working.waitForConnections(1));
   // The lower bound shows that the silent address was waited for, the upper one that the second
   // address was reached before the whole 4 s were gone.
   EXPECT_GE(took, TcpIpAsyncConnector::kMinAddressShare);
   EXPECT_LT(took, std::chrono::seconds(4));

   // The first address times out and the second refuses. The error takes its code from the last
   // address, ECONNREFUSED rather than ETIMEDOUT, while the description lists both in the order
   // tried.
   Attempt failed("none.test", "6443", boost::posix_time::seconds(4));
   EXPECT_EQ(0, failed.connectedCalls);
   ASSERT_EQ(1u, failed.errors.size());
   EXPECT_EQ(ECONNREFUSED, failed.errors[0].getCode());
   EXPECT_EQ("Could not connect to none.test port 6443 (127.0.0.2: no answer within 2000 ms; "
             "127.0.0.1): Connection refused",
             failed.errors[0].getProperty("description"));
}

// The client's own connect limit is shared the same way, and when it runs
// out its error names the addresses tried.
TEST(HttpTcpIpAsyncConnectorTest, TheClientsConnectLimitIsSharedOverTheAddresses)
{
   test::http::StalledListener dropping("127.0.0.2");
   test::http::StalledListener droppingToo("127.0.0.3");
   test::http::HttpTestServer server;
   server.setDefaultReply(test::http::Reply::withBody(200, "reached"));
   test::FakeNames names;
   names.add("api.test", {loopbackEndpoint("127.0.0.2", dropping.port()),
                          loopbackEndpoint("127.0.0.1", server.port())});
   names.add("down.test", {loopbackEndpoint("127.0.0.2", dropping.port()),
                           loopbackEndpoint("127.0.0.3", droppingToo.port())});
   IoThreads io;
   RequestLimits limits;
   limits.connect = std::chrono::seconds(3);

   struct Case
   {
      std::string host;
      int status;
      // Empty when the exchange is to succeed; this also selects the checks below.
      std::string description;
   };
   const Case cases[] = {
      {"api.test", 200, ""},
      {"down.test", 0,
       "The connect limit of 3 s ran out while connecting to 127.0.0.3 after 127.0.0.2: no "
       "answer within 2000 ms for GET http://down.test:6443/version"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.host);
      std::shared_ptr<TcpIpAsyncClient> client =
         std::make_shared<TcpIpAsyncClient>(io.ioContext, c.host, "6443");
      client->setLimits(limits);
      client->request().setMethod("GET");
      client->request().setUri("/version");
      ExchangeRecord record;
      ASSERT_TRUE(runExchange(client, record));
      std::lock_guard<std::mutex> lock(record.mutex);
      EXPECT_EQ(c.status, record.statusCode);
      if (c.description.empty())
      {
         EXPECT_TRUE(record.errors.empty());
         EXPECT_EQ("reached", record.body);
      }
      else
      {
         ASSERT_EQ(1u, record.errors.size());
         EXPECT_EQ(ETIMEDOUT, record.errors[0].getCode());
         EXPECT_EQ(c.description, record.errors[0].getProperty("description"));
      }
   }
}

} // namespace
} // namespace http
} // namespace core
} // namespace tavrind
