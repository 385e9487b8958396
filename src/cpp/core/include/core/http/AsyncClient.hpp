/*
 * AsyncClient.hpp
 *
 * The one-request HTTP/1.1 exchange over any stream: connect, write the
 * request with "Connection: close", read the status line and the header
 * block (skipping interim 1xx answers), then a body framed as its headers
 * say (ResponseParser::readBodyFraming), hand the response to the owner's
 * handlers and close. With a chunk handler, the body of a successful (2xx)
 * answer reaches it piece by piece as it arrives, whatever its framing, and
 * is never held; any other answer is held whole for the response handler,
 * within RequestLimits::kMaxStreamErrorBodySize, so that an error page never
 * reaches the chunk handler. A request whose target or header values would
 * change the request's own framing on the wire is refused before any
 * connection (Request::checkWritable). Subclasses give the stream and the way
 * to connect it (TCP, TLS).
 *
 * Threads: the client has none of its own. Every step runs on the client's
 * strand of the caller's I/O context, so the stream is never used from two
 * threads at once; only one socket operation is pending at a time. close may
 * come from any thread: it sets `closed_` and drops the handlers at once and
 * posts the socket's shutdown to the strand; every step checks `closed_`
 * before it touches the socket or calls a handler, so a closed client
 * reports nothing more. `mutex_` guards `closed_`, `requestWritten_` and
 * `handlers_`; no handler is called with it held. The chunk state and the
 * parser belong to the strand, and so do the retry deadline and timer and
 * the connector of the attempt; the retry profile is set before execute.
 *
 * Limits (RequestLimits.hpp): one deadline timer on the strand serves the
 * phase of the moment (connect, response or response head, idle); it holds
 * the client only weakly, and a phase that runs out fails the exchange and
 * closes it. The limits are set before execute and read on the strand.
 *
 * Ownership: held by shared pointers; every pending step holds one, so the
 * client lives until its owner dropped it and its last step completed. A
 * paused delivery is held by the I/O context (PausedClients) until it is
 * resumed or the client is closed, which lets go of it at once on the
 * closing thread; a context that shuts down frees the clients still paused,
 * so that neither a close that a stopped context never runs nor a paused
 * client that nobody closes outlives it.
 */
#ifndef CORE_HTTP_ASYNC_CLIENT_HPP
#define CORE_HTTP_ASYNC_CLIENT_HPP

#include <memory>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>

#include <shared_core/Error.hpp>

#include <core/http/ChunkParser.hpp>
#include <core/http/IAsyncClient.hpp>
#include <core/http/PausedClients.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/ResponseParser.hpp>
#include <core/http/TcpIpAsyncConnector.hpp>

