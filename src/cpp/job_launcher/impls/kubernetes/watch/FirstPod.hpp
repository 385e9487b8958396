/*
 * FirstPod.hpp
 *
 * The pod that stands for a job where one pod is enough (its output, its
 * metrics, a signal): the first of the job's pod list, in the API's order,
 * whatever its phase. Pure functions; any thread.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_FIRST_POD_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_FIRST_POD_HPP

#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

// The metadata.name of the list's first element; the list is not empty. An
// element that is not an object gives a "jsonrpc" type mismatch (9).
core::Error readFirstPodName(const core::json::Array& pods, std::string* pName);

// A "jsonrpc" type mismatch (9) saying what was not an object.
core::Error notAnObjectError(const std::string& what, const core::ErrorLocation& location);

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
