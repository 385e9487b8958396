// The websocket library still names the I/O context by its old name, so this
// unit is built with the networking library's deprecated names available
// (see CMakeLists.txt); nothing of the library leaks into the header.
#include "client/WebsocketClient.hpp"

#include <atomic>
#include <cerrno>
#include <memory>
#include <streambuf>
#include <ostream>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

// Every step of one connection must run on the connection's strand: the
// library starts each of them there and hands the strand its handlers
// wrapped by it, but the networking library runs the inner steps of a
// composed operation (the TLS stream's reads, writes and the waits on its
// timers) on the executor associated with the handler, which for a wrapped
// handler would be the I/O context itself, so that two of them, or one and a
// close, could touch the TLS stream on two threads at once. Naming the
// strand as the executor of every handler it wraps keeps them all on it.
// Only this unit wraps handlers in a strand, so only its handlers are meant.
namespace boost {
namespace asio {

template<typename Handler, typename IsContinuation, typename Executor>
struct associated_executor<detail::wrapped_handler<io_context::strand, Handler, IsContinuation>,
                           Executor>
{
   typedef io_context::strand type;

   static type get(const detail::wrapped_handler<io_context::strand, Handler, IsContinuation>& h,
                   const Executor& = Executor()) BOOST_ASIO_NOEXCEPT
   {
      return h.dispatcher_;
   }
};

} // namespace asio
} // namespace boost

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>

#include <core/StringUtils.hpp>
#include <core/http/TlsClientContext.hpp>
#include <core/http/URL.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

// The user agent, handshake time-outs and message cap the plugin has always
// announced and used, whatever the library's own defaults are.
const char* const kUserAgent = "WebSocket++/0.5.1";
constexpr long kHandshakeTimeoutMs = 5000;
constexpr size_t kMaxMessageSize = 32000000;

// The library learns the host's byte order on the first call of its 64-bit
// byte swap (the length of a frame over 64 KiB) and keeps it in a static of
// that function, written without a lock: two connections building their
// first long frames at once would write it together. Asked once while the
// program starts, before any thread exists, it is only read afterwards.
const bool kByteOrderLearnt = websocketpp::lib::net::_htonll(1) != 0;

// Standard output carries the launcher protocol, so the library's error log
// goes to the program's logger (at DEBUG: every failure also reaches an error
// handler). The library writes a whole line under its logger's lock and then
// flushes; the line is gathered per thread, so one stream serves every
// endpoint.
class LogLineBuffer : public std::streambuf
{
protected:
   int_type overflow(int_type c) override
   {
      if (!traits_type::eq_int_type(c, traits_type::eof()))
         line().push_back(traits_type::to_char_type(c));
      return traits_type::not_eof(c);
   }

   std::streamsize xsputn(const char* s, std::streamsize n) override
   {
      line().append(s, static_cast<size_t>(n));
      return n;
   }

   int sync() override
   {
      std::string& text = line();
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
         text.pop_back();
      if (!text.empty())
         core::log::logDebugMessage("websocket: " + text);
      text.clear();
      return 0;
   }

private:
   static std::string& line()
   {
      thread_local std::string text;
      return text;
   }
};

std::ostream& libraryLogStream()
{
   // Never destroyed: connections may still log while the process exits.
   static LogLineBuffer* buffer = new LogLineBuffer();
   static std::ostream* stream = new std::ostream(buffer);
   return *stream;
}

constexpr int kSwitchingProtocols = 101;

// What a server that refused the upgrade answered, its text quoted (it may
// not forge a log line) and bounded: "the server answered HTTP 403
// "Forbidden": "<the Status message>"", the message when the body the
// library read with the answer is a Status object that has one.
std::string refusedUpgradeText(int status, const std::string& reason, const std::string& body)
{
   std::string text = "the server answered HTTP " + std::to_string(status) + " \"" +
                      core::string_utils::quoteUntrustedText(reason) + "\"";
   core::json::Value value;
   if (value.parse(body) || !value.isObject())
      return text;
   const core::json::Object& answer = value.getObject();
   const core::json::Value kind = answer.memberValue("kind");
   const core::json::Value message = answer.memberValue("message");
   if (kind.isString() && kind.getString() == "Status" && message.isString())
      text += ": \"" + core::string_utils::quoteUntrustedText(message.getString()) + "\"";
   return text;
}

template<bool ssl>
struct WebsocketConfig
{
   typedef websocketpp::config::asio_client type;
};

