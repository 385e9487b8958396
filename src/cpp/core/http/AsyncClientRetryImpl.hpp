/*
 * AsyncClientRetryImpl.hpp
 *
 * The connection retry steps of AsyncClient, included by AsyncClientImpl.hpp.
 * They run on the client's strand: the connector reports each failed attempt
 * there, and the next attempt starts only from the retry timer's completion,
 * so `retryDeadline_` and `retryTimer_` need no lock.
 */
#ifndef CORE_HTTP_ASYNC_CLIENT_RETRY_IMPL_HPP
#define CORE_HTTP_ASYNC_CLIENT_RETRY_IMPL_HPP

#include <boost/date_time/posix_time/posix_time.hpp>

namespace tavrind {
namespace core {
namespace http {

template<typename SocketType>
void AsyncClient<SocketType>::setConnectionRetryProfile(const ConnectionRetryProfile& profile)
{
   connectionRetryProfile_ = profile;
}

template<typename SocketType>
void AsyncClient<SocketType>::retryConnectionIfRequired(const Error& connectionError)
{
   // The connector names the host and port; the request is added here.
   Error error = connectionError;
   error.addOrUpdateProperty("description",
                             errorDescription(connectionError) + ", for " + describeRequest());
   if (isConnectionUnavailableError(connectionError) &&
       !connectionRetryProfile_.maxWait.is_not_a_date_time())
   {
      const bool firstFailure = retryDeadline_.is_not_a_date_time();
      if (firstFailure)
         retryDeadline_ =
            boost::posix_time::microsec_clock::universal_time() + connectionRetryProfile_.maxWait;

      Error recoveryError;
      if (connectionRetryProfile_.recoveryFunction)
         recoveryError = connectionRetryProfile_.recoveryFunction(request_, firstFailure);

      if (recoveryError)
      {
         error = recoveryError;
      }
      else if (boost::posix_time::microsec_clock::universal_time() < retryDeadline_)
      {
         if (!stopIfClosed())
            scheduleConnectionRetry();
         return;
      }
   }
   handleError(error);
}

template<typename SocketType>
bool AsyncClient<SocketType>::scheduleConnectionRetry()
{
   // The wait between attempts is the profile's, not a connect limit's.
   cancelDeadline();
   retryTimer_.expires_at(boost::posix_time::microsec_clock::universal_time() +
                          connectionRetryProfile_.retryInterval);
   std::shared_ptr<AsyncClient> self = this->shared_from_this();
   retryTimer_.async_wait(
      boost::asio::bind_executor(strand_, [self](const boost::system::error_code& ec) {
         self->runStep(ERROR_LOCATION, [&] { self->handleConnectionRetryTimer(ec); });
      }));
   return true;
}

template<typename SocketType>
void AsyncClient<SocketType>::handleConnectionRetryTimer(const boost::system::error_code& ec)
{
   if (ec)
   {
      handleErrorCode(ec, ERROR_LOCATION);
      return;
   }
   if (stopIfClosed())
      return;
   // The failed attempt left its socket open, and a socket whose connect
   // failed cannot connect again: the new attempt starts from a closed one.
   shutdownSocket();
   connectAndWriteRequest();
}

} // namespace http
} // namespace core
} // namespace tavrind

#endif
