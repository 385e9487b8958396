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

// Success for an http or https URL whose host part is a non-empty host with,
// at most, a port from 1 to 65535 (an empty port is the scheme's default).
// Otherwise EINVAL whose "description" says what is wrong. A URL with an "@"
// anywhere is refused before anything of it is shown: where the user
// information ends is a matter of reading ("https://user:pa/ss@host" is host
// "user" to one reader and "host" to another), and the text may hold a
// password.
core::Error checkApiUrl(const std::string& url);

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
