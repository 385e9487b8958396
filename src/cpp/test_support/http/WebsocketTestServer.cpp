/*
 * Runs a scripted websocket server on one I/O thread, and relays requests that are no upgrade to a
 * plain HTTP server. A connection finishes its handshake, collects the first request head and then
 * takes one of the two ways for the rest of its life. The websocket library does no I/O of its
 * own: received bytes are fed to it, and what it writes goes through the connection's outbox. Test
 * threads set the script and relay port and watch the sessions under a mutex, with a condition
 * variable that announces changes.
 */
#include <test_support/http/WebsocketTestServer.hpp>
#include "LoopbackService.hpp"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

// The byte-stream configuration: this server reads and writes the socket
// itself and hands the bytes to the library, so that it can look at a
// request before deciding whether it is an upgrade or is relayed.
#include <websocketpp/config/core.hpp>
#include <websocketpp/server.hpp>

#include "RequestReader.hpp"
#include "Transport.hpp"

namespace tavrind {
namespace test {
namespace http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

typedef websocketpp::server<websocketpp::config::core> Endpoint;

// Applies while the end of the head has not been seen; a longer head that arrives complete is
// still accepted.
constexpr size_t kMaxHeadSize = 65536;

bool isUpgrade(const RecordedRequest& request)
{
   return boost::algorithm::iequals(request.header("Upgrade"), "websocket");
}

} // namespace

class WebsocketConnection;

struct WebsocketServerState : std::enable_shared_from_this<WebsocketServerState>
{
   asio::io_context io;
   // Keeps the I/O context from running out of work until the destructor resets it.
   asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
   asio::ip::tcp::acceptor acceptor{io};
   std::unique_ptr<asio::ssl::context> tls;
   std::thread thread;
   // Used on the I/O thread only.
   Endpoint endpoint;
   // Weak, because a connection is kept alive by its own pending handlers and should go when they
   // are done.
   std::vector<std::weak_ptr<WebsocketConnection>> connections;

   // Guards the script, the relay port and the sessions, which test threads and the I/O thread
   // both use.
   mutable std::mutex mutex;
   mutable std::condition_variable changed;
   WebsocketScript script;
   uint16_t relayPort = 0;
   // Sessions are appended and not removed, so an index stays valid for the server's whole life
   // while a reference may not.
   std::vector<WebsocketSession> sessions;

   WebsocketServerState()
   {
      endpoint.clear_access_channels(websocketpp::log::alevel::all);
      endpoint.clear_error_channels(websocketpp::log::elevel::all);
   }

   void accept();

   template <typename Change>
   void changeSession(size_t index, Change change)
   {
      {
         std::lock_guard<std::mutex> lock(mutex);
         change(sessions[index]);
      }
      // Notified after the lock is released, so a woken thread can take it at once.
      changed.notify_all();
   }
};

// One accepted connection: reads the first request head, then either plays
// a websocket session through the library or relays bytes both ways to the
// plain server. Everything runs on the server's one I/O thread.
class WebsocketConnection : public std::enable_shared_from_this<WebsocketConnection>
{
public:
   WebsocketConnection(std::shared_ptr<WebsocketServerState> owner, std::unique_ptr<Transport> transport)
      : owner_(std::move(owner)), transport_(std::move(transport)), backend_(owner_->io)
   {
   }

   void start()
   {
      // The handler's shared pointer keeps this object alive while the operation is pending; the
      // other reads and writes do the same. It needs an object already owned by a shared_ptr, so
      // this cannot move into the constructor.
      auto self = shared_from_this();
      transport_->handshake([self](const error_code& ec) {
         if (ec)
            return self->closeNow();
         self->readHead();
      });
   }

   // May be called repeatedly: `closed_` makes sure that a session is marked as ended once.
   // Closing the sockets makes pending operations complete with an error, and their handlers then
   // find `closed_` set.
   void closeNow()
   {
      error_code ignored;
      backend_.close(ignored);
      transport_->closeNow(false);
      if (session_ && !closed_)
         owner_->changeSession(sessionIndex_, [](WebsocketSession& s) { s.ended = true; });
      // The library's connection stays until this object goes: this may run
      // inside one of its callbacks.
      closed_ = true;
   }

private:
   void readHead()
   {
      auto self = shared_from_this();
      transport_->readSome(asio::buffer(readBuffer_), [self](const error_code& ec, size_t size) {
         if (ec)
            return self->closeNow();
         self->head_.append(self->readBuffer_.data(), size);
         if (self->head_.find("\r\n\r\n") == std::string::npos)
         {
            if (self->head_.size() > kMaxHeadSize)
               return self->closeNow();
            return self->readHead();
         }
         self->dispatchHead();
      });
   }

