/*
 * StreamResponse.hpp
 *
 * A response body produced piece by piece instead of held in memory. The
 * response owns its stream response through a shared pointer; the one writer
 * of the response calls initialize once and then nextBuffer until it answers
 * null. Not synchronised: one thread drains one stream response.
 */
#ifndef CORE_HTTP_STREAM_RESPONSE_HPP
#define CORE_HTTP_STREAM_RESPONSE_HPP

#include <cstddef>
#include <memory>

#include <shared_core/Error.hpp>

namespace tavrind {
namespace core {
namespace http {

// One piece of body; owns its bytes.
struct StreamBuffer
{
   StreamBuffer(std::unique_ptr<char[]> data, std::size_t size) : data(std::move(data)), size(size)
   {}

   std::unique_ptr<char[]> data;
   std::size_t size;
};

class StreamResponse
{
public:
   virtual ~StreamResponse() = default;

   virtual Error initialize() = 0;

   // The next piece of the body; null at its end.
   virtual std::shared_ptr<StreamBuffer> nextBuffer() = 0;
};

} // namespace http
} // namespace core
} // namespace tavrind

#endif
