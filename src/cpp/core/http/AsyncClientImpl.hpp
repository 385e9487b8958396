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

// The code of a body over the request's limit: "message too long".
constexpr int kBodyTooLarge = 90;

// The end of the header block in the bytes after the status line: just past
// its empty line, or npos while it has not arrived. A block without any
// header is that line alone, right at the start; anywhere else the empty line
// follows a line's end. *pSearched is where the next search may begin, so
// that a block arriving byte by byte is not searched from its start each time.
inline std::size_t findHeaderBlockEnd(const char* data, std::size_t size, std::size_t* pSearched)
{
   static const char kBlankLine[] = "\r\n\r\n";
   if (size >= 2 && data[0] == '\r' && data[1] == '\n')
      return 2;
   const std::size_t from = *pSearched > 3 ? *pSearched - 3 : 0;
   const char* found = std::search(data + from, data + size, kBlankLine, kBlankLine + 4);
   *pSearched = size;
   return found == data + size ? std::string::npos : static_cast<std::size_t>(found - data) + 4;
}

} // namespace detail
} // namespace http
} // namespace core
} // namespace tavrind

namespace tavrind {
namespace core {
namespace http {

template<typename SocketType>
AsyncClient<SocketType>::AsyncClient(boost::asio::io_context& ioContext)
   : ioContext_(ioContext), strand_(boost::asio::make_strand(ioContext)), body_(Body::ToEnd),
     bodyLeft_(0), bodyLimit_(RequestLimits::kDefaultMaxBodySize), streamBody_(false),
     headerSearched_(0), streaming_(false), deadlineTimer_(ioContext), deadlineGeneration_(0),
     retryTimer_(ioContext), responseBuffer_(detail::kMaxHeaderBlockSize), closed_(false),
     requestWritten_(false), handlers_(std::make_shared<Handlers>()),
     pausedClients_(boost::asio::use_service<PausedClients>(ioContext))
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

   locked(ERROR_LOCATION, [&] { streaming_ = handlers_ && handlers_->chunk; });

   if (request_.headerValue("Host").empty())
      request_.setHeader("Host", getDefaultHostHeader());

