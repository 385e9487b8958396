/*
 * Drives a TcpIpAsyncClient against loopback listeners to pin down when a failed connection is
 * tried again, and what is reported once retrying ends. Except in the closing test and the plain
 * error check, runExchange starts the client and runs the I/O context on the test's own thread,
 * while RetryOutcome collects the handler calls. Assertions come after the context has returned,
 * so the outcome needs no lock. A recovery function runs between attempts, and several tests steer
 * the exchange from inside it.
 */
#include <core/http/TcpIpAsyncClient.hpp>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <core/http/ConnectionRetryProfile.hpp>
#include <core/http/Response.hpp>

#include <test_support/http/Listeners.hpp>

namespace tavrind {
namespace core {
namespace http {
namespace {

using boost::asio::ip::tcp;
using boost::posix_time::milliseconds;

// A loopback port that refuses connections (bound, not listening) until
// startListening; then it answers one request with a fixed response. Runs on
// the test's I/O context, so the test needs no thread of its own.
class LateListener
{
public:
   // Takes a port without listening on it, so that connecting is refused while the number stays
   // reserved for the later startListening.
   explicit LateListener(boost::asio::io_context& ioContext)
      : acceptor_(ioContext), socket_(ioContext)
   {
      // Port 0 lets the system choose a free port, so parallel test runs do not collide.
      acceptor_.open(tcp::v4());
      acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
   }

   // Valid as soon as the constructor has bound the socket, which is before anything listens.
   std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
   int requests() const { return requests_; }

   // Chains accept, read, write and close, each step started by the handler of the one before.
   // There is a single accept, so a second connection would get no reply. The handlers capture
   // this, so the listener must outlive the run of the context.
   void startListening()
   {
      // Listening has to precede the accept, and from here on the system completes connections to
      // the port.
      acceptor_.listen();
      acceptor_.async_accept(socket_, [this](const boost::system::error_code& ec) {
         if (ec)
            return;
         // The blank line ends the request head, which is all there is to read of a GET without a
         // body.
         boost::asio::async_read_until(
            socket_, buffer_, "\r\n\r\n", [this](const boost::system::error_code& ec, std::size_t) {
               if (ec)
                  return;
               // Counted before the reply is written, so a test that has seen the response also
               // sees the count.
               ++requests_;
               // The buffer refers to kReply without copying it; the static storage keeps it valid
               // until the write ends.
               boost::asio::async_write(socket_, boost::asio::buffer(kReply, std::strlen(kReply)),
                                        [this](const boost::system::error_code&, std::size_t) {
                                           // The error_code overloads keep a peer that has already
                                           // disconnected from raising an exception out of the
                                           // handler.
                                           boost::system::error_code ignored;
                                           socket_.shutdown(tcp::socket::shutdown_both, ignored);
                                           socket_.close(ignored);
                                        });
            });
      });
   }

private:
   // The Content-Length must match the two bytes of "ok", since it tells the client where the body
   // ends.
   static constexpr const char* kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

