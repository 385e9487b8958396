/*
 * ApiUrlCheck.hpp
 *
 * The check of the configured API URL that comes before any use of it: the
 * bearer token goes to whatever server the URL names, so a URL that more
 * than one reading could give another server is refused. A pure function of
 * the text; any thread.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_API_URL_CHECK_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_API_URL_CHECK_HPP

#include <string>

#include <shared_core/Error.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

// Success for an http or https URL without a space or a control character
// whose host part is a host name (letters, digits, "-", "." and "_") or an
// IPv6 address in brackets (without a zone) with, at most, a port from 1 to
// 65535 (an empty port is the scheme's default). Otherwise EINVAL whose
// "description" says what is wrong. A URL with an "@" anywhere is refused
// before anything of it is shown: where the user information ends is a
// matter of reading ("https://user:pa/ss@host" is host "user" to one reader
// and "host" to another), and the text may hold a password.
core::Error checkApiUrl(const std::string& url);

// Of a URL that checkApiUrl takes: the warning that its path ends in a
// segment without a final "/", which every request path replaces (the
// requests of https://h/k8s/clusters/c-1 go to /k8s/clusters/api/...),
// naming that segment and the URL with a final "/" that keeps it; empty when
// nothing is dropped. The text shows no query.
std::string apiUrlPrefixWarning(const std::string& url);

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
