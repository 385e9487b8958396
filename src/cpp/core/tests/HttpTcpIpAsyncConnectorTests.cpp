#include <core/http/TcpIpAsyncConnector.hpp>

#include <stdexcept>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <test_support/http/Listeners.hpp>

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
   int connectedCalls = 0;
   std::vector<Error> errors;
   bool ioFinished = false;
   bool socketOpen = false;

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
   Attempt attempt("127.0.0.1", "no-such-service-name");
   EXPECT_EQ(0, attempt.connectedCalls);
   ASSERT_EQ(1u, attempt.errors.size());
   EXPECT_TRUE(attempt.errors[0].isError());
   EXPECT_NE("system", attempt.errors[0].getName());
}

TEST(HttpTcpIpAsyncConnectorTest, ThrowingConnectedHandlerBecomesUnexpectedError)
{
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

} // namespace
} // namespace http
} // namespace core
} // namespace tavrind
