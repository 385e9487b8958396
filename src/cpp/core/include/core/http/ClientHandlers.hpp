/*
 * ClientHandlers.hpp
 *
 * The callbacks through which the asynchronous HTTP client and its connector
 * report to their owner. Any of them may be empty; an empty one is not
 * called.
 */
#ifndef CORE_HTTP_CLIENT_HANDLERS_HPP
#define CORE_HTTP_CLIENT_HANDLERS_HPP

#include <functional>
#include <string>

namespace tavrind {
namespace core {

class Error;

namespace http {

class Response;

// The finished response.
using ResponseHandler = std::function<void(const Response&)>;

using ErrorHandler = std::function<void(const Error&)>;

// One chunk of a streamed body (the empty text marks its end); answers true
// when it consumed the chunk, false to pause delivery.
using ChunkHandler = std::function<bool(const Response&, const std::string&)>;

// The connection is open (for the connector) or the request is written (for
// the client).
using ConnectHandler = std::function<void()>;

} // namespace http
} // namespace core
} // namespace tavrind

#endif
