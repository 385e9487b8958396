/*
 * RequestLimits.hpp
 *
 * The time and memory an asynchronous HTTP client grants one exchange, set
 * by its owner with IAsyncClient::setLimits before execute. A client without
 * limits of its own uses the defaults below.
 *
 * Time runs in phases, each with its own limit:
 * - `connect`: host look-up, TCP connect and, over TLS, the handshake
 *   together (one connection attempt);
 * - then, for an ordinary request (one without a chunk handler), `response`:
 *   writing the request and reading the whole answer;
 * - or, for a streaming request (one with a chunk handler when execute
 *   runs), `responseHead`: writing the request and reading the status line
 *   and headers; then
 *   `idle`: the longest wait for the next bytes of the body, counted afresh
 *   at every read and not while the owner has paused delivery. The error
 *   page of a streaming request (an answer outside 2xx) is not streamed: it
 *   is read whole within the `responseHead` limit that its head came in.
 * A zero duration means no limit for that phase (a followed log may be
 * silent for hours, so `idle` has none by default). A phase that runs out
 * fails the exchange once with system error 110 whose "description" names
 * the limit and the request ("The idle limit of 300 s ran out for GET
 * https://10.0.0.1:6443/api/v1/...") and whose property "limit" is the
 * limit's name ("connect", "response", "response head" or "idle"), and
 * closes the connection. A closed client reports nothing, whatever limit runs.
 *
 * `maxBodySize` bounds a body that the client holds for a response handler:
 * one announced longer by its Content-Length is refused before it is read,
 * and one read to the end of the stream or decoded from chunks is refused
 * once it grows past the limit (system error 90, "message too long"). Bodies
 * streamed to a chunk handler (those of 2xx answers) are not held and so not
 * bounded by it; they reach the handler in pieces of at most 1 MiB. The
 * error page of a streaming request (an answer outside 2xx) is held for the
 * response handler within the smaller of maxBodySize and
 * kMaxStreamErrorBodySize: its status and the start of its text are all an
 * owner needs.
 *
 * A plain value; the client keeps a copy.
 */
#ifndef CORE_HTTP_REQUEST_LIMITS_HPP
#define CORE_HTTP_REQUEST_LIMITS_HPP

#include <chrono>
#include <cstdint>

namespace tavrind {
namespace core {
namespace http {

struct RequestLimits
{
   using Duration = std::chrono::milliseconds;

   static constexpr Duration kNoLimit = Duration::zero();
   static constexpr std::uint64_t kDefaultMaxBodySize = 256ull * 1024 * 1024;
   static constexpr std::uint64_t kMaxStreamErrorBodySize = 1024ull * 1024;

   Duration connect = std::chrono::seconds(30);
   Duration response = std::chrono::seconds(60);
   Duration responseHead = std::chrono::seconds(60);
   Duration idle = kNoLimit;
   std::uint64_t maxBodySize = kDefaultMaxBodySize;
};

} // namespace http
} // namespace core
} // namespace tavrind

#endif
