/*
 * BearerToken.hpp
 *
 * The check of the configured bearer token that start-up makes before the
 * token is used or registered for redaction. A pure function; any thread.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_BEARER_TOKEN_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_BEARER_TOKEN_HPP

#include <cstddef>
#include <string>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

// No real token is shorter: a service account's token is a JWT of hundreds
// of characters, a bootstrap token has 23 and a static token is random text
// of tens. A shorter one is a placeholder or a cut paste, and it could not
// be redacted from the logs without taking letters out of every line.
constexpr std::size_t kMinBearerTokenLength = 16;

// Why the token cannot be sent, or empty when it can. An empty token (no
// credentials) passes, and so does a token of at least
// kMinBearerTokenLength visible ASCII characters (0x21 to 0x7E: what an
// HTTP header carries whole), which takes a service account's JWT as well
// as the "<id>:<secret>" tokens of a cluster manager's proxy. Refused: a
// space, a control character or a byte above 0x7E, named by its 1-based
// position, and a token between quotes, which the quotes would be sent
// with. The text never holds a character of the token.
std::string bearerTokenProblem(const std::string& token);

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