namespace tavrind {
namespace core {
namespace http {

// Shuts the socket down in both directions and closes it; a socket that is
// not open gives success.
template<typename SocketType>
Error closeSocket(SocketType& socket)
{
   if (!socket.is_open())
      return Success();
   boost::system::error_code ec;
   socket.shutdown(SocketType::shutdown_both, ec);
   socket.close(ec);
   return ec ? Error(ec, ERROR_LOCATION) : Success();
}

// Errors that only say the peer or the socket is gone already: 110, 104, 9,
// 32 and 2 of the system, and the end of the stream.
bool isConnectionClosedError(const Error& error);

template<typename SocketType>
class AsyncClient : public IAsyncClient,
                    public std::enable_shared_from_this<AsyncClient<SocketType>>,
                    boost::noncopyable
{
public:
   ~AsyncClient() override;

   Request& request() override { return request_; }
   void setConnectionRetryProfile(const ConnectionRetryProfile& profile) override;
   void setLimits(const RequestLimits& limits) override;

   void execute(const ResponseHandler& responseHandler, const ErrorHandler& errorHandler,
                const ChunkHandler& chunkHandler = ChunkHandler()) override;
   void setChunkHandler(const ChunkHandler& chunkHandler) override;
   void setConnectHandler(const ConnectHandler& connectHandler) override;
   void resumeChunkDelivery() override;
   void disableHandlers() override;

   void asyncReadSome(boost::asio::mutable_buffer buffer, const Handler& handler) override;
   void asyncWrite(boost::asio::const_buffer buffer, const Handler& handler) override;
   void asyncWrite(const ConstBuffers& buffers, const Handler& handler) override;
   void close() override;

protected:
   explicit AsyncClient(boost::asio::io_context& ioContext);

   // The stream to read and write.
   virtual SocketType& socket() = 0;

   // Connects and, through the subclass's own steps, writes the request.
   virtual void connectAndWriteRequest() = 0;

   // The "Host" value when the request has none: the server's address and
   // port as a URL names them.
   virtual std::string getDefaultHostHeader() = 0;

   // "http" or "https", for the URL that errors name.
   virtual const char* urlScheme() const = 0;

   // True for an error that ends a body read as normally as the end of the
   // stream does.
   virtual bool isShutdownError(const boost::system::error_code& ec) { return false; }

   // Connects the TCP socket under the stream; a failure is reported.
   void connectTcpSocket(const std::string& address, const std::string& port,
                         const boost::posix_time::time_duration& connectionTimeout,
                         const ConnectHandler& connected);

   void writeRequest();

   // Closes and reports the error, unless the client is closed already.
   void handleError(const Error& error);
   // The method and URL of the request, for error descriptions.
   std::string describeRequest();
   void handleErrorCode(const boost::system::error_code& ec, const ErrorLocation& location);

   // Runs a completion step; an exception that escapes it closes the client
   // and reports system error 131.
   template<typename Step>
   void runStep(const ErrorLocation& location, Step&& step);

   // True when the client is closed; the socket is then shut down (again:
   // a connector may have opened it meanwhile).
   bool stopIfClosed();

   boost::asio::io_context& ioContext_;
   Strand strand_;

private:
   struct Handlers
   {
      ResponseHandler response;
      ErrorHandler error;
      ChunkHandler chunk;
      ConnectHandler connect;
   };

   // The pieces a paused delivery still owes. While it exists the context
   // holds the client (pausedClients_): no read is pending then, and
   // nothing else might keep it alive until its owner resumes it.
   struct ChunkState
   {
      Chunks chunks;
      bool complete;
   };

   enum class Phase
   {
      Connect,
      Response,
      ResponseHead,
      Idle
   };

   struct PhaseLimit
   {
      const char* name;
      RequestLimits::Duration limit;
   };

   template<typename Section>
   void locked(const ErrorLocation& location, Section&& section);

   // The handlers of the moment; empty once closed.
   std::shared_ptr<const Handlers> currentHandlers();
   template<typename Change>
   void changeHandlers(Change&& change);

   // Marks the client closed and takes a paused delivery's hold out (given
   // to `released`, to be dropped after the lock); false when it was closed
   // already. The caller holds mutex_.
   bool markClosed(std::shared_ptr<void>* released);

   // Marks the client closed, shuts the socket down and hands over the
   // handlers; empty when it was closed already.
   std::shared_ptr<const Handlers> closeAndTakeHandlers();
   void shutdownSocket();

   void handleWrite(const boost::system::error_code& ec);
   void readStatusLine();
   void handleReadStatusLine(const boost::system::error_code& ec);
   void readHeaderBlock();
   // The header block is the buffer's first blockEnd bytes: takes it and
   // goes on with the body its headers announce, or the next answer after an
   // interim one.
   void handleReadHeaders(std::size_t blockEnd);
   void handleHeaderReadError(const boost::system::error_code& ec);
   void readSomeContent();
   void handleReadContent(const boost::system::error_code& ec);
   // Takes the body bytes in the buffer as the framing says, then reads on
   // or delivers.
   void handleBodyBytes();
   void handleChunkedData();
   // Hands the pieces to the chunk handler, or appends them to the body
   // when there is none; false when delivery paused or the exchange failed.
   bool deliverChunks(Chunks& chunks, bool complete);
   // Appends to the body unless it would grow past the limit, which fails
   // the exchange.
   bool appendWithinLimit(const std::string& data);
   void resumeDelivery();
   void deliverResponse();
   void handleUnexpectedError(const std::string& description, const ErrorLocation& location);

   PhaseLimit phaseLimit(Phase phase) const;
   // Starts the phase's limit in place of the one running; a phase without
   // a limit only stops the one running.
   void armDeadline(Phase phase);
   void cancelDeadline();
   void handleDeadline(Phase phase, unsigned generation, const boost::system::error_code& ec);

   // A failed connection attempt: retried after the interval while the
   // profile allows it, reported otherwise.
   void retryConnectionIfRequired(const Error& connectionError);
   bool scheduleConnectionRetry();
   void handleConnectionRetryTimer(const boost::system::error_code& ec);

   using Body = ResponseParser::BodyFraming;

   // describeRequest, with the status of a stream's error page.
   std::string describeAnswer();

   Response response_;
   Body body_;
   // The bytes of a body with a length that are still to come.
   std::uint64_t bodyLeft_;
   // The most of the body that may be held.
   std::uint64_t bodyLimit_;
   // The body goes to the chunk handler as it arrives instead of being held.
   bool streamBody_;
   // How far the header block has been searched for its end.
   std::size_t headerSearched_;
   RequestLimits limits_;
   // A chunk handler was set at execute: the body is streamed.
   bool streaming_;
   boost::asio::steady_timer deadlineTimer_;
   // Counts the phases armed, so that an expiry already queued when its
   // phase ended is told apart.
   unsigned deadlineGeneration_;
   ConnectionRetryProfile connectionRetryProfile_;
   boost::posix_time::ptime retryDeadline_;
   boost::asio::deadline_timer retryTimer_;
   // The attempt under way; closing the client gives it up, so that no
   // look-up keeps the I/O context busy for a closed client.
   std::weak_ptr<TcpIpAsyncConnector> connector_;
   Request request_;
   // The request as written, in one piece: it leaves in one write (over TLS
   // one record) rather than one per header part. Belongs to the strand.
   std::string requestText_;
   boost::asio::streambuf responseBuffer_;
   std::shared_ptr<ChunkParser> chunkParser_;
   std::shared_ptr<ChunkState> chunkState_;

   boost::mutex mutex_;
   bool closed_;
   bool requestWritten_;
   std::shared_ptr<const Handlers> handlers_;
   // Holds the client while its delivery is paused.
   PausedClients& pausedClients_;
};

} // namespace http
} // namespace core
} // namespace tavrind

#endif
