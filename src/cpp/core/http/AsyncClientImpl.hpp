/*
 * AsyncClientImpl.hpp
 *
 * The steps of AsyncClient, included by the units that instantiate it for
 * their stream type (TCP, TLS). See AsyncClient.hpp for threads and
 * ownership.
 */
#ifndef CORE_HTTP_ASYNC_CLIENT_IMPL_HPP
#define CORE_HTTP_ASYNC_CLIENT_IMPL_HPP

#include <cerrno>

#include <core/http/AsyncClient.hpp>

#include <algorithm>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <shared_core/ErrorCategories.hpp>
#include <shared_core/Logger.hpp>

#include <core/http/ResponseParser.hpp>
#include <core/http/Util.hpp>

#include "ExceptionText.hpp"

namespace tavrind {
namespace core {
namespace http {

namespace detail {

// A peer that never ends its status line or header block meets this limit
// instead of a buffer that grows without end.
constexpr std::size_t kMaxHeaderBlockSize = std::size_t{64} * 1024;

// The end of a header block: its empty line. A block without any header is
// that line alone, right at the start.
class HeaderBlockEnd
{
public:
   template<typename Iterator>
   std::pair<Iterator, bool> operator()(Iterator begin, Iterator end) const
   {
      static const char kBlankLine[] = "\r\n\r\n";
      if (end - begin >= 2 && *begin == '\r' && *(begin + 1) == '\n')
         return std::make_pair(begin + 2, true);
      Iterator found = std::search(begin, end, kBlankLine, kBlankLine + 4);
      if (found != end)
         return std::make_pair(found + 4, true);
      // Resume the search where a partial blank line may begin.
      return std::make_pair(end - begin > 3 ? end - 3 : begin, false);
   }
};

} // namespace detail
} // namespace http
} // namespace core
} // namespace tavrind

namespace boost {
namespace asio {

template<>
struct is_match_condition<tavrind::core::http::detail::HeaderBlockEnd> : public boost::true_type
{};

} // namespace asio
} // namespace boost

