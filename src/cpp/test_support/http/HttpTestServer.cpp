/*
 * Serves scripted HTTP or HTTPS replies on a loopback port and records the requests it gets. One
 * I/O thread accepts connections; each connection parses what it reads and passes complete
 * requests to the shared state, which calls the handler or plays a queued or default reply.
 * Replies return to the connection as steps in an outbox, sent one at a time. Test threads and the
 * I/O thread share the records under one mutex, and a condition variable wakes the waiting calls.
 * Shutdown closes the acceptor and the connections before joining the thread.
 */
#include <test_support/http/HttpTestServer.hpp>
#include "LoopbackService.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "RequestReader.hpp"
#include "Transport.hpp"

namespace tavrind {
namespace test {
namespace http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// How long an orderly close waits for the peer to close its side.
constexpr std::chrono::seconds kLingerTime(3);

} // namespace

// On a Connection this only queues the steps and returns before they are sent. Each delay starts
// when the step before it is done, so delays of 10 and 20 ms put the second write at least 30 ms
// after the start.
void ResponseStream::play(const Reply& reply)
{
   for (const Reply::Step& step : reply.steps)
      write(step.bytes, step.delay);
   end(reply.ending);
}

class Connection;

// State shared by the server object, its connections and the pending handlers. They hold shared
// pointers to it, so it lives until the last of them is gone.
struct ServerState : std::enable_shared_from_this<ServerState>
{
   using Handler = HttpTestServer::Handler;

   asio::io_context io;
   // Keeps run() from returning while nothing is pending; the destructor releases it.
   asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
   asio::ip::tcp::acceptor acceptor{io};
   std::unique_ptr<asio::ssl::context> tls;
   std::thread thread;
   // Set once the I/O thread has ended: writes after it are dropped, so that
   // nothing is left queued on a context that no longer runs.
   std::atomic<bool> stopped{false};

   mutable std::mutex mutex;
   std::condition_variable changed;
   // Each request takes one reply from the front. The default reply serves once the queue is
   // empty.
   std::deque<Reply> queue;
   Reply defaultReply = Reply::withBody(404, "no reply scripted");
   Handler handler;
   std::vector<RecordedRequest> requests;
   size_t accepted = 0;
   size_t closed = 0;
   // Weak, so that this list does not keep finished connections and their buffers alive.
   std::vector<std::weak_ptr<Connection>> connections;

   void accept();
   void dispatch(RecordedRequest request, const std::shared_ptr<Connection>& connection);
   void connectionClosed();
   void closeAll(bool reset);

   // The predicate runs with the mutex held, so it must read the fields directly; an accessor that
   // locks the same mutex would deadlock.
   template<typename Predicate>
   bool waitFor(std::chrono::milliseconds timeout, Predicate predicate)
   {
      std::unique_lock<std::mutex> lock(mutex);
      return changed.wait_for(lock, timeout, predicate);
   }
};

// One accepted connection: reads requests, records and dispatches them, and
// writes what the reply or the handler queues. Every step runs on the
// socket's strand; `stateMutex_` guards only `closed_`, which other threads
// read. The owner pointer is the first member so that the I/O context outlives
// the socket and timers.
class Connection : public ResponseStream, public std::enable_shared_from_this<Connection>
{
public:
   // The socket was accepted on a strand, and its executor is reused for the timers, so reads,
   // writes and timer completions do not overlap. The transport must be initialized before the
   // strand is taken from it.
   Connection(std::shared_ptr<ServerState> owner, std::unique_ptr<Transport> transport, size_t id)
      : owner_(std::move(owner)), transport_(std::move(transport)),
        strand_(transport_->tcp().get_executor()), delayTimer_(strand_), lingerTimer_(strand_),
        id_(id)
   {}

   // Separate from the constructor because shared_from_this() works only once a shared_ptr owns
   // the object. The captured pointer keeps the connection alive through each asynchronous step.
   void start()
   {
      auto self = shared_from_this();
      transport_->handshake([self](const error_code& ec) {
         if (ec)
            return self->closeNow(false);
         self->serverName_ = self->transport_->serverName();
         self->readMore();
      });
   }

   // The bytes are copied into the posted function, so the caller's string may go away at once.
   // Successive calls from one thread keep their order on the strand.
   void write(const std::string& bytes, std::chrono::milliseconds delay) override
   {
      if (owner_->stopped)
         return;
      auto self = shared_from_this();
      asio::post(strand_, [self, bytes, delay] {
         self->enqueue(Op{delay, bytes, false, Ending::Close});
      });
   }

