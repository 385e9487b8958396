/*
 * RequestNames.hpp
 *
 * The Kubernetes client's gate for object names from the server on their way
 * into a request path or a label selector: a name that Kubernetes never
 * gives an object of that kind is refused, nothing is sent, and the refusal
 * reaches the call's error handler from the I/O context, never inside the
 * call itself (its caller may hold a lock the handler takes). Any thread.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_REQUEST_NAMES_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_REQUEST_NAMES_HPP

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

#include "objects/ObjectNames.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

// True for a valid name of that kind ("job", "pod", "service").
inline bool acceptRequestName(boost::asio::io_context& ioService, const char* kind,
                              const std::string& name, const KubernetesApi::ErrorHandler& onError)
{
   core::Error error = checkObjectName(kind, name);
   if (!error)
      return true;
   boost::asio::post(ioService, [onError, error]() { onError(error); });
   return false;
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