namespace tavrind {
namespace core {
namespace http {

template<typename SocketType>
AsyncClient<SocketType>::AsyncClient(boost::asio::io_context& ioContext)
   : ioContext_(ioContext), strand_(boost::asio::make_strand(ioContext)), chunkedResponse_(false),
     retryTimer_(ioContext), responseBuffer_(detail::kMaxHeaderBlockSize), closed_(false),
     requestWritten_(false), handlers_(std::make_shared<Handlers>())
{}

template<typename SocketType>
AsyncClient<SocketType>::~AsyncClient() = default;

template<typename SocketType>
template<typename Section>
void AsyncClient<SocketType>::locked(const ErrorLocation& location, Section&& section)
{
   try
   {
      runLocked(mutex_, location, std::forward<Section>(section));
   }
   catch (...)
   {
      log::logErrorMessage(currentExceptionDescription(), location);
   }
}

template<typename SocketType>
std::shared_ptr<const typename AsyncClient<SocketType>::Handlers>
AsyncClient<SocketType>::currentHandlers()
{
   std::shared_ptr<const Handlers> handlers;
   locked(ERROR_LOCATION, [&] { handlers = handlers_; });
   return handlers;
}

template<typename SocketType>
template<typename Change>
void AsyncClient<SocketType>::changeHandlers(Change&& change)
{
   locked(ERROR_LOCATION, [&] {
      if (!handlers_)
         return;
      std::shared_ptr<Handlers> changed = std::make_shared<Handlers>(*handlers_);
      change(*changed);
      handlers_ = changed;
   });
}

template<typename SocketType>
void AsyncClient<SocketType>::execute(const ResponseHandler& responseHandler,
                                      const ErrorHandler& errorHandler,
                                      const ChunkHandler& chunkHandler)
{
   changeHandlers([&](Handlers& handlers) {
      handlers.response = responseHandler;
      handlers.error = errorHandler;
      if (chunkHandler)
         handlers.chunk = chunkHandler;
   });

   if (request_.headerValue("Host").empty())
      request_.setHeader("Host", getDefaultHostHeader());

   std::shared_ptr<AsyncClient> self = this->shared_from_this();
   boost::asio::post(strand_, [self] {
      self->runStep(ERROR_LOCATION, [&] {
         if (!self->stopIfClosed())
            self->connectAndWriteRequest();
      });
   });
}

template<typename SocketType>
void AsyncClient<SocketType>::setChunkHandler(const ChunkHandler& chunkHandler)
{
   changeHandlers([&](Handlers& handlers) { handlers.chunk = chunkHandler; });
}

template<typename SocketType>
void AsyncClient<SocketType>::setConnectHandler(const ConnectHandler& connectHandler)
{
   bool written = false;
   locked(ERROR_LOCATION, [&] { written = requestWritten_; });
   if (!written)
      changeHandlers([&](Handlers& handlers) { handlers.connect = connectHandler; });
   else if (connectHandler)
      connectHandler();
}

template<typename SocketType>
void AsyncClient<SocketType>::disableHandlers()
{
   locked(ERROR_LOCATION, [&] {
      if (handlers_)
         handlers_ = std::make_shared<Handlers>();
   });
}

template<typename SocketType>
void AsyncClient<SocketType>::resumeChunkDelivery()
{
   // The pause is recorded on the strand right after the handler declined,
   // so a task posted behind it always finds it.
   std::shared_ptr<AsyncClient> self = this->shared_from_this();
   boost::asio::post(strand_,
                     [self] { self->runStep(ERROR_LOCATION, [&] { self->resumeDelivery(); }); });
}

template<typename SocketType>
void AsyncClient<SocketType>::asyncReadSome(boost::asio::mutable_buffer buffer,
                                            const Handler& handler)
{
   std::shared_ptr<AsyncClient> self = this->shared_from_this();
   boost::asio::post(strand_, [self, buffer, handler] {
      self->socket().async_read_some(buffer, boost::asio::bind_executor(self->strand_, handler));
   });
}

template<typename SocketType>
void AsyncClient<SocketType>::asyncWrite(boost::asio::const_buffer buffer, const Handler& handler)
{
   asyncWrite(ConstBuffers{buffer}, handler);
}

template<typename SocketType>
void AsyncClient<SocketType>::asyncWrite(const ConstBuffers& buffers, const Handler& handler)
{
   std::shared_ptr<AsyncClient> self = this->shared_from_this();
   boost::asio::post(strand_, [self, buffers, handler] {
      boost::asio::async_write(self->socket(), buffers,
                               boost::asio::bind_executor(self->strand_, handler));
   });
}

template<typename SocketType>
void AsyncClient<SocketType>::close()
{
   bool closing = false;
   locked(ERROR_LOCATION, [&] {
      if (closed_)
         return;
      closed_ = true;
      handlers_.reset();
      closing = true;
   });
   if (!closing)
      return;

   std::shared_ptr<AsyncClient> self = this->shared_from_this();
   boost::asio::post(strand_, [self] { self->shutdownSocket(); });
}

template<typename SocketType>
bool AsyncClient<SocketType>::stopIfClosed()
{
   bool closed = false;
   locked(ERROR_LOCATION, [&] { closed = closed_; });
   if (closed)
      shutdownSocket();
   return closed;
}

template<typename SocketType>
std::shared_ptr<const typename AsyncClient<SocketType>::Handlers>
AsyncClient<SocketType>::closeAndTakeHandlers()
{
   std::shared_ptr<const Handlers> handlers;
   locked(ERROR_LOCATION, [&] {
      if (closed_)
         return;
      closed_ = true;
      handlers.swap(handlers_);
   });
   if (handlers)
      shutdownSocket();
   return handlers;
}

template<typename SocketType>
void AsyncClient<SocketType>::shutdownSocket()
{
   // A closed client makes no further attempt.
   retryTimer_.cancel();
   Error error = closeSocket(socket().lowest_layer());
   if (error && !isConnectionClosedError(error))
      log::logError(error, ERROR_LOCATION);
}

template<typename SocketType>
template<typename Step>
void AsyncClient<SocketType>::runStep(const ErrorLocation& location, Step&& step)
{
   try
   {
      step();
   }
   catch (...)
   {
      try
      {
         handleUnexpectedError(currentExceptionDescription(), location);
      }
      catch (...)
      {
         log::logErrorMessage(currentExceptionDescription(), location);
      }
   }
}

template<typename SocketType>
void AsyncClient<SocketType>::connectTcpSocket(
   const std::string& address, const std::string& port,
   const boost::posix_time::time_duration& connectionTimeout, const ConnectHandler& connected)
{
   std::shared_ptr<TcpIpAsyncConnector> connector =
      std::make_shared<TcpIpAsyncConnector>(ioContext_, &socket().lowest_layer(), strand_);
   std::shared_ptr<AsyncClient> self = this->shared_from_this();
   connector->connect(
      address, port, connected,
      [self](const Error& error) {
         self->runStep(ERROR_LOCATION, [&] { self->retryConnectionIfRequired(error); });
      },
      connectionTimeout);
}

template<typename SocketType>
void AsyncClient<SocketType>::writeRequest()
{
   if (stopIfClosed())
      return;

   // A websocket upgrade keeps its own "Connection" header.
   Header connectionOverride;
   if (!util::isWebsocketUpgradeRequest(request_))
      connectionOverride = Header("Connection", "close");

   std::shared_ptr<AsyncClient> self = this->shared_from_this();
   boost::asio::async_write(
      socket(), request_.toBuffers(connectionOverride),
      boost::asio::bind_executor(strand_, [self](const boost::system::error_code& ec, std::size_t) {
         self->runStep(ERROR_LOCATION, [&] { self->handleWrite(ec); });
      }));
}

template<typename SocketType>
void AsyncClient<SocketType>::handleWrite(const boost::system::error_code& ec)
{
   if (ec)
   {
      handleErrorCode(ec, ERROR_LOCATION);
      return;
   }

   ConnectHandler connectHandler;
   locked(ERROR_LOCATION, [&] {
      requestWritten_ = true;
      if (handlers_)
         connectHandler = handlers_->connect;
   });
   if (connectHandler)
      connectHandler();

   if (stopIfClosed())
      return;
   std::shared_ptr<AsyncClient> self = this->shared_from_this();
   boost::asio::async_read_until(
      socket(), responseBuffer_, "\r\n",
      boost::asio::bind_executor(strand_, [self](const boost::system::error_code& ec, std::size_t) {
         self->runStep(ERROR_LOCATION, [&] { self->handleReadStatusLine(ec); });
      }));
}

template<typename SocketType>
void AsyncClient<SocketType>::handleHeaderReadError(const boost::system::error_code& ec)
{
   // A full buffer without the delimiter ends the read with "not found".
   if (ec == boost::asio::error::not_found)
      handleError(systemError(EPROTO, "Header block too large", ERROR_LOCATION));
   else
      handleErrorCode(ec, ERROR_LOCATION);
}

template<typename SocketType>
void AsyncClient<SocketType>::handleReadStatusLine(const boost::system::error_code& ec)
{
   if (ec)
   {
      handleHeaderReadError(ec);
      return;
   }

   Error error = ResponseParser::parseStatusLine(responseBuffer_, &response_);
   if (error)
   {
      handleError(error);
      return;
   }

   if (stopIfClosed())
      return;
   std::shared_ptr<AsyncClient> self = this->shared_from_this();
   boost::asio::async_read_until(
      socket(), responseBuffer_, detail::HeaderBlockEnd(),
      boost::asio::bind_executor(strand_, [self](const boost::system::error_code& ec, std::size_t) {
         self->runStep(ERROR_LOCATION, [&] { self->handleReadHeaders(ec); });
      }));
}

template<typename SocketType>
void AsyncClient<SocketType>::handleReadHeaders(const boost::system::error_code& ec)
{
   if (ec)
   {
      handleHeaderReadError(ec);
      return;
   }

   ResponseParser::readHeaders(responseBuffer_, &response_);
   if (response_.headerValue("Transfer-Encoding") == "chunked" && response_.contentLength() == 0)
   {
      chunkedResponse_ = true;
      if (responseBuffer_.size() > 0)
         handleChunkedData();
      else
         readSomeContent();
   }
   else
   {
      ResponseParser::appendToBody(responseBuffer_, &response_);
      readSomeContent();
   }
}

template<typename SocketType>
void AsyncClient<SocketType>::readSomeContent()
{
   if (stopIfClosed())
      return;
   // Every body read offers the buffer's whole room: a read sized by the
   // buffer's current capacity would stay as small as the header block left it.
   std::shared_ptr<AsyncClient> self = this->shared_from_this();
   socket().async_read_some(
      responseBuffer_.prepare(responseBuffer_.max_size() - responseBuffer_.size()),
      boost::asio::bind_executor(
         strand_, [self](const boost::system::error_code& ec, std::size_t bytes) {
            self->responseBuffer_.commit(bytes);
            self->runStep(ERROR_LOCATION, [&] { self->handleReadContent(ec); });
         }));
}

template<typename SocketType>
void AsyncClient<SocketType>::handleReadContent(const boost::system::error_code& ec)
{
   if (!ec)
   {
      if (chunkedResponse_)
      {
         handleChunkedData();
      }
      else
      {
         ResponseParser::appendToBody(responseBuffer_, &response_);
         readSomeContent();
      }
   }
   else if (ec == boost::asio::error::eof || isShutdownError(ec))
   {
      // The normal end of a body that is not chunked, and of a stream the
      // server cut; an unfinished chunk is dropped.
      if (!chunkedResponse_)
         ResponseParser::appendToBody(responseBuffer_, &response_);
      deliverResponse();
   }
   else
   {
      handleErrorCode(ec, ERROR_LOCATION);
   }
}

template<typename SocketType>
void AsyncClient<SocketType>::handleChunkedData()
{
   if (!chunkParser_)
      chunkParser_ = std::make_shared<ChunkParser>();

   Chunks chunks;
   const char* data = static_cast<const char*>(responseBuffer_.data().data());
   bool complete = chunkParser_->parse(data, responseBuffer_.size(), &chunks);
   // The parser keeps any partial chunk itself; bytes after the body's end
   // are ignored.
   responseBuffer_.consume(responseBuffer_.size());

   splitLargeChunks(&chunks);
   if (!deliverChunks(chunks, complete))
      return;
   if (complete)
      deliverResponse();
   else
      readSomeContent();
}

template<typename SocketType>
bool AsyncClient<SocketType>::deliverChunks(Chunks& chunks, bool complete)
{
   while (!chunks.empty())
   {
      std::shared_ptr<const Handlers> handlers = currentHandlers();
      if (!handlers)
         return false;

      if (handlers->chunk)
      {
         if (!handlers->chunk(response_, *chunks.front()))
         {
            chunkState_ = std::make_shared<ChunkState>(ChunkState{chunks, complete});
            return false;
         }
      }
      else
      {
         ResponseParser::appendToBody(*chunks.front(), &response_);
      }
      chunks.pop_front();
   }
   return true;
}

template<typename SocketType>
void AsyncClient<SocketType>::resumeDelivery()
{
   if (!chunkState_ || stopIfClosed())
      return;

   // Taken out, so that a second resume cannot start a second read.
   std::shared_ptr<ChunkState> state = std::move(chunkState_);
   if (!deliverChunks(state->chunks, state->complete))
      return;
   if (state->complete)
      deliverResponse();
   else
      readSomeContent();
}

template<typename SocketType>
void AsyncClient<SocketType>::deliverResponse()
{
   std::shared_ptr<const Handlers> handlers = closeAndTakeHandlers();
   if (!handlers)
      return;

   if (handlers->chunk && (chunkedResponse_ || !handlers->response))
      static_cast<void>(handlers->chunk(response_, std::string()));
   else if (handlers->response)
      handlers->response(response_);
}

template<typename SocketType>
void AsyncClient<SocketType>::handleError(const Error& error)
{
   std::shared_ptr<const Handlers> handlers = closeAndTakeHandlers();
   if (handlers && handlers->error)
      handlers->error(error);
}

template<typename SocketType>
void AsyncClient<SocketType>::handleErrorCode(const boost::system::error_code& ec,
                                              const ErrorLocation& location)
{
   handleError(Error(ec, location));
}

template<typename SocketType>
void AsyncClient<SocketType>::handleUnexpectedError(const std::string& description,
                                                    const ErrorLocation& location)
{
   handleError(systemError(ENOTRECOVERABLE, description, location));
}

} // namespace http
} // namespace core
} // namespace tavrind

#include "AsyncClientRetryImpl.hpp"

#endif