   void end(Ending how) override
   {
      if (owner_->stopped)
         return;
      auto self = shared_from_this();
      asio::post(strand_, [self, how] { self->enqueue(Op{{}, {}, true, how}); });
   }

   bool isOpen() const override
   {
      std::lock_guard<std::mutex> lock(stateMutex_);
      return !closed_;
   }

   // Blocks the caller, so it does not belong on the I/O thread: the close it waits for would have
   // to run there.
   bool waitUntilClosed(std::chrono::milliseconds timeout) override
   {
      std::unique_lock<std::mutex> lock(stateMutex_);
      return closedChanged_.wait_for(lock, timeout, [this] { return closed_; });
   }

   // Sets the callbacks directly instead of posting, so it has to run on the strand, as it does
   // when a request handler calls it. onRead() looks at them as soon as dispatch() returns.
   void takeOver(BytesHandler onBytes, std::function<void()> onEnd) override
   {
      rawBytes_ = std::move(onBytes);
      rawEnd_ = std::move(onEnd);
   }

   void post(std::function<void()> function) override
   {
      if (owner_->stopped)
         return;
      asio::post(strand_, std::move(function));
   }

   // From any thread.
   void abort(bool reset)
   {
      if (owner_->stopped)
         return;
      auto self = shared_from_this();
      asio::post(strand_, [self, reset] { self->closeNow(reset); });
   }

private:
   // One outbox step: either bytes to send or, with isEnd set, the ending to apply. The delay runs
   // before either.
   struct Op
   {
      std::chrono::milliseconds delay;
      std::string bytes;
      bool isEnd;
      Ending ending;
   };

   void readMore()
   {
      if (hasClosed())
         return;
      // One read is outstanding at a time. The flag tells endNow() whether there is a read to
      // cancel before the stream can be finished.
      reading_ = true;
      auto self = shared_from_this();
      transport_->readSome(asio::buffer(readBuffer_),
                           [self](const error_code& ec, size_t size) { self->onRead(ec, size); });
   }

   void onRead(const error_code& ec, size_t size)
   {
      reading_ = false;
      if (ec)
      {
         // endNow() cancelled this read to free the stream, so the abort is the signal to go on
         // with the orderly finish.
         if (finishing_ && ec == asio::error::operation_aborted)
            return finish();
         return closeNow(false);
      }
      if (rawBytes_)
         rawBytes_(readBuffer_.data(), size);
      else if (!finishing_)
      {
         reader_.append(readBuffer_.data(), size);
         RecordedRequest request;
         RequestReader::Result result;
         // One read can hold several requests or only part of one. With two and a half in the
         // buffer, two are dispatched here and the rest waits for more bytes.
         while ((result = reader_.next(&request)) == RequestReader::Result::Complete)
         {
            request.connection = id_;
            request.serverName = serverName_;
            owner_->dispatch(std::move(request), shared_from_this());
            // The old object was moved from, so the next request starts from a fresh one.
            request = RecordedRequest();
            if (rawBytes_)
            {
               // Upgraded: what follows the request belongs to the new protocol.
               std::string rest = reader_.takeRemaining();
               if (!rest.empty())
                  rawBytes_(rest.data(), rest.size());
               break;
            }
         }
         if (result == RequestReader::Result::Invalid)
            return closeNow(true);
      }
      readMore();
   }

   void enqueue(Op op)
   {
      // Steps queued after an ending are dropped, including replies to requests that arrive while
      // the connection lingers.
      if (ended_ || hasClosed())
         return;
      outbox_.push_back(std::move(op));
      pump();
   }

   // Advances the outbox by its front step; writing_ covers both a delay and a socket write, so a
   // second call meanwhile does nothing. A step of "ab" with 50 ms first arms the timer, then
   // comes back with its delay set to 0 and is written, and is removed only when the write
   // completes.
   void pump()
   {
      if (writing_ || outbox_.empty() || hasClosed())
         return;
      Op& op = outbox_.front();
      auto self = shared_from_this();
      if (op.delay.count() > 0)
      {
         writing_ = true;
         delayTimer_.expires_after(op.delay);
         delayTimer_.async_wait([self](const error_code& ec) {
            self->writing_ = false;
            if (ec || self->hasClosed())
               return self->closeNow(false);
            self->outbox_.front().delay = std::chrono::milliseconds(0);
            self->pump();
         });
         return;
      }
      if (op.isEnd)
      {
         Ending how = op.ending;
         outbox_.pop_front();
         return endNow(how);
      }
      // An empty step sends nothing and so serves as a pure pause once its delay has passed.
      if (op.bytes.empty())
      {
         outbox_.pop_front();
         return pump();
      }
      writing_ = true;
      // The write reads straight from the front step. Adding to the back of a deque leaves
      // references to its elements valid, so new steps may be queued meanwhile.
      transport_->write(asio::buffer(op.bytes), [self](const error_code& ec, size_t) {
         self->writing_ = false;
         if (ec || self->hasClosed())
            return self->closeNow(false);
         self->outbox_.pop_front();
         self->pump();
      });
   }