   void dispatchHead()
   {
      // The reader works on a copy. head_ keeps the raw bytes, including those behind the head,
      // for the library or the backend.
      RequestReader reader;
      reader.append(head_.data(), head_.size());
      RecordedRequest request;
      RequestReader::Result result = reader.next(&request);
      // NeedMore, when part of a body is still on its way, leaves `request` empty. It then counts
      // as no upgrade and the bytes are relayed as they are.
      if (result == RequestReader::Result::Invalid)
         return closeNow();

      if (isUpgrade(request))
         return startWebsocket(request);

      uint16_t relayPort;
      {
         std::lock_guard<std::mutex> lock(owner_->mutex);
         relayPort = owner_->relayPort;
      }
      if (relayPort == 0)
      {
         queueWrite("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
         shutdownAfterWrites_ = true;
         return pump();
      }
      startRelay(relayPort);
   }

   // --- websocket ---

   void startWebsocket(const RecordedRequest& request)
   {
      WebsocketSession session;
      session.request = request;
      {
         std::lock_guard<std::mutex> lock(owner_->mutex);
         // The script is copied, so a later setScript() affects new sessions only. The session is
         // recorded before the library starts, since the handlers below change it by its index.
         script_ = owner_->script;
         sessionIndex_ = owner_->sessions.size();
         owner_->sessions.push_back(session);
      }
      session_ = true;
      owner_->changed.notify_all();

      // The library's connection holds these handlers and this object holds the library's
      // connection; a shared pointer in them would close the circle and neither would be freed.
      std::weak_ptr<WebsocketConnection> weak = shared_from_this();
      websocket_ = owner_->endpoint.get_connection();
      websocket_->set_write_handler([weak](websocketpp::connection_hdl, const char* data, size_t size) {
         if (auto self = weak.lock())
         {
            // The library's memory is good for this call only, so the bytes are copied. Success is
            // reported at once, and a failed write shows up later in pump().
            self->queueWrite(std::string(data, size));
            self->pump();
         }
         return websocketpp::lib::error_code();
      });
      websocket_->set_shutdown_handler([weak](websocketpp::connection_hdl) {
         if (auto self = weak.lock())
         {
            // Bytes may still be queued, such as the close frame or a refusal, so the socket is
            // closed by pump() after the last of them.
            self->shutdownAfterWrites_ = true;
            self->pump();
         }
         return websocketpp::lib::error_code();
      });
      websocket_->set_validate_handler([weak](websocketpp::connection_hdl) {
         auto self = weak.lock();
         // A status of 0 accepts the upgrade. With another one, returning false makes the library
         // answer with that status, and no open handler runs.
         if (!self || self->script_.refuseStatus == 0)
            return true;
         self->websocket_->set_status(
            static_cast<websocketpp::http::status_code::value>(self->script_.refuseStatus));
         self->owner_->changeSession(self->sessionIndex_, [](WebsocketSession& s) { s.refused = true; });
         return false;
      });
      websocket_->set_open_handler([weak](websocketpp::connection_hdl) {
         if (auto self = weak.lock())
            self->onOpen();
      });
      websocket_->set_message_handler([weak](websocketpp::connection_hdl, Endpoint::message_ptr message) {
         if (auto self = weak.lock())
            self->onMessage(message);
      });
      websocket_->set_close_handler([weak](websocketpp::connection_hdl) {
         auto self = weak.lock();
         if (!self || !self->websocket_)
            return;
         int code = self->websocket_->get_remote_close_code();
         self->owner_->changeSession(self->sessionIndex_, [code](WebsocketSession& s) { s.closeCode = code; });
      });
      websocket_->start();
      // The upgrade request has already been read from the socket, so the library gets it from
      // head_, with any frames that came right behind it. Reading goes on after that.
      feedWebsocket(head_.data(), head_.size());
      readWebsocket();
   }

   void onOpen()
   {
      // The greeting is queued before the close, so the client receives it first.
      for (const std::string& message : script_.greeting)
         send(message);
      if (script_.closeAfterGreeting && websocket_)
      {
         websocketpp::lib::error_code ignored;
         websocket_->close(websocketpp::close::status::normal, "", ignored);
      }
   }

   void onMessage(const Endpoint::message_ptr& message)
   {
      bool binary = message->get_opcode() == websocketpp::frame::opcode::binary;
      std::string payload = message->get_payload();
      // The frame is recorded before the replies go out, so a client that has a reply can rely on
      // finding its frame in sessions(). One text frame makes binaryOnly false for good.
      owner_->changeSession(sessionIndex_, [&](WebsocketSession& s) {
         s.frames.push_back(payload);
         s.binaryOnly = s.binaryOnly && binary;
      });
      // The full list answers each message: two messages and three replies make six sends.
      for (const std::string& reply : script_.replies)
         send(reply);
   }

   void send(const std::string& message)
   {
      if (!websocket_)
         return;
      // A refused send (the connection is closing) is what a test scripts.
      websocket_->send(message, websocketpp::frame::opcode::binary);
   }

   void feedWebsocket(const char* data, size_t size)
   {
      size_t done = 0;
      while (websocket_ && done < size)
      {
         // read_some may take just a part, as when the head is larger than the library's read
         // buffer. Handlers run inside this call and can queue output or start a shutdown.
         size_t taken = websocket_->read_some(data + done, size - done);
         if (taken == 0)
            break;
         done += taken;
      }
   }

   void readWebsocket()
   {
      // Once a shutdown is under way, further input would have no use and the outbox decides when
      // to close.
      if (closed_ || shutdownAfterWrites_)
         return;
      auto self = shared_from_this();
      transport_->readSome(asio::buffer(readBuffer_), [self](const error_code& ec, size_t size) {
         if (self->closed_)
            return;
         if (ec)
         {
            // The library hears of the end first, so its handlers can still run before the session
            // is marked as ended.
            if (self->websocket_)
               self->websocket_->eof();
            return self->closeNow();
         }
         self->feedWebsocket(self->readBuffer_.data(), size);
         self->readWebsocket();
      });
   }

   // --- relay ---

   void startRelay(uint16_t port)
   {
      auto self = shared_from_this();
      asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
      backend_.async_connect(target, [self](const error_code& ec) {
         if (ec)
            return self->closeNow();
         // The string is shared with the write's handler because its bytes must live until the
         // write is done. Both relay loops start after it, so nothing overtakes the head on its
         // way to the backend.
         auto bytes = std::make_shared<std::string>(std::move(self->head_));
         asio::async_write(self->backend_, asio::buffer(*bytes), [self, bytes](const error_code& ec, size_t) {
            if (ec)
               return self->closeNow();
            self->relayClientToBackend();
            self->relayBackendToClient();
         });
      });
   }

   void relayClientToBackend()
   {
      auto self = shared_from_this();
      transport_->readSome(asio::buffer(readBuffer_), [self](const error_code& ec, size_t size) {
         if (self->closed_)
            return;
         if (ec)
         {
            // The client has finished sending, but the answer may still be on its way. Shutting
            // just this direction passes the end on and lets the other loop continue.
            error_code ignored;
            self->backend_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            return;
         }
         // The next read starts when this write is done, because both use readBuffer_ and the
         // bytes must stay in order.
         asio::async_write(self->backend_, asio::buffer(self->readBuffer_.data(), size),
                           [self](const error_code& ec, size_t) {
                              if (ec)
                                 return self->closeNow();
                              self->relayClientToBackend();
                           });
      });
   }

   void relayBackendToClient()
   {
      auto self = shared_from_this();
      backend_.async_read_some(asio::buffer(backendBuffer_), [self](const error_code& ec, size_t size) {
         if (self->closed_)
            return;
         if (ec)
         {
            // The backend answered and closed: everything it sent is queued.
            self->shutdownAfterWrites_ = true;
            return self->pump();
         }
         // Copied into the outbox, so backendBuffer_ is free for the next read at once.
         self->queueWrite(std::string(self->backendBuffer_.data(), size));
         self->pump();
         self->relayBackendToClient();
      });
   }

   // --- writing ---

   void queueWrite(std::string bytes) { outbox_.push_back(std::move(bytes)); }

   // Writes the outbox one entry at a time and may be called whenever something was queued or a
   // shutdown was requested. With two entries queued it writes the first, and the completion calls
   // it again for the second; when the outbox is empty it closes if asked to.
   void pump()
   {
      if (writing_ || closed_)
         return;
      if (outbox_.empty())
      {
         if (shutdownAfterWrites_)
            closeNow();
         return;
      }
      writing_ = true;
      auto self = shared_from_this();
      // The entry stays at the front until its write completes, since the buffer points into it.
      // Appending to a deque does not move the elements already there.
      transport_->write(asio::buffer(outbox_.front()), [self](const error_code& ec, size_t) {
         self->writing_ = false;
         if (ec)
            return self->closeNow();
         self->outbox_.pop_front();
         self->pump();
      });
   }

   std::shared_ptr<WebsocketServerState> owner_;
   std::unique_ptr<Transport> transport_;
   asio::ip::tcp::socket backend_;
   // Used in turn for the head and for the one way chosen afterwards, with at most one read into
   // it at a time.
   std::array<char, 16384> readBuffer_{};
   std::array<char, 16384> backendBuffer_{};
   std::string head_;
   std::deque<std::string> outbox_;
   bool writing_ = false;
   bool shutdownAfterWrites_ = false;
   bool closed_ = false;
   Endpoint::connection_ptr websocket_;
   WebsocketScript script_;
   // Tells whether sessionIndex_ stands for a recorded session; relayed connections have none.
   bool session_ = false;
   size_t sessionIndex_ = 0;
};

void WebsocketServerState::accept()
{
   auto self = shared_from_this();
   acceptor.async_accept(io, [self](const error_code& ec, asio::ip::tcp::socket socket) {
      // Accepting is not resumed after an error, which lets the I/O thread finish.
      if (ec)
         return; // the acceptor was closed
      std::unique_ptr<Transport> transport = self->tls ? makeTlsTransport(std::move(socket), *self->tls)
                                                        : makePlainTransport(std::move(socket));
      auto connection = std::make_shared<WebsocketConnection>(self, std::move(transport));
      self->connections.push_back(connection);
      connection->start();
      self->accept();
   });
}

namespace {

void startServer(WebsocketServerState& impl)
{
   listenOnLoopback(impl.acceptor);
   // The first accept is set up before the thread starts, so the acceptor is not touched from two
   // threads here.
   impl.accept();
   impl.thread = runServiceThread(impl.io, "WebsocketTestServer");
}

} // namespace

WebsocketTestServer::WebsocketTestServer() : impl_(std::make_shared<WebsocketServerState>())
{
   startServer(*impl_);
}

WebsocketTestServer::WebsocketTestServer(const TlsIdentity& identity)
   : impl_(std::make_shared<WebsocketServerState>())
{
   // Must be in place before the server starts, because the accept handler looks at `tls` to
   // choose the transport.
   impl_->tls = makeServerTlsContext(identity);
   startServer(*impl_);
}

WebsocketTestServer::~WebsocketTestServer()
{
   std::shared_ptr<WebsocketServerState> impl = impl_;
   // Acceptor and connections belong to the I/O thread, so they are closed there. That makes their
   // pending operations complete and release their pointers to this state.
   asio::post(impl->io, [impl] {
      error_code ignored;
      impl->acceptor.close(ignored);
      for (const auto& weak : impl->connections)
         if (auto connection = weak.lock())
            connection->closeNow();
      impl->connections.clear();
   });
   // Without the guard the I/O context runs out of work once those handlers are done, and the
   // thread can be joined.
   impl->work.reset();
   impl->thread.join();
}

uint16_t WebsocketTestServer::port() const
{
   return impl_->acceptor.local_endpoint().port();
}

bool WebsocketTestServer::isTls() const
{
   return impl_->tls != nullptr;
}

std::string WebsocketTestServer::url(const std::string& path) const
{
   return loopbackUrl(isTls(), port(), path);
}

// Port 0 goes back to answering 404. The value is read per connection when its head is complete,
// so relays under way keep their target.
void WebsocketTestServer::relayTo(uint16_t port)
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   impl_->relayPort = port;
}

void WebsocketTestServer::setScript(const WebsocketScript& script)
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   impl_->script = script;
}

std::vector<WebsocketSession> WebsocketTestServer::sessions() const
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   return impl_->sessions;
}

bool WebsocketTestServer::waitFor(
   const std::function<bool(const std::vector<WebsocketSession>&)>& predicate,
   std::chrono::milliseconds timeout) const
{
   std::unique_lock<std::mutex> lock(impl_->mutex);
   // The predicate runs with the mutex held, so it must not call sessions() or a setter of this
   // server, which would deadlock. It is tried before waiting, and its last answer is the result
   // when the time runs out.
   return impl_->changed.wait_for(lock, timeout, [&] { return predicate(impl_->sessions); });
}

// Counts ended sessions regardless of order, and more than `count` will do. Relayed connections do
// not count, since they have no session.
bool WebsocketTestServer::waitForEnded(size_t count, std::chrono::milliseconds timeout) const
{
   return waitFor(
      [count](const std::vector<WebsocketSession>& sessions) {
         size_t ended = 0;
         for (const WebsocketSession& session : sessions)
            ended += session.ended ? 1 : 0;
         return ended >= count;
      },
      timeout);
}

} // namespace http
} // namespace test
} // namespace tavrind
