#include <core/http/TcpIpAsyncConnector.hpp>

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

bool isAddress(const std::string& host)
{
   boost::system::error_code ec;
   boost::asio::ip::make_address(host, ec);
   return !ec;
}

} // anonymous namespace

TcpIpAsyncConnector::TcpIpAsyncConnector(boost::asio::io_context& ioContext, TcpSocket* pSocket)
   : TcpIpAsyncConnector(ioContext, pSocket, boost::asio::make_strand(ioContext))
{}

TcpIpAsyncConnector::TcpIpAsyncConnector(boost::asio::io_context& ioContext, TcpSocket* pSocket,
                                         const Strand& strand)
   : ioContext_(ioContext), pSocket_(pSocket), strand_(strand), lookingUp_(false),
     connected_(false), failed_(false)
{}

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

   std::shared_ptr<TcpIpAsyncConnector> self = shared_from_this();

   // The timer starts before the look-up, so the limit covers it too.
   if (!connectionTimeout.is_special())
   {
      connectionTimer_ = std::make_shared<boost::asio::deadline_timer>(ioContext_);
      connectionTimer_->expires_from_now(connectionTimeout);
      connectionTimer_->async_wait(boost::asio::bind_executor(
         strand_, [self](const boost::system::error_code& ec) { self->onConnectionTimeout(ec); }));
   }

   lookingUp_ = true;
   lookup_ =
      HostLookup::start(strand_, address, port,
                        [self](const boost::system::error_code& ec, const Endpoints& endpoints) {
                           self->handleResolve(ec, endpoints);
                        });
}

void TcpIpAsyncConnector::cancel()
{
   lookingUp_ = false;
   if (lookup_)
      lookup_->cancel();
   if (connectionTimer_)
   {
      boost::system::error_code ignored;
      connectionTimer_->cancel(ignored);
   }
}

bool TcpIpAsyncConnector::isLookingUp() const
{
   return lookingUp_;
}

std::string TcpIpAsyncConnector::target(const boost::asio::ip::tcp::endpoint* endpoint) const
{
   std::string text = address_ + " port " + port_;
   if (endpoint && !isAddress(address_))
      text += " (" + endpoint->address().to_string() + ")";
   return text;
}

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

void TcpIpAsyncConnector::connectTo(std::size_t next)
{
   std::shared_ptr<TcpIpAsyncConnector> self = shared_from_this();
   pSocket_->async_connect(
      endpoints_[next],
      boost::asio::bind_executor(strand_, [self, next](const boost::system::error_code& ec) {
         self->handleConnect(ec, next);
      }));
}

void TcpIpAsyncConnector::handleConnect(const boost::system::error_code& ec, std::size_t tried)
{
   if (isAborted(ec))
      return;

   runStep(ERROR_LOCATION, [&] {
      if (!ec)
      {
         connected_ = true;
         if (connectionTimer_)
            connectionTimer_->cancel();
         if (connectedHandler_)
            connectedHandler_();
      }
      else if (tried + 1 < endpoints_.size())
      {
         pSocket_->close();
         connectTo(tried + 1);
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
            const bool lookingUp = lookingUp_;
            cancel();
            // A socket that the look-up has not opened yet has nothing to cancel.
            boost::system::error_code ignored;
            pSocket_->cancel(ignored);
            const std::string within =
               " within " + std::to_string(connectionTimeout_.total_milliseconds()) + " ms";
            reportFailure(ETIMEDOUT,
                          lookingUp ? "The look-up of the host name " + address_ +
                                         " did not answer" + within
                                    : "The connection to " + target() + " did not open" + within,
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

void TcpIpAsyncConnector::reportError(const Error& error)
{
   if (connectionTimer_)
   {
      try
      {
         connectionTimer_->cancel();
      }
      catch (...)
      {
         // The time-out's completion finds the failed flag set anyway.
      }
   }
   failed_ = true;
   if (errorHandler_)
      errorHandler_(error);
}

} // namespace http
} // namespace core
} // namespace tavrind
