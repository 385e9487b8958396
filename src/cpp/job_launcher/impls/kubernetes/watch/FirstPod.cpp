/*
 * Takes the first element of a pod list and hands it to getObjectName, or returns a type mismatch
 * error when that element is not an object.
 */
#include "watch/FirstPod.hpp"

#include <core/json/JsonRpc.hpp>

#include "objects/KubernetesObjectReaders.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

core::Error readFirstPodName(const core::json::Array& pods, std::string* pName)
{
   core::json::Value first = pods.getValueAt(0);
   if (!first.isObject())
      return notAnObjectError("the first pod", ERROR_LOCATION);
   return getObjectName(first.getObject(), pName);
}

core::Error notAnObjectError(const std::string& what, const core::ErrorLocation& location)
{
   // The location is the caller's, so the error points at the failed check and not at this helper.
   core::Error error(core::json::jsonRpcErrorCode(core::json::ParameterTypeMismatch), location);
   error.addProperty("description", what + " is not an object");
   return error;
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
