/*
 * ConnectionRetryProfile.hpp
 *
 * How an asynchronous HTTP client keeps trying to connect while its server is
 * not listening yet: refused connections are retried every retryInterval until
 * maxWait has passed since the first failure. An optional recovery function
 * runs at every such failure, before the next attempt, and stops the retrying
 * by returning an error. A plain value: the client keeps a copy, and the
 * recovery function runs on a thread of the client's I/O context.
 */
#ifndef CORE_HTTP_CONNECTION_RETRY_PROFILE_HPP
#define CORE_HTTP_CONNECTION_RETRY_PROFILE_HPP

#include <functional>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <shared_core/Error.hpp>

namespace tavrind {
namespace core {
namespace http {

class Request;

struct ConnectionRetryProfile
{
   // Given the request that will be sent, and true at the first failure only.
   using RecoveryFunction = std::function<Error(Request&, bool)>;

   // Not-a-date-time: no retrying at all.
   boost::posix_time::time_duration maxWait = boost::posix_time::not_a_date_time;
   boost::posix_time::time_duration retryInterval = boost::posix_time::not_a_date_time;
   RecoveryFunction recoveryFunction;
};

// A system error saying that nobody listens (yet): 2 (no such file) or 111
// (connection refused).
bool isConnectionUnavailableError(const Error& error);

} // namespace http
} // namespace core
} // namespace tavrind

#endif
