/*
 * ObjectNames.hpp
 *
 * The check of an object name read from the API server before it goes into
 * a request path or a label selector: a name that Kubernetes itself would
 * never give (a DNS-1123 subdomain for jobs and pods, the stricter DNS-1035
 * label for services) is refused, so that a hostile or broken server cannot
 * steer a request to another path with "..", "/", "?", "%" or a line break.
 * Pure functions; any thread.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_OBJECT_NAMES_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_OBJECT_NAMES_HPP

#include <string>

#include <shared_core/Error.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

enum class NameRule
{
   // At most 253 bytes of dot-separated parts of lower-case letters, digits
   // and "-", each beginning and ending with a letter or digit.
   DNS_SUBDOMAIN,
   // At most 63 bytes of lower-case letters, digits and "-", beginning with
   // a letter and ending with a letter or digit.
   DNS_LABEL
};

// The rule Kubernetes applies to names of that kind ("job", "pod", "service");
// any other kind gets DNS_SUBDOMAIN.
NameRule nameRuleOf(const std::string& kind);

bool isValidObjectName(const std::string& name, NameRule rule);

// Success for a valid name of that kind; else EINVAL with the description
// "Invalid Kubernetes <kind> name: \"<name>\"", the name quoted and bounded.
core::Error checkObjectName(const std::string& kind, const std::string& name);

// checkObjectName, and a WARNING with its description (followed by
// "; skipping it") when the name is refused. True for a valid name.
bool acceptObjectName(const std::string& kind, const std::string& name);

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