template<>
struct WebsocketConfig<true>
{
   typedef websocketpp::config::asio_tls_client type;
};

} // anonymous namespace

// One connection's client. Library callbacks run one after another on the
// connection's strand and are the only code that touches the connection
// handle, the handlers and the endpoint pointer after execute, apart from
// write and close, which callers make from the message handler.
template<bool ssl>
class WebsocketClient final : public IWebsocketClient,
                              public boost::enable_shared_from_this<WebsocketClient<ssl>>
{
public:
   typedef websocketpp::client<typename WebsocketConfig<ssl>::type> Endpoint;
   typedef typename Endpoint::message_ptr MessagePtr;

   WebsocketClient(boost::asio::io_context& ioContext, const std::string& url,
                   const core::http::Headers& headers,
                   const std::shared_ptr<core::http::TlsClientContext>& tlsContext,
                   std::chrono::milliseconds firstMessageLimit,
                   const std::vector<std::string>& subprotocols)
      : ioContext_(ioContext), url_(url), headers_(headers), opened_(false),
        tlsContext_(tlsContext), firstMessageLimit_(firstMessageLimit), subprotocols_(subprotocols)
   {}

   void close() override
   {
      if (!connection_ || !endpoint_)
         return;
      websocketpp::lib::error_code ec;
      // Refused when the connection is already closing; nothing to do then.
      endpoint_->close(*connection_, websocketpp::close::status::normal, "", ec);
   }

   void execute(const WebsocketOpenHandler& onOpen, const WebsocketMessageHandler& onMessage,
                const WebsocketCloseHandler& onClose, const WebsocketErrorHandler& onError) override
   {
      core::http::URL url(url_);
      if (!url.isValid())
      {
         if (onError)
            onError(core::systemError(EINVAL, "URL is invalid", ERROR_LOCATION));
         return;
      }

      if (!core::http::containsHeader(headers_, "Host"))
         headers_.push_back(core::http::Header("Host", url.host()));

      endpoint_ = std::make_shared<Endpoint>();
      endpoint_->set_user_agent(kUserAgent);
      endpoint_->set_open_handshake_timeout(kHandshakeTimeoutMs);
      endpoint_->set_close_handshake_timeout(kHandshakeTimeoutMs);
      endpoint_->set_max_message_size(kMaxMessageSize);
      endpoint_->clear_access_channels(websocketpp::log::alevel::all);
      endpoint_->get_elog().set_ostream(&libraryLogStream());

      websocketpp::lib::error_code ec;
      endpoint_->init_asio(&ioContext_, ec);
      if (!ec)
      {
         boost::shared_ptr<WebsocketClient> self = this->shared_from_this();
         endpoint_->set_message_handler(
            [self](const websocketpp::connection_hdl& hdl, const MessagePtr& message) {
               self->onMessage(hdl, message);
            });
         endpoint_->set_open_handler(
            [self](const websocketpp::connection_hdl& hdl) { self->onOpen(hdl); });
         endpoint_->set_close_handler(
            [self](const websocketpp::connection_hdl& hdl) { self->onClose(hdl); });
         endpoint_->set_fail_handler(
            [self](const websocketpp::connection_hdl& hdl) { self->onFail(hdl); });

         configureTls(url.hostName());
      }

      typename Endpoint::connection_ptr connection;
      if (!ec)
         connection = endpoint_->get_connection(url_, ec);
      for (size_t i = 0; !ec && i < subprotocols_.size(); ++i)
         connection->add_subprotocol(subprotocols_[i], ec);
      if (ec)
      {
         if (onError)
            onError(core::systemError(ec.value(),
                                      "Could not create websocket connection: " + ec.message(),
                                      ERROR_LOCATION));
         releaseClient();
         return;
      }

      for (const core::http::Header& header : headers_)
         connection->append_header(header.name, header.value);

      // The connection's handlers, timers included, use the endpoint until
      // the connection itself is gone, which can be well after the close or
      // fail callback. The connection keeps the endpoint alive through a
      // handler it never calls (this client never interrupts a connection).
      // A connection dropped without either callback (its I/O context ended
      // first) still makes the client let go of its handlers, which hold it.
      std::shared_ptr<Endpoint> endpoint = endpoint_;
      boost::shared_ptr<WebsocketClient> self = this->shared_from_this();
      std::shared_ptr<void> releaseWhenDropped(nullptr, [self](void*) { self->releaseClient(); });
      connection->set_interrupt_handler(
         [endpoint, releaseWhenDropped](const websocketpp::connection_hdl&) {});

      onOpen_ = onOpen;
      onMessage_ = onMessage;
      onClose_ = onClose;
      onError_ = onError;

      endpoint_->connect(connection);
   }

   core::Error write(const std::string& payload) override
   {
      if (!connection_ || !endpoint_)
         return core::Success();

      websocketpp::lib::error_code ec;
      endpoint_->send(*connection_, payload, websocketpp::frame::opcode::binary, ec);
      if (ec)
         return core::systemError(ec.value(), "Could not send websocket message: " + ec.message(),
                                  ERROR_LOCATION);
      return core::Success();
   }

   void endWithin(std::chrono::milliseconds limit, const std::string& description) override
   {
      if (!connection_ || !endpoint_ || endTimer_)
         return;
      websocketpp::lib::error_code ec;
      typename Endpoint::connection_ptr connection = endpoint_->get_con_from_hdl(*connection_, ec);
      if (!connection)
         return;
      boost::shared_ptr<WebsocketClient> self = this->shared_from_this();
      websocketpp::connection_hdl hdl = *connection_;
      endTimer_ = connection->set_timer(
         static_cast<long>(limit.count()),
         [self, hdl, description](const websocketpp::lib::error_code& timerError) {
            if (!timerError && self->endpoint_)
               self->giveUp(hdl, core::systemError(ETIMEDOUT, description, ERROR_LOCATION));
         });
   }

private:
   void configureTls(const std::string& host);

   void onOpen(const websocketpp::connection_hdl& hdl)
   {
      opened_.store(true);
      armFirstMessageLimit(hdl);
      // The library checks the server's choice against nothing: the caller
      // gets it as sent and judges it.
      std::string subprotocol;
      websocketpp::lib::error_code ec;
      typename Endpoint::connection_ptr connection = endpoint_->get_con_from_hdl(hdl, ec);
      if (connection)
         subprotocol = connection->get_response_header("Sec-WebSocket-Protocol");
      if (onOpen_)
         onOpen_(subprotocol);
   }

   // The connection's own timer: its callback runs on the connection's
   // strand, one after another with the library's other callbacks.
   void armFirstMessageLimit(const websocketpp::connection_hdl& hdl)
   {
      if (firstMessageLimit_.count() <= 0 || !endpoint_)
         return;
      websocketpp::lib::error_code ec;
      typename Endpoint::connection_ptr connection = endpoint_->get_con_from_hdl(hdl, ec);
      if (!connection)
         return;
      boost::shared_ptr<WebsocketClient> self = this->shared_from_this();
      firstMessageTimer_ =
         connection->set_timer(static_cast<long>(firstMessageLimit_.count()),
                               [self, hdl](const websocketpp::lib::error_code& timerError) {
                                  if (!timerError)
                                     self->onFirstMessageLimit(hdl);
                               });
   }

   void onFirstMessageLimit(const websocketpp::connection_hdl& hdl)
   {
      if (connection_ || !endpoint_)
         return;
      giveUp(hdl, core::systemError(ECONNRESET,
                                    "The server sent nothing within " +
                                       std::to_string(firstMessageLimit_.count()) +
                                       " ms after the websocket handshake",
                                    ERROR_LOCATION));
   }

   // A limit ran out: reported here, once; the close that follows reaches
   // no handler.
   void giveUp(const websocketpp::connection_hdl& hdl, const core::Error& error)
   {
      const std::shared_ptr<Endpoint> endpoint = endpoint_;
      const WebsocketErrorHandler onError = onError_;
      releaseClient();
      websocketpp::lib::error_code ec;
      endpoint->close(hdl, websocketpp::close::status::going_away, "", ec);
      if (onError)
         onError(error);
   }

   void onMessage(const websocketpp::connection_hdl& hdl, const MessagePtr& message)
   {
      // The handle is known from the first server message on, never earlier:
      // until the server has spoken, writes and closes do nothing.
      if (!connection_)
      {
         connection_ = std::make_shared<websocketpp::connection_hdl>(hdl);
         if (firstMessageTimer_)
            firstMessageTimer_->cancel();
      }
      if (onMessage_)
         onMessage_(message->get_payload());
   }

   void onClose(const websocketpp::connection_hdl& hdl)
   {
      if (!opened_.load())
         reportError(hdl, "Connection closed before it was successfully opened: ");
      else if (onClose_)
      {
         int code = websocketpp::close::status::abnormal_close;
         std::string reason;
         websocketpp::lib::error_code ec;
         typename Endpoint::connection_ptr connection = endpoint_->get_con_from_hdl(hdl, ec);
         if (connection)
         {
            code = connection->get_remote_close_code();
            reason = connection->get_remote_close_reason();
         }
         onClose_(code, reason);
      }
      releaseClient();
   }

   void onFail(const websocketpp::connection_hdl& hdl)
   {
      reportError(hdl, "Failed to establish websocket connection: ");
      releaseClient();
   }

   void reportError(const websocketpp::connection_hdl& hdl, const std::string& prefix)
   {
      if (!onError_)
         return;
      websocketpp::lib::error_code ec;
      typename Endpoint::connection_ptr connection = endpoint_->get_con_from_hdl(hdl, ec);
      // A server that answered the upgrade with another status said why:
      // its status, reason phrase and Status message are the cause.
      const int status = connection ? static_cast<int>(connection->get_response_code()) : 0;
      if (status != 0 && status != kSwitchingProtocols)
      {
         onError_(
            core::systemError(EPROTO,
                              prefix + refusedUpgradeText(status, connection->get_response_msg(),
                                                          connection->get_response().get_body()),
                              ERROR_LOCATION));
         return;
      }
      websocketpp::lib::error_code cause = connection ? connection->get_ec() : ec;
      onError_(core::systemError(cause.value(), prefix + cause.message(), ERROR_LOCATION));
   }

   // Breaks the cycle between the client and the callbacks its endpoint
   // holds. The endpoint itself lives on in its connection (see execute), so
   // the library may go on using it after this callback.
   void releaseClient()
   {
      // The limits' waits hold the client too.
      if (firstMessageTimer_)
         firstMessageTimer_->cancel();
      if (endTimer_)
         endTimer_->cancel();
      endpoint_.reset();
      onOpen_ = WebsocketOpenHandler();
      onMessage_ = WebsocketMessageHandler();
      onError_ = WebsocketErrorHandler();
      onClose_ = WebsocketCloseHandler();
   }

   boost::asio::io_context& ioContext_;
   const std::string url_;
   core::http::Headers headers_;
   std::shared_ptr<Endpoint> endpoint_;
   std::shared_ptr<websocketpp::connection_hdl> connection_;
   std::atomic<bool> opened_;
   WebsocketOpenHandler onOpen_;
   WebsocketMessageHandler onMessage_;
   WebsocketCloseHandler onClose_;
   WebsocketErrorHandler onError_;
   const std::shared_ptr<core::http::TlsClientContext> tlsContext_;
   const std::chrono::milliseconds firstMessageLimit_;
   const std::vector<std::string> subprotocols_;
   typename Endpoint::connection_type::timer_ptr firstMessageTimer_;
   typename Endpoint::connection_type::timer_ptr endTimer_;
};