   void endNow(Ending how)
   {
      // This ends one reply, not the connection: steps queued behind it, such as the reply to a
      // pipelined request, go on.
      if (how == Ending::KeepOpen)
         return pump();
      ended_ = true;
      outbox_.clear();
      if (how == Ending::Reset)
         return closeNow(true);

      auto self = shared_from_this();
      // Bounds the wait for a peer that does not close its side. closeNow() cancels the timer, and
      // the error check ignores that cancellation.
      lingerTimer_.expires_after(kLingerTime);
      lingerTimer_.async_wait([self](const error_code& ec) {
         if (!ec)
            self->closeNow(false);
      });
      if (how == Ending::CloseWithoutNotify || !transport_->finishNeedsExclusiveStream())
      {
         // The read loop goes on and closes the socket at the peer's end of
         // stream, so that unread bytes never turn the close into a reset.
         transport_->shutdownSend();
         return;
      }
      // close_notify needs the stream to itself: stop the pending read first.
      finishing_ = true;
      if (reading_)
      {
         error_code ignored;
         transport_->tcp().cancel(ignored);
      }
      else
         finish();
   }

   void finish()
   {
      auto self = shared_from_this();
      transport_->finish([self](const error_code&) { self->closeNow(false); });
   }

   // Can run several times for one connection, since read errors, timers, aborts and write
   // completions all lead here. The closed_ check lets the counting and the end callback happen
   // once. Clearing the outbox comes before that check because a write still pending at the first
   // call leaves it to the second.
   void closeNow(bool reset)
   {
      transport_->closeNow(reset);
      delayTimer_.cancel();
      lingerTimer_.cancel();
      // A pending write still reads the front step's bytes: keep them until
      // its completion, which comes back here.
      if (!writing_)
         outbox_.clear();
      {
         std::lock_guard<std::mutex> lock(stateMutex_);
         if (closed_)
            return;
         closed_ = true;
      }
      closedChanged_.notify_all();
      owner_->connectionClosed();
      if (rawEnd_)
      {
         // Both callbacks are released before the call. Captures that hold this connection would
         // otherwise form a cycle and keep it alive.
         auto onEnd = std::move(rawEnd_);
         rawEnd_ = nullptr;
         rawBytes_ = nullptr;
         onEnd();
      }
   }

   bool hasClosed() const
   {
      std::lock_guard<std::mutex> lock(stateMutex_);
      return closed_;
   }

   std::shared_ptr<ServerState> owner_;
   std::unique_ptr<Transport> transport_;
   asio::any_io_executor strand_;
   asio::steady_timer delayTimer_;
   asio::steady_timer lingerTimer_;
   const size_t id_;
   std::string serverName_;
   // Left unfilled: only what a read returned is looked at, and zeroing it
   // for every connection touched fresh pages that a busy fake paid for on
   // each accept.
   std::array<char, 16384> readBuffer_;
   RequestReader reader_;
   BytesHandler rawBytes_;
   std::function<void()> rawEnd_;
   std::deque<Op> outbox_;
   bool reading_ = false;
   bool writing_ = false;
   // Set by any ending but KeepOpen; from then on enqueue() takes no more steps.
   bool ended_ = false;
   // Set while the stream is reserved for the orderly finish; bytes read then are no longer parsed
   // as requests.
   bool finishing_ = false;

