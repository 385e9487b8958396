#include <core/http/TcpIpAsyncConnector.hpp>

#include <cerrno>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>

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

} // anonymous namespace

TcpIpAsyncConnector::TcpIpAsyncConnector(boost::asio::io_context& ioContext, TcpSocket* pSocket)
   : TcpIpAsyncConnector(ioContext, pSocket, boost::asio::make_strand(ioContext))
{}

TcpIpAsyncConnector::TcpIpAsyncConnector(boost::asio::io_context& ioContext, TcpSocket* pSocket,
                                         const Strand& strand)
   : ioContext_(ioContext), pSocket_(pSocket), strand_(strand), resolver_(ioContext),
     connected_(false), failed_(false)
{}

void TcpIpAsyncConnector::connect(const std::string& address, const std::string& port,
                                  const ConnectHandler& connectedHandler,
                                  const ErrorHandler& errorHandler,
                                  const boost::posix_time::time_duration& connectionTimeout)
{
   connectedHandler_ = connectedHandler;
   errorHandler_ = errorHandler;

   std::shared_ptr<TcpIpAsyncConnector> self = shared_from_this();

   // The timer starts before the look-up, so the limit covers it too.
   if (!connectionTimeout.is_special())
   {
      connectionTimer_ = std::make_shared<boost::asio::deadline_timer>(ioContext_);
      connectionTimer_->expires_from_now(connectionTimeout);
      connectionTimer_->async_wait(boost::asio::bind_executor(
         strand_, [self](const boost::system::error_code& ec) { self->onConnectionTimeout(ec); }));
   }

   resolver_.async_resolve(
      address, port, boost::asio::ip::resolver_base::address_configured,
      boost::asio::bind_executor(
         strand_, [self](const boost::system::error_code& ec, const Endpoints& endpoints) {
            self->handleResolve(ec, endpoints);
         }));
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
   if (isAborted(ec))
      return;

   runStep(ERROR_LOCATION, [&] {
      if (ec)
         handleErrorCode(ec, ERROR_LOCATION);
      else if (endpoints.empty())
         handleErrorCode(boost::system::error_code(EIO, boost::system::system_category()),
                         ERROR_LOCATION);
      else
         connectTo(endpoints, endpoints.begin());
   });
}

void TcpIpAsyncConnector::connectTo(const Endpoints& endpoints, Endpoints::const_iterator next)
{
   boost::asio::ip::tcp::endpoint endpoint = next->endpoint();
   ++next;
   std::shared_ptr<TcpIpAsyncConnector> self = shared_from_this();
   pSocket_->async_connect(
      endpoint, boost::asio::bind_executor(
                   strand_, [self, endpoints, next](const boost::system::error_code& ec) {
                      self->handleConnect(ec, endpoints, next);
                   }));
}

void TcpIpAsyncConnector::handleConnect(const boost::system::error_code& ec,
                                        const Endpoints& endpoints, Endpoints::const_iterator next)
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
      else if (next != endpoints.end())
      {
         pSocket_->close();
         connectTo(endpoints, next);
      }
      else
      {
         handleErrorCode(ec, ERROR_LOCATION);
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
            resolver_.cancel();
            // A socket that the look-up has not opened yet has nothing to cancel.
            boost::system::error_code ignored;
            pSocket_->cancel(ignored);
            reportError(systemError(ETIMEDOUT, ERROR_LOCATION));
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

void TcpIpAsyncConnector::handleErrorCode(const boost::system::error_code& ec,
                                          const ErrorLocation& location)
{
   reportError(Error(ec, location));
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