template<>
void WebsocketClient<false>::configureTls(const std::string&)
{}

template<>
void WebsocketClient<true>::configureTls(const std::string& host)
{
   // Every connection shares the one context: making a context reads the
   // system's trusted certificates.
   const std::shared_ptr<core::http::TlsClientContext> tlsContext = tlsContext_;
   endpoint_->set_tls_init_handler([tlsContext](const websocketpp::connection_hdl&) {
      return std::shared_ptr<boost::asio::ssl::context>(tlsContext, &tlsContext->context());
   });
   endpoint_->set_socket_init_handler(
      [tlsContext, host](const websocketpp::connection_hdl&,
                         boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream) {
         tlsContext->setServerName(stream, host);
         tlsContext->verifyHostName(stream, host);
      });
}

boost::shared_ptr<IWebsocketClient> makeWebsocketClient(
   boost::asio::io_context& ioContext, const std::string& url, const core::http::Headers& headers,
   const std::shared_ptr<core::http::TlsClientContext>& tlsContext,
   std::chrono::milliseconds firstMessageLimit, const std::vector<std::string>& subprotocols)
{
   if (tlsContext)
      return boost::make_shared<WebsocketClient<true>>(ioContext, url, headers, tlsContext,
                                                       firstMessageLimit, subprotocols);
   return boost::make_shared<WebsocketClient<false>>(ioContext, url, headers, tlsContext,
                                                     firstMessageLimit, subprotocols);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