   std::shared_ptr<AsyncClient> self = this->shared_from_this();
   boost::asio::post(strand_, [self] {
      self->runStep(ERROR_LOCATION, [&] {
         if (self->stopIfClosed())
            return;
         // Refused before any connection: nothing of it reaches the server.
         Error refused = self->request_.checkWritable();
         if (refused)
            self->handleError(refused);
         else
            self->connectAndWriteRequest();
      });
   });
}

template<typename SocketType>
void AsyncClient<SocketType>::setLimits(const RequestLimits& limits)
{
   limits_ = limits;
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
   // A paused delivery's hold is dropped here, not by the shutdown on the
   // strand: once the I/O context has stopped that step never runs, and is
   // only destroyed with the context, which then frees the client with it.
   std::shared_ptr<void> released;
   bool closing = false;
   locked(ERROR_LOCATION, [&] {
      closing = markClosed(&released);
      if (closing)
         handlers_.reset();
   });
   if (!closing)
      return;

   std::shared_ptr<AsyncClient> self = this->shared_from_this();
   boost::asio::post(strand_, [self] { self->shutdownSocket(); });
}

template<typename SocketType>
bool AsyncClient<SocketType>::markClosed(std::shared_ptr<void>* released)
{
   if (closed_)
      return false;
   closed_ = true;
   *released = pausedClients_.release(this);
   return true;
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
   std::shared_ptr<void> released;
   locked(ERROR_LOCATION, [&] {
      if (markClosed(&released))
         handlers.swap(handlers_);
   });
   if (handlers)
      shutdownSocket();
   return handlers;
}

template<typename SocketType>
void AsyncClient<SocketType>::shutdownSocket()
{
   // A closed client makes no further attempt and has no limit running,
   // and a paused delivery lets go of it.
   retryTimer_.cancel();
   cancelDeadline();
   chunkState_.reset();
   if (std::shared_ptr<TcpIpAsyncConnector> connector = connector_.lock())
      connector->cancel();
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
   armDeadline(Phase::Connect);
   std::shared_ptr<TcpIpAsyncConnector> connector =
      std::make_shared<TcpIpAsyncConnector>(ioContext_, &socket().lowest_layer(), strand_);
   // The addresses of a name share the connect limit, so that one that drops
   // packets does not use it all up.
   if (limits_.connect > RequestLimits::kNoLimit)
      connector->setDeadline(deadlineTimer_.expiry());
   connector_ = connector;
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

   // Connected (and over TLS, shaken hands): the answer's limit starts, and
   // covers the request's write too.
   armDeadline(streaming_ ? Phase::ResponseHead : Phase::Response);

   // A websocket upgrade keeps its own "Connection" header.
   Header connectionOverride;
   if (!util::isWebsocketUpgradeRequest(request_))
      connectionOverride = Header("Connection", "close");

   const ConstBuffers buffers = request_.toBuffers(connectionOverride);
   requestText_.clear();
   requestText_.reserve(boost::asio::buffer_size(buffers));
   for (const boost::asio::const_buffer& buffer : buffers)
      requestText_.append(static_cast<const char*>(buffer.data()), buffer.size());

   std::shared_ptr<AsyncClient> self = this->shared_from_this();
   boost::asio::async_write(
      socket(), boost::asio::buffer(requestText_),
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

   readStatusLine();
}

template<typename SocketType>
void AsyncClient<SocketType>::readStatusLine()
{
   if (stopIfClosed())
      return;
   // The read offers the buffer's whole room, as the later ones do: a read
   // sized by the empty buffer takes 512 bytes, so a small answer would come
   // in three reads (status line, headers, body) instead of one.
   responseBuffer_.prepare(responseBuffer_.max_size() - responseBuffer_.size());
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

   headerSearched_ = 0;
   readHeaderBlock();
}

template<typename SocketType>
void AsyncClient<SocketType>::readHeaderBlock()
{
   const std::size_t blockEnd =
      detail::findHeaderBlockEnd(static_cast<const char*>(responseBuffer_.data().data()),
                                 responseBuffer_.size(), &headerSearched_);
   if (blockEnd != std::string::npos)
   {
      handleReadHeaders(blockEnd);
      return;
   }
   if (responseBuffer_.size() >= responseBuffer_.max_size())
   {
      handleHeaderReadError(boost::asio::error::not_found);
      return;
   }

   if (stopIfClosed())
      return;
   std::shared_ptr<AsyncClient> self = this->shared_from_this();
   socket().async_read_some(
      responseBuffer_.prepare(responseBuffer_.max_size() - responseBuffer_.size()),
      boost::asio::bind_executor(strand_,
                                 [self](const boost::system::error_code& ec, std::size_t bytes) {
                                    self->responseBuffer_.commit(bytes);
                                    self->runStep(ERROR_LOCATION, [&] {
                                       if (ec)
                                          self->handleHeaderReadError(ec);
                                       else
                                          self->readHeaderBlock();
                                    });
                                 }));
}

template<typename SocketType>
void AsyncClient<SocketType>::handleReadHeaders(std::size_t blockEnd)
{
   ResponseParser::readHeaders(responseBuffer_, blockEnd, &response_);

   const int status = response_.statusCode();
   if (status == 101)
   {
      // The connection now speaks the protocol asked for; there is no body.
      if (util::isWebsocketUpgradeRequest(request_))
         deliverResponse();
      else
         handleError(systemError(
            71, "Switching protocols without an upgrade asked for: " + describeRequest(),
            ERROR_LOCATION));
      return;
   }
   if (status >= 100 && status < 200)
   {
      // An interim answer (100 Continue, 103 Early Hints): the real one follows.
      response_.reset();
      readStatusLine();
      return;
   }
   if (status == 204 || status == 304 || request_.method() == "HEAD")
   {
      deliverResponse();
      return;
   }

   // A stream's success is handed on as it arrives, whatever its framing;
   // any other answer (and a stream's error page) is held for the response
   // handler, an error page within a small bound of its own.
   const bool success = status >= 200 && status < 300;
   streamBody_ = streaming_ && success;
   bodyLimit_ = streaming_ && !success
                   ? std::min(limits_.maxBodySize, RequestLimits::kMaxStreamErrorBodySize)
                   : limits_.maxBodySize;

   std::uint64_t length = 0;
   body_ = ResponseParser::readBodyFraming(response_, &length);
   if (body_ == Body::Length)
   {
      if (!streamBody_ && length > bodyLimit_)
      {
         handleError(systemError(detail::kBodyTooLarge,
                                 "The response body of " + std::to_string(length) +
                                    " bytes is larger than the limit of " +
                                    std::to_string(bodyLimit_) + " bytes for " + describeAnswer(),
                                 ERROR_LOCATION));
         return;
      }
      bodyLeft_ = length;
      if (!streamBody_)
         ResponseParser::reserveBody(static_cast<std::size_t>(length), &response_);
   }
   handleBodyBytes();
}

template<typename SocketType>
void AsyncClient<SocketType>::readSomeContent()
{
   if (stopIfClosed())
      return;
   // A stream may wait for its next bytes only as long as the idle limit
   // allows; an ordinary answer stays under its whole-response limit, and a
   // stream's error page under the limit of the head it came with, so that
   // one that never ends cannot hold a followed log whose idle limit is none.
   if (streamBody_)
      armDeadline(Phase::Idle);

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
      handleBodyBytes();
   }
   else if (ec == boost::asio::error::eof || isShutdownError(ec))
   {
      // The normal end of a body without a length, and of a stream the
      // server cut (an unfinished chunk is dropped); a body cut short of its
      // length, or a held chunked body cut before its last chunk, is lost
      // data: the caller must not take the part for the whole.
      if (body_ == Body::Length)
         handleError(systemError(EPROTO,
                                 "The response body ended " + std::to_string(bodyLeft_) +
                                    " bytes short of its length for " + describeRequest(),
                                 ERROR_LOCATION));
      else if (body_ == Body::Chunked && !streamBody_)
         handleError(systemError(
            EPROTO,
            "The chunked body ended before its last chunk in the response to " + describeRequest(),
            ERROR_LOCATION));
      else
         deliverResponse();
   }
   else
   {
      handleErrorCode(ec, ERROR_LOCATION);
   }
}

template<typename SocketType>
void AsyncClient<SocketType>::handleBodyBytes()
{
   switch (body_)
   {
      case Body::Chunked:
         handleChunkedData();
         return;

      case Body::Length:
      case Body::ToEnd:
      {
         // Bytes past the announced length are not the body's.
         std::size_t taken = responseBuffer_.size();
         if (body_ == Body::Length)
            taken = static_cast<std::size_t>(std::min<std::uint64_t>(bodyLeft_, taken));
         Chunks pieces;
         if (taken > 0)
         {
            pieces.push_back(std::make_shared<std::string>(
               static_cast<const char*>(responseBuffer_.data().data()), taken));
            bodyLeft_ -= body_ == Body::Length ? taken : 0;
         }
         responseBuffer_.consume(responseBuffer_.size());
         const bool complete = body_ == Body::Length && bodyLeft_ == 0;
         if (!deliverChunks(pieces, complete))
            return;
         if (complete)
            deliverResponse();
         else
            readSomeContent();
         return;
      }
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
   // The parser keeps any partial piece itself; bytes after the body's end
   // are ignored.
   responseBuffer_.consume(responseBuffer_.size());

   // What came before broken framing is delivered; then the exchange fails.
   const bool broken = !chunkParser_->error().empty();
   if (!deliverChunks(chunks, complete && !broken))
      return;
   if (broken)
   {
      handleError(systemError(
         71, chunkParser_->error() + " in the response to " + describeRequest(), ERROR_LOCATION));
      return;
   }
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

      if (streamBody_ && handlers->chunk)
      {
         if (!handlers->chunk(response_, *chunks.front()))
         {
            // Time the owner takes to resume is not the server's.
            cancelDeadline();
            chunkState_ = std::make_shared<ChunkState>(ChunkState{chunks, complete});
            // A client closed meanwhile is not held: its shutdown, queued
            // behind this step, drops the pieces.
            std::shared_ptr<AsyncClient> self = this->shared_from_this();
            locked(ERROR_LOCATION, [&] {
               if (!closed_)
                  pausedClients_.hold(this, self);
            });
            return false;
         }
      }
      else if (!appendWithinLimit(*chunks.front()))
      {
         return false;
      }
      chunks.pop_front();
   }
   return true;
}

template<typename SocketType>
bool AsyncClient<SocketType>::appendWithinLimit(const std::string& data)
{
   if (response_.body().size() + data.size() > bodyLimit_)
   {
      handleError(systemError(detail::kBodyTooLarge,
                              "The response body is larger than the limit of " +
                                 std::to_string(bodyLimit_) + " bytes for " + describeAnswer(),
                              ERROR_LOCATION));
      return false;
   }
   ResponseParser::appendToBody(data, &response_);
   return true;
}

template<typename SocketType>
void AsyncClient<SocketType>::resumeDelivery()
{
   if (!chunkState_ || stopIfClosed())
      return;

   // Taken out, so that a second resume cannot start a second read; the
   // step that posted this resume holds the client meanwhile.
   std::shared_ptr<ChunkState> state = std::move(chunkState_);
   std::shared_ptr<void> released;
   locked(ERROR_LOCATION, [&] { released = pausedClients_.release(this); });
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

   if (handlers->chunk && (streamBody_ || !handlers->response))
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
   // The code alone ("End of file") says neither which request failed nor
   // how far it had come.
   Error error(ec, location);
   error.addProperty("description", (ec == boost::asio::error::eof
                                        ? "The server closed the connection before answering "
                                        : "The connection failed during ") +
                                       describeRequest());
   handleError(error);
}

template<typename SocketType>
void AsyncClient<SocketType>::handleUnexpectedError(const std::string& description,
                                                    const ErrorLocation& location)
{
   handleError(systemError(ENOTRECOVERABLE, description, location));
}

template<typename SocketType>
typename AsyncClient<SocketType>::PhaseLimit AsyncClient<SocketType>::phaseLimit(Phase phase) const
{
   switch (phase)
   {
      case Phase::Connect:
         return PhaseLimit{"connect", limits_.connect};
      case Phase::Response:
         return PhaseLimit{"response", limits_.response};
      case Phase::ResponseHead:
         return PhaseLimit{"response head", limits_.responseHead};
      case Phase::Idle:
         return PhaseLimit{"idle", limits_.idle};
   }
   return PhaseLimit{"", RequestLimits::kNoLimit};
}

template<typename SocketType>
void AsyncClient<SocketType>::armDeadline(Phase phase)
{
   const RequestLimits::Duration limit = phaseLimit(phase).limit;
   if (limit <= RequestLimits::kNoLimit)
   {
      cancelDeadline();
      return;
   }

   // Setting the expiry cancels the wait of the phase before.
   ++deadlineGeneration_;
   deadlineTimer_.expires_after(limit);
   std::weak_ptr<AsyncClient> weakSelf = this->shared_from_this();
   const unsigned generation = deadlineGeneration_;
   deadlineTimer_.async_wait(boost::asio::bind_executor(
      strand_, [weakSelf, phase, generation](const boost::system::error_code& ec) {
         if (std::shared_ptr<AsyncClient> self = weakSelf.lock())
            self->runStep(ERROR_LOCATION, [&] { self->handleDeadline(phase, generation, ec); });
      }));
}

template<typename SocketType>
void AsyncClient<SocketType>::cancelDeadline()
{
   ++deadlineGeneration_;
   deadlineTimer_.cancel();
}

template<typename SocketType>
void AsyncClient<SocketType>::handleDeadline(Phase phase, unsigned generation,
                                             const boost::system::error_code& ec)
{
   if (ec || generation != deadlineGeneration_)
      return;

   const PhaseLimit ranOut = phaseLimit(phase);
   const long long count = static_cast<long long>(ranOut.limit.count());
   const std::string duration =
      count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
   // A look-up that has not answered is the likely reason: DNS, not the server.
   std::string waitingFor;
   std::shared_ptr<TcpIpAsyncConnector> connector = connector_.lock();
   if (phase == Phase::Connect && connector && connector->isLookingUp())
      waitingFor = " while the host name look-up had not answered";
   else if (phase == Phase::Connect && connector)
      waitingFor = connector->describeAttempts();
   Error error = systemError(ETIMEDOUT,
                             std::string("The ") + ranOut.name + " limit of " + duration +
                                " ran out" + waitingFor + " for " + describeRequest(),
                             ERROR_LOCATION);
   error.addProperty("limit", ranOut.name);
   handleError(error);
}

template<typename SocketType>
std::string AsyncClient<SocketType>::describeRequest()
{
   return request_.method() + " " + urlScheme() + "://" + getDefaultHostHeader() + request_.uri();
}

template<typename SocketType>
std::string AsyncClient<SocketType>::describeAnswer()
{
   // A stream's error page is bounded for what it is: the status says so.
   if (streaming_ && !streamBody_)
      return describeRequest() + " (answered " + std::to_string(response_.statusCode()) + ")";
   return describeRequest();
}

} // namespace http
} // namespace core
} // namespace tavrind

#include "AsyncClientRetryImpl.hpp"

#endif