   mutable std::mutex stateMutex_;
   std::condition_variable closedChanged_;
   bool closed_ = false;
};

// Takes one connection and then arms itself again. Each socket gets a strand of its own, which its
// connection uses for all its work.
void ServerState::accept()
{
   auto self = shared_from_this();
   acceptor.async_accept(
      asio::make_strand(io), [self](const error_code& ec, asio::ip::tcp::socket socket) {
         if (ec)
            return; // the acceptor was closed
         std::unique_ptr<Transport> transport = self->tls
                                                   ? makeTlsTransport(std::move(socket), *self->tls)
                                                   : makePlainTransport(std::move(socket));
         size_t id;
         {
            std::lock_guard<std::mutex> lock(self->mutex);
            // Incremented before use, so connection ids start at 1 and match the order of
            // acceptance.
            id = ++self->accepted;
         }
         auto connection = std::make_shared<Connection>(self, std::move(transport), id);
         {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->connections.push_back(connection);
         }
         self->changed.notify_all();
         connection->start();
         self->accept();
      });
}

// Recording the request and choosing the reply happen under one lock, so requests and queued
// replies pair up in order. The handler runs after the lock is released, because it may call
// server methods that take the same mutex. While a handler is set, the queue is left untouched.
void ServerState::dispatch(RecordedRequest request, const std::shared_ptr<Connection>& connection)
{
   Handler current;
   Reply reply;
   {
      std::lock_guard<std::mutex> lock(mutex);
      request.received = std::chrono::steady_clock::now();
      requests.push_back(request);
      current = handler;
      if (!current)
      {
         if (queue.empty())
            reply = defaultReply;
         else
         {
            reply = queue.front();
            queue.pop_front();
         }
      }
   }
   changed.notify_all();
   if (current)
      current(request, connection);
   else
      connection->play(reply);
}

void ServerState::connectionClosed()
{
   {
      std::lock_guard<std::mutex> lock(mutex);
      ++closed;
   }
   changed.notify_all();
}

void ServerState::closeAll(bool reset)
{
   // The copy keeps the lock short. abort() only posts the close, so sockets may still be open
   // when this returns.
   std::vector<std::weak_ptr<Connection>> current;
   {
      std::lock_guard<std::mutex> lock(mutex);
      current = connections;
   }
   for (const auto& weak : current)
      if (auto connection = weak.lock())
         connection->abort(reset);
}

namespace {

// Listening comes first, so the port is known and clients can connect by the time the constructor
// returns. The first accept is queued before the thread starts.
void startServer(ServerState& impl)
{
   listenOnLoopback(impl.acceptor);
   impl.accept();
   impl.thread = runServiceThread(impl.io, "HttpTestServer");
}

} // namespace

HttpTestServer::HttpTestServer() : impl_(std::make_shared<ServerState>())
{
   startServer(*impl_);
}

HttpTestServer::HttpTestServer(const TlsIdentity& identity) : impl_(std::make_shared<ServerState>())
{
   // The accept handler reads this pointer without a lock, so it must be set before the thread
   // starts.
   impl_->tls = makeServerTlsContext(identity);
   startServer(*impl_);
}

// The acceptor is closed on the I/O thread, which also uses it. Once the connections are aborted
// and the work guard is gone, run() returns when the remaining handlers are done, and the join
// waits for that. The thread cannot join itself, so the server must not be destroyed from a
// handler.
HttpTestServer::~HttpTestServer()
{
   std::shared_ptr<ServerState> impl = impl_;
   asio::post(impl->io, [impl] {
      error_code ignored;
      impl->acceptor.close(ignored);
   });
   impl->closeAll(false);
   impl->work.reset();
   impl->thread.join();
   impl->stopped = true;
}

uint16_t HttpTestServer::port() const
{
   return impl_->acceptor.local_endpoint().port();
}

bool HttpTestServer::isTls() const
{
   return impl_->tls != nullptr;
}

std::string HttpTestServer::url(const std::string& path) const
{
   return loopbackUrl(isTls(), port(), path);
}

void HttpTestServer::enqueue(const Reply& reply)
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   impl_->queue.push_back(reply);
}

void HttpTestServer::setDefaultReply(const Reply& reply)
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   impl_->defaultReply = reply;
}

// Affects requests dispatched from now on; an empty handler brings back the queued and default
// replies.
void HttpTestServer::setHandler(Handler handler)
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> HttpTestServer::requests() const
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   return impl_->requests;
}

size_t HttpTestServer::requestCount() const
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   return impl_->requests.size();
}

// Counts from the server's start, not from this call: with 2 requests recorded, waiting for 2
// returns true at once and waiting for 3 needs one more.
bool HttpTestServer::waitForRequests(size_t count, std::chrono::milliseconds timeout)
{
   return impl_->waitFor(timeout, [&] { return impl_->requests.size() >= count; });
}

size_t HttpTestServer::acceptedConnections() const
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   return impl_->accepted;
}

size_t HttpTestServer::closedConnections() const
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   return impl_->closed;
}

// Also a total since the start, and it includes connections whose TLS handshake failed.
bool HttpTestServer::waitForClosedConnections(size_t count, std::chrono::milliseconds timeout)
{
   return impl_->waitFor(timeout, [&] { return impl_->closed >= count; });
}

// Resets the connections known so far and keeps accepting new ones. The closes happen later on the
// I/O thread; waitForClosedConnections() can tell when they are done.
void HttpTestServer::dropConnections()
{
   impl_->closeAll(true);
}

} // namespace http
} // namespace test
} // namespace tavrind
