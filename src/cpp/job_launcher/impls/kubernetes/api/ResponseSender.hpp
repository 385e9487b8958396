/*
 * ResponseSender.hpp
 *
 * How the Kubernetes Api's operations answer the launcher from their
 * completions: each response takes the next value of the Api's response-id
 * counter and goes out through the Api's communicator. The two functions
 * hold the Api weakly: once it is gone (the program has stopped) nothing is
 * sent. Copyable; any thread.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_RESPONSE_SENDER_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_RESPONSE_SENDER_HPP

#include <cstdint>
#include <string>

#include <boost/function.hpp>

#include <job_launcher/plugins/PluginResponse.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

struct ResponseSender
{
   boost::function<uint64_t()> nextResponseId;
   boost::function<void(const plugins::PluginResponse&)> send;

   void sendError(uint64_t requestId, plugins::ErrorCode code, const std::string& message) const
   {
      send(plugins::ErrorResponse(requestId, nextResponseId(), code, message));
   }
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
