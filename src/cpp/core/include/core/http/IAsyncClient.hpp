/*
 * IAsyncClient.hpp
 *
 * The asynchronous HTTP/1.1 client as its owners see it: fill the request,
 * execute once with a response handler, an error handler and an optional
 * chunk handler, and expect exactly one outcome (the response, the error, or
 * the end-of-body call of the chunk handler). Socket gives direct access to
 * the connected stream for components that speak another protocol over it.
 *
 * Every exchange runs under the time and body limits of RequestLimits.hpp:
 * the defaults there, or those given to setLimits before execute.
 *
 * Clients live in shared pointers created for the concrete class. close,
 * disableHandlers, resumeChunkDelivery and setConnectHandler may be called
 * from any thread; the request and the limits are set before execute and left
 * alone after.
 */
#ifndef CORE_HTTP_I_ASYNC_CLIENT_HPP
#define CORE_HTTP_I_ASYNC_CLIENT_HPP

#include <cstddef>
#include <functional>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <core/http/ClientHandlers.hpp>
#include <core/http/ConnectionRetryProfile.hpp>
#include <core/http/Message.hpp>
#include <core/http/RequestLimits.hpp>

namespace tavrind {
namespace core {
namespace http {

class Request;

class Socket
{
public:
   using Handler = std::function<void(const boost::system::error_code&, std::size_t)>;

   virtual ~Socket() = default;

   // One read of some bytes into the caller's buffer, which must stay alive
   // until the handler runs.
   virtual void asyncReadSome(boost::asio::mutable_buffer buffer, const Handler& handler) = 0;

   // Writes every byte of the buffer, or of the buffers in order.
   virtual void asyncWrite(boost::asio::const_buffer buffer, const Handler& handler) = 0;
   virtual void asyncWrite(const ConstBuffers& buffers, const Handler& handler) = 0;

   // Closes the connection at most once; afterwards no handler is called.
   virtual void close() = 0;
};

class IAsyncClient : public Socket
{
public:
   virtual Request& request() = 0;

   // Retry refused connections as the profile says; before execute.
   virtual void setConnectionRetryProfile(const ConnectionRetryProfile& profile) = 0;

   // The time and body limits of this exchange in place of the defaults;
   // before execute.
   virtual void setLimits(const RequestLimits& limits) = 0;

   // Starts the exchange and returns at once. A chunk handler set earlier
   // survives an empty one here.
   virtual void execute(const ResponseHandler& responseHandler, const ErrorHandler& errorHandler,
                        const ChunkHandler& chunkHandler = ChunkHandler()) = 0;

   virtual void setChunkHandler(const ChunkHandler& chunkHandler) = 0;

   // Called once the request has been written; at once, on the caller's
   // thread, when it has been written already.
   virtual void setConnectHandler(const ConnectHandler& connectHandler) = 0;

   // Restarts a delivery that paused because the chunk handler declined a
   // chunk; the declined chunk is offered first. Does nothing otherwise.
   // A paused client keeps itself alive until it is resumed or closed.
   virtual void resumeChunkDelivery() = 0;

   // Empties every handler; the exchange itself goes on until it ends.
   virtual void disableHandlers() = 0;
};

} // namespace http
} // namespace core
} // namespace tavrind

#endif
