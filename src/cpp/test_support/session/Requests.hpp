/*
 * Requests.hpp
 *
 * The launcher's requests as the session sends them: JSON objects in the
 * launcher protocol's member order, with "requestId" left at 0 for the
 * session to number. Written here from the protocol, independently of the
 * plugin's own request classes, so that the two check each other.
 * Stateless; any thread.
 */
#ifndef TEST_SUPPORT_SESSION_REQUESTS_HPP
#define TEST_SUPPORT_SESSION_REQUESTS_HPP

#include <string>

#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace test {
namespace session {

// Operations of a job-control request.
enum class Control
{
   Suspend = 0,
   Resume = 1,
   Stop = 2,
   Kill = 3,
   Cancel = 4
};

core::json::Object bootstrapRequest();
core::json::Object clusterInfoRequest(const std::string& user);
core::json::Object submitJobRequest(const std::string& user, const core::json::Object& job);
core::json::Object jobStateRequest(const std::string& user, const std::string& jobId);
// jobId "*" follows every job of the user; cancel ends the stream of the
// request id that opened it.
core::json::Object jobStatusRequest(const std::string& user, const std::string& jobId, bool cancel);
core::json::Object jobControlRequest(const std::string& user, const std::string& jobId,
                                     Control operation);
// Standard output and standard error together.
core::json::Object jobOutputRequest(const std::string& user, const std::string& jobId);
core::json::Object jobNetworkRequest(const std::string& user, const std::string& jobId);

} // namespace session
} // namespace test
} // namespace tavrind

#endif
