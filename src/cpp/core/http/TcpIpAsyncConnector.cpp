/*
 * Opens a TCP connection to a host by looking its name up and trying the addresses found one after
 * the other. connect starts an overall timer and the look-up; handleResolve passes the endpoints
 * to connectTo, which tries one under a share of the remaining time. A failure or an expired share
 * leads through tryNextAfter to the next address, and the last failure goes to the error handler.
 * Completions run on strand_, and the state they share is guarded by mutex_. Late completions are
 * recognised by attempt_, connected_ and failed_, because cancelling cannot recall a completion
 * already queued.
 */
#include <core/http/TcpIpAsyncConnector.hpp>

#include <algorithm>
#include <cerrno>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include <shared_core/ErrorCategories.hpp>
#include <shared_core/Logger.hpp>

#include "ExceptionText.hpp"

namespace tavrind {
namespace core {
namespace http {

namespace {

bool isAborted(const boost::system::error_code& ec)
{
   return ec == boost::asio::error::operation_aborted;
}

// Tells a literal address from a host name by parsing it; nothing is looked up.
bool isAddress(const std::string& host)
{
   boost::system::error_code ec;
   boost::asio::ip::make_address(host, ec);
   return !ec;
}

// A timer that cannot be cancelled still completes, and its completion
// finds the attempt over.
template<typename Timer>
void cancelQuietly(Timer& timer)
{
   try
   {
      timer.cancel();
   }
   catch (...)
   {}
}

} // anonymous namespace

TcpIpAsyncConnector::TcpIpAsyncConnector(boost::asio::io_context& ioContext, TcpSocket* pSocket)
   : TcpIpAsyncConnector(ioContext, pSocket, boost::asio::make_strand(ioContext))
{}

// Takes a strand from the caller, so that the connector's completions are serialised with the
// caller's own work on that strand.
TcpIpAsyncConnector::TcpIpAsyncConnector(boost::asio::io_context& ioContext, TcpSocket* pSocket,
                                         const Strand& strand)
   : ioContext_(ioContext), pSocket_(pSocket), strand_(strand), attempt_(0), hasDeadline_(false),
     lookingUp_(false), connected_(false), failed_(false)
{}

// Keeps the earliest deadline: after one 10 s away, a call with 30 s changes nothing. hasDeadline_
// is needed because deadline_ has no meaning until the first call.
void TcpIpAsyncConnector::setDeadline(const std::chrono::steady_clock::time_point& deadline)
{
   if (!hasDeadline_ || deadline < deadline_)
      deadline_ = deadline;
   hasDeadline_ = true;
}

void TcpIpAsyncConnector::connect(const std::string& address, const std::string& port,
                                  const ConnectHandler& connectedHandler,
                                  const ErrorHandler& errorHandler,
                                  const boost::posix_time::time_duration& connectionTimeout)
{
   connectedHandler_ = connectedHandler;
   errorHandler_ = errorHandler;
   address_ = address;
   port_ = port;
   connectionTimeout_ = connectionTimeout;

   // The timer and look-up callbacks hold this pointer and so keep the connector alive. It
   // requires that the connector is already owned by a shared_ptr.
   std::shared_ptr<TcpIpAsyncConnector> self = shared_from_this();

   // The timer starts before the look-up, so the limit covers it too.
   if (!connectionTimeout.is_special())
   {
      // Recorded besides the timer, because addressShare needs to know how much time is left.
      setDeadline(std::chrono::steady_clock::now() +
                  std::chrono::microseconds(connectionTimeout.total_microseconds()));
      connectionTimer_ = std::make_shared<boost::asio::steady_timer>(ioContext_);
      connectionTimer_->expires_after(
         std::chrono::microseconds(connectionTimeout.total_microseconds()));
      connectionTimer_->async_wait(boost::asio::bind_executor(
         strand_, [self](const boost::system::error_code& ec) { self->onConnectionTimeout(ec); }));
   }

   // Set before the look-up starts, so that this line can never overwrite the false that
   // handleResolve stores.
   lookingUp_ = true;
   lookup_ =
      HostLookup::start(strand_, address, port,
                        [self](const boost::system::error_code& ec, const Endpoints& endpoints) {
                           self->handleResolve(ec, endpoints);
                        });
}

// Stops the look-up and the timers but neither touches the socket nor sets failed_.
// onConnectionTimeout therefore cancels the socket itself.
void TcpIpAsyncConnector::cancel()
{
   lookingUp_ = false;
   if (lookup_)
      lookup_->cancel();
   if (connectionTimer_)
      cancelQuietly(*connectionTimer_);
   if (shareTimer_)
      cancelQuietly(*shareTimer_);
}

bool TcpIpAsyncConnector::isLookingUp() const
{
   return lookingUp_;
}

// Stays empty until an address has failed. With A refused and B under way it gives " while
// connecting to B after A: " and A's failure, ready to append to the timeout message.
std::string TcpIpAsyncConnector::describeAttempts() const
{
   if (failures_.empty() || attempt_ >= endpoints_.size())
      return std::string();
   return " while connecting to " + endpoints_[attempt_].address().to_string() + " after " +
          joinFailures();
}

std::string TcpIpAsyncConnector::joinFailures() const
{
   std::string text;
   for (const std::string& failure : failures_)
      text += (text.empty() ? "" : "; ") + failure;
   return text;
}

// Gives the host and port, and adds the addresses when the host is a name and an endpoint is
// passed. For host "h", port 80, A failed and B last, the result is "h port 80 (A: reason; B)". A
// literal address would only be repeated, so it gets no such list.
std::string TcpIpAsyncConnector::target(const boost::asio::ip::tcp::endpoint* endpoint) const
{
   std::string text = address_ + " port " + port_;
   if (endpoint && !isAddress(address_))
   {
      const std::string tried = failures_.empty() ? "" : joinFailures() + "; ";
      text += " (" + tried + endpoint->address().to_string() + ")";
   }
   return text;
}

// Wraps the work of a completion: the step is passed through runLocked with mutex_ and skipped
// once a failure was reported. An exception from the step is turned into a reported error, and
// that includes one thrown by connectedHandler_, which runs inside a step.
template<typename Step>
void TcpIpAsyncConnector::runStep(const ErrorLocation& location, Step&& step)
{
   try
   {
      runLocked(mutex_, location, [&] {
         if (failed_)
            return;
         try
         {
            step();
         }
         catch (...)
         {
            handleUnexpectedError(currentExceptionDescription(), location);
         }
      });
   }
   catch (...)
   {
      // The error handler itself threw while reporting: nothing is left to
      // tell it.
      log::logErrorMessage(currentExceptionDescription(), location);
   }
}

void TcpIpAsyncConnector::handleResolve(const boost::system::error_code& ec,
                                        const Endpoints& endpoints)
{
   // Cleared before the abort test, so that a cancelled look-up does not leave the flag set.
   lookingUp_ = false;
   if (isAborted(ec))
      return;

   runStep(ERROR_LOCATION, [&] {
      if (ec)
         reportFailure(ec, "Could not look up the host name " + address_ + ": " + ec.message(),
                       ERROR_LOCATION);
      else if (endpoints.empty())
         reportFailure(EIO, "The host name " + address_ + " has no address", ERROR_LOCATION);
      else
      {
         endpoints_ = endpoints;
         connectTo(0);
      }
   });
}

// Computes how long one address may take before the next is tried, where zero means no limit of
// its own. With 30 s left and three addresses the share is 10 s, unless kMinAddressShare is
// larger. The last address gets zero and may use whatever time is left.
std::chrono::steady_clock::duration TcpIpAsyncConnector::addressShare(std::size_t remaining) const
{
   using Duration = std::chrono::steady_clock::duration;
   if (!hasDeadline_ || remaining <= 1)
      return Duration::zero();
   const Duration left = deadline_ - std::chrono::steady_clock::now();
   if (left <= Duration::zero())
      return Duration::zero();
   // The division is redone for each address from the time then left, so time saved by a quick
   // refusal is spread over the rest.
   Duration share = left / static_cast<Duration::rep>(remaining);
   if (share < kMinAddressShare)
      share = std::min<Duration>(left, kMinAddressShare);
   // All that is left is what the deadline gives anyway.
   return share < left ? share : Duration::zero();
}

void TcpIpAsyncConnector::connectTo(std::size_t next)
{
   std::shared_ptr<TcpIpAsyncConnector> self = shared_from_this();
   // The callbacks below carry their own index and compare it with attempt_, so this must change
   // before the new attempt starts.
   attempt_ = next;
   const std::chrono::steady_clock::duration share = addressShare(endpoints_.size() - next);
   // With a zero share the timer is not set again, and a wait from a refused address may still be
   // pending. It carries the old index, so onAddressShareOut ignores it.
   if (share > std::chrono::steady_clock::duration::zero())
   {
      if (!shareTimer_)
         shareTimer_ = std::make_shared<boost::asio::steady_timer>(ioContext_);
      // A new expiry cancels the wait of the attempt before.
      shareTimer_->expires_after(share);
      const long long shareMs =
         std::chrono::duration_cast<std::chrono::milliseconds>(share).count();
      shareTimer_->async_wait(boost::asio::bind_executor(
         strand_, [self, next, shareMs](const boost::system::error_code& ec) {
            self->onAddressShareOut(ec, next, shareMs);
         }));
   }
   pSocket_->async_connect(
      endpoints_[next],
      boost::asio::bind_executor(strand_, [self, next](const boost::system::error_code& ec) {
         self->handleConnect(ec, next);
      }));
}

void TcpIpAsyncConnector::onAddressShareOut(const boost::system::error_code& ec, std::size_t tried,
                                            long long shareMs)
{
   // An error here means the wait was cancelled, by a new expiry or by the end of the attempts.
   if (ec)
      return;

   runStep(ERROR_LOCATION, [&] {
      // A connection that completed meanwhile, or an attempt already over.
      if (connected_ || tried != attempt_ || tried + 1 >= endpoints_.size())
         return;
      tryNextAfter(tried, "no answer within " + std::to_string(shareMs) + " ms");
   });
}

// Records why an address failed and moves on. The caller must have checked that an address
// follows, since connectTo indexes endpoints_ without a test.
void TcpIpAsyncConnector::tryNextAfter(std::size_t tried, const std::string& failure)
{
   failures_.push_back(endpoints_[tried].address().to_string() + ": " + failure);
   // Closing ends a connect still in progress, whose completion handleConnect then drops. It also
   // lets async_connect reopen the socket for the next endpoint's protocol, such as IPv4 after
   // IPv6.
   pSocket_->close();
   connectTo(tried + 1);
}

void TcpIpAsyncConnector::handleConnect(const boost::system::error_code& ec, std::size_t tried)
{
   // The connect was ended by tryNextAfter's close or by a cancel, and whoever did that takes care
   // of what follows.
   if (isAborted(ec))
      return;

   runStep(ERROR_LOCATION, [&] {
      // The attempt's share ran out and the next one is under way.
      if (tried != attempt_)
         return;
      if (!ec)
      {
         // Set before the timers are cancelled: a timeout already queued still runs, and this flag
         // makes it return.
         connected_ = true;
         if (connectionTimer_)
            connectionTimer_->cancel();
         if (shareTimer_)
            cancelQuietly(*shareTimer_);
         if (connectedHandler_)
            connectedHandler_();
      }
      else if (tried + 1 < endpoints_.size())
      {
         tryNextAfter(tried, ec.message());
      }
      else
      {
         // The last endpoint's failure stands for all of them.
         reportFailure(ec,
                       "Could not connect to " + target(&endpoints_[tried]) + ": " + ec.message(),
                       ERROR_LOCATION);
      }
   });
}

// Ends the whole attempt when the overall limit passes, whether during the look-up or a connect.
// An exception here is logged and not passed to the error handler, unlike in runStep.
void TcpIpAsyncConnector::onConnectionTimeout(const boost::system::error_code& ec)
{
   if (isAborted(ec))
      return;

   try
   {
      runLocked(mutex_, ERROR_LOCATION, [&] {
         try
         {
            if (connected_ || failed_)
               return;
            // Read before cancel, which clears the flag; otherwise a slow look-up would be
            // described as a connection that did not open.
            const bool lookingUp = lookingUp_;
            cancel();
            // A socket that the look-up has not opened yet has nothing to cancel.
            boost::system::error_code ignored;
            pSocket_->cancel(ignored);
            const std::string within =
               " within " + std::to_string(connectionTimeout_.total_milliseconds()) + " ms";
            reportFailure(
               ETIMEDOUT,
               lookingUp
                  ? "The look-up of the host name " + address_ + " did not answer" + within
                  : "The connection to " + target() + " did not open" + within + describeAttempts(),
               ERROR_LOCATION);
         }
         catch (...)
         {
            log::logErrorMessage(currentExceptionDescription(), ERROR_LOCATION);
         }
      });
   }
   catch (...)
   {
      log::logErrorMessage(currentExceptionDescription(), ERROR_LOCATION);
   }
}

// For failures that have an errno value but no Boost error code. The overload below keeps the
// category of the code it is given.
void TcpIpAsyncConnector::reportFailure(int code, const std::string& description,
                                        const ErrorLocation& location)
{
   reportError(systemError(code, description, location));
}

void TcpIpAsyncConnector::reportFailure(const boost::system::error_code& ec,
                                        const std::string& description,
                                        const ErrorLocation& location)
{
   Error error(ec, location);
   error.addProperty("description", description);
   reportError(error);
}

void TcpIpAsyncConnector::handleUnexpectedError(const std::string& description,
                                                const ErrorLocation& location)
{
   reportError(systemError(ENOTRECOVERABLE, description, location));
}

// The common end of the failure paths: it stops the timers, marks the connector as failed and then
// tells the error handler, if there is one.
void TcpIpAsyncConnector::reportError(const Error& error)
{
   // The timers' completions find the failed flag set anyway.
   if (connectionTimer_)
      cancelQuietly(*connectionTimer_);
   if (shareTimer_)
      cancelQuietly(*shareTimer_);
   // Set before the handler runs, so that later completions are skipped even if the handler
   // throws.
   failed_ = true;
   if (errorHandler_)
      errorHandler_(error);
}

} // namespace http
} // namespace core
} // namespace tavrind