   tcp::acceptor acceptor_;
   tcp::socket socket_;
   boost::asio::streambuf buffer_;
   int requests_ = 0;
};

// Filled by handlers on the thread that runs the context and read after the run, hence no mutex.
struct RetryOutcome
{
   int responses = 0;
   std::string body;
   std::vector<Error> errors;
   std::vector<bool> recoveryCalls; // the first-failure flag of each call
   std::chrono::steady_clock::duration elapsed{};
};

// Runs one exchange to its end (bounded in time) and records what it reported.
void runExchange(
   boost::asio::io_context& ioContext, const std::string& port, ConnectionRetryProfile profile,
   RetryOutcome* pOutcome,
   const boost::posix_time::time_duration& connectionTimeout = boost::posix_time::pos_infin)
{
   std::shared_ptr<TcpIpAsyncClient> client =
      std::make_shared<TcpIpAsyncClient>(ioContext, "127.0.0.1", port, connectionTimeout);
   client->request().setMethod("GET");
   client->request().setUri("/");
   // An empty recovery function is left empty; wrapping it would give the default profile a
   // recovery it does not have.
   if (profile.recoveryFunction)
   {
      // A copy is needed because the profile's own function is replaced next; the wrapper must
      // call the old one, not itself.
      const ConnectionRetryProfile::RecoveryFunction inner = profile.recoveryFunction;
      profile.recoveryFunction = [inner, pOutcome](Request& request, bool first) {
         // Recorded before the inner call, so a test's recovery function can read the vector's
         // size as its own call number: 3 during the third call.
         pOutcome->recoveryCalls.push_back(first);
         return inner(request, first);
      };
   }
   client->setConnectionRetryProfile(profile);

   const auto start = std::chrono::steady_clock::now();
   client->execute(
      [pOutcome](const Response& response) {
         ++pOutcome->responses;
         pOutcome->body = response.body();
      },
      [pOutcome](const Error& error) { pOutcome->errors.push_back(error); });
   // From here on the exchange lives by what the client's pending operations hold, as it does for
   // a caller that keeps no reference.
   client.reset();
   // Returns as soon as the context has no work left; the 20 seconds are reached only if something
   // stays pending.
   ioContext.run_for(std::chrono::seconds(20));
   pOutcome->elapsed = std::chrono::steady_clock::now() - start;
}

// Builds a profile whose default recovery function returns success, which lets the retrying go on
// until maxWait has passed.
ConnectionRetryProfile profile(
   const boost::posix_time::time_duration& maxWait,
   const boost::posix_time::time_duration& interval,
   ConnectionRetryProfile::RecoveryFunction recovery = [](Request&, bool) { return Success(); })
{
   ConnectionRetryProfile result;
   result.maxWait = maxWait;
   result.retryInterval = interval;
   result.recoveryFunction = recovery;
   return result;
}

// The category counts as well as the number: ECONNREFUSED made by systemError qualifies, the same
// value in the generic category does not. A timeout and a success are refused too.
TEST(HttpConnectionRetry, UnavailableErrorsAreRefusedConnectionsAndMissingFiles)
{
   EXPECT_TRUE(isConnectionUnavailableError(systemError(ECONNREFUSED, ERROR_LOCATION)));
   EXPECT_TRUE(isConnectionUnavailableError(systemError(ENOENT, ERROR_LOCATION)));
   EXPECT_FALSE(isConnectionUnavailableError(systemError(ETIMEDOUT, ERROR_LOCATION)));
   EXPECT_FALSE(isConnectionUnavailableError(Success()));
   EXPECT_FALSE(isConnectionUnavailableError(Error(
      boost::system::error_code(ECONNREFUSED, boost::system::generic_category()), ERROR_LOCATION)));
}

TEST(HttpConnectionRetry, WithoutAProfileARefusedConnectionIsReportedAtOnce)
{
   boost::asio::io_context ioContext;
   test::http::RefusingListener listener;
   RetryOutcome outcome;
   runExchange(ioContext, std::to_string(listener.port()), ConnectionRetryProfile(), &outcome);
   ASSERT_EQ(1u, outcome.errors.size());
   EXPECT_EQ(ECONNREFUSED, outcome.errors[0].getCode());
   EXPECT_EQ(0, outcome.responses);
}

// The first two recovery calls leave the port refusing, the third starts the listener, and the
// next attempt connects. That gives the flags true, false, false and a single request at the
// listener.
TEST(HttpConnectionRetry, AListenerThatAppearsLateIsReachedAndTheRequestWrittenOnce)
{
   boost::asio::io_context ioContext;
   LateListener listener(ioContext);
   RetryOutcome outcome;
   runExchange(ioContext, listener.port(),
               profile(boost::posix_time::seconds(10), milliseconds(20),
                       [&](Request& request, bool) {
                          EXPECT_EQ("/", request.uri());
                          if (outcome.recoveryCalls.size() == 3)
                             listener.startListening();
                          return Success();
                       }),
               &outcome);
   EXPECT_TRUE(outcome.errors.empty());
   EXPECT_EQ(1, outcome.responses);
   EXPECT_EQ("ok", outcome.body);
   EXPECT_EQ((std::vector<bool>{true, false, false}), outcome.recoveryCalls);
   EXPECT_EQ(1, listener.requests());
}

// With 300 ms to wait and 50 ms between attempts there is room for about six retries; the test
// asks for three recovery calls, which leaves slack for a slow machine.
TEST(HttpConnectionRetry, RefusalsAfterTheDeadlineAreReportedOnce)
{
   boost::asio::io_context ioContext;
   test::http::RefusingListener listener;
   RetryOutcome outcome;
   runExchange(ioContext, std::to_string(listener.port()),
               profile(milliseconds(300), milliseconds(50)), &outcome);
   ASSERT_EQ(1u, outcome.errors.size());
   EXPECT_EQ(ECONNREFUSED, outcome.errors[0].getCode());
   // An error before the deadline would mean the client gave up early.
   EXPECT_GE(outcome.elapsed, std::chrono::milliseconds(300));
   ASSERT_GE(outcome.recoveryCalls.size(), 3u);
   EXPECT_TRUE(outcome.recoveryCalls.front());
   for (std::size_t i = 1; i < outcome.recoveryCalls.size(); ++i)
      EXPECT_FALSE(outcome.recoveryCalls[i]) << i;
}

// With an infinite maxWait no deadline can end the exchange, so the error of the second recovery
// call must. That error is what gets reported, in place of the refused connection.
TEST(HttpConnectionRetry, ARecoveryErrorStopsRetryingEvenWithoutADeadline)
{
   boost::asio::io_context ioContext;
   test::http::RefusingListener listener;
   RetryOutcome outcome;
   runExchange(ioContext, std::to_string(listener.port()),
               profile(boost::posix_time::pos_infin, milliseconds(10),
                       [&](Request&, bool) {
                          return outcome.recoveryCalls.size() == 2
                                    ? systemError(EACCES, "given up", ERROR_LOCATION)
                                    : Success();
                       }),
               &outcome);
   EXPECT_EQ(2u, outcome.recoveryCalls.size());
   ASSERT_EQ(1u, outcome.errors.size());
   EXPECT_EQ(EACCES, outcome.errors[0].getCode());
   EXPECT_EQ("given up", outcome.errors[0].getProperty("description"));
}

// A zero maxWait does not skip the recovery function: the first failure still calls it, and then
// the refusal is reported without another attempt.
TEST(HttpConnectionRetry, AZeroWaitCallsTheRecoveryOnceAndReports)
{
   boost::asio::io_context ioContext;
   test::http::RefusingListener listener;
   RetryOutcome outcome;
   runExchange(ioContext, std::to_string(listener.port()),
               profile(boost::posix_time::seconds(0), milliseconds(10)), &outcome);
   EXPECT_EQ(std::vector<bool>{true}, outcome.recoveryCalls);
   ASSERT_EQ(1u, outcome.errors.size());
   EXPECT_EQ(ECONNREFUSED, outcome.errors[0].getCode());
}

// The 100 ms connection timeout ends the attempt with ETIMEDOUT, which does not count as an
// unavailable connection. The recovery function is therefore not called, although ten seconds of
// retrying were allowed.
TEST(HttpConnectionRetry, OtherFailuresAreReportedAtOnceEvenWithAProfile)
{
   boost::asio::io_context ioContext;
   test::http::StalledListener listener;
   RetryOutcome outcome;
   runExchange(ioContext, std::to_string(listener.port()),
               profile(boost::posix_time::seconds(10), milliseconds(10)), &outcome,
               milliseconds(100));
   ASSERT_EQ(1u, outcome.errors.size());
   EXPECT_EQ(ETIMEDOUT, outcome.errors[0].getCode());
   EXPECT_TRUE(outcome.recoveryCalls.empty());
}

// The exception must not escape through the context's run; it becomes an ENOTRECOVERABLE error
// carrying the exception's text. The lambda names its return type because a body that only throws
// would be deduced as void.
TEST(HttpConnectionRetry, AThrowingRecoveryFunctionIsAnUnexpectedError)
{
   boost::asio::io_context ioContext;
   test::http::RefusingListener listener;
   RetryOutcome outcome;
   runExchange(
      ioContext, std::to_string(listener.port()),
      profile(boost::posix_time::seconds(10), milliseconds(10),
              [](Request&, bool) -> Error { throw std::runtime_error("broken recovery"); }),
      &outcome);
   ASSERT_EQ(1u, outcome.errors.size());
   EXPECT_EQ(ENOTRECOVERABLE, outcome.errors[0].getCode());
   EXPECT_EQ("Unexpected exception: broken recovery", outcome.errors[0].getProperty("description"));
}

TEST(HttpConnectionRetry, ClosingDuringTheWaitEndsTheRetryingSilently)
{
   boost::asio::io_context ioContext;
   test::http::RefusingListener listener;
   std::shared_ptr<TcpIpAsyncClient> client =
      std::make_shared<TcpIpAsyncClient>(ioContext, "127.0.0.1", std::to_string(listener.port()));
   // Observes the client without keeping it alive, to show at the end that nothing still holds it.
   std::weak_ptr<TcpIpAsyncClient> weak = client;
   int recoveries = 0;
   int errors = 0;
   client->setConnectionRetryProfile(
      profile(boost::posix_time::seconds(60), boost::posix_time::seconds(30), [&](Request&, bool) {
         ++recoveries;
         return Success();
      }));
   client->execute([](const Response&) {}, [&](const Error&) { ++errors; });

   // Closed while the first 30-second wait runs.
   boost::asio::steady_timer closer(ioContext, std::chrono::milliseconds(200));
   // The handler owns a reference, so the client exists when the timer fires; the reference goes
   // with the handler once it has run.
   closer.async_wait([client](const boost::system::error_code&) { client->close(); });
   client.reset();

   ioContext.run_for(std::chrono::seconds(20));
   // The wait was cancelled: the context ran out of work (and so stopped)
   // rather than running to the end of the 20 s with the wait pending.
   EXPECT_TRUE(ioContext.stopped());
   // One recovery call shows that the close came during the first wait, and no error call that
   // closing is not reported as a failure.
   EXPECT_EQ(1, recoveries);
   EXPECT_EQ(0, errors);
   EXPECT_TRUE(weak.expired());
}

} // namespace
} // namespace http
} // namespace core
} // namespace tavrind
