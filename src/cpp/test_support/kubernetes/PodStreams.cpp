#include "PodStreams.hpp"

#include <websocketpp/config/core.hpp>
#include <websocketpp/server.hpp>

namespace tavrind {
namespace test {
namespace kubernetes {

namespace {

using WebsocketServer = websocketpp::server<websocketpp::config::core>;

// The upgrade request as the client sent it, for websocketpp to read.
std::string requestHead(const http::RecordedRequest& request)
{
   std::string head = request.method + " " + request.target + " " + request.version + "\r\n";
   for (const http::Header& header : request.headers)
      head += header.name + ": " + header.value + "\r\n";
   return head + "\r\n";
}

} // namespace

class PodStreamSession : public std::enable_shared_from_this<PodStreamSession>
{
public:
   PodStreamSession(std::shared_ptr<http::ResponseStream> stream, PodStreamScript script,
                    std::shared_ptr<PodStreamLog> log, std::vector<int> channels)
      : stream_(std::move(stream)), script_(std::move(script)), log_(std::move(log)),
        channels_(std::move(channels))
   {
      // websocketpp's logs go to standard output by default, which test
      // programs share with their peers: keep only real errors, on stderr.
      endpoint_.clear_access_channels(websocketpp::log::alevel::all);
      endpoint_.set_error_channels(websocketpp::log::elevel::rerror |
                                   websocketpp::log::elevel::fatal);
      endpoint_.get_elog().set_ostream(&std::cerr);
   }

   // On the connection's strand, inside the request's handler.
   void start(const http::RecordedRequest& request, PodStreamRecord record)
   {
      pod_ = record.pod;
      auto self = shared_from_this();
      std::weak_ptr<PodStreamSession> weak = self;
      index_ = log_->opened(std::move(record), weak);

      websocketpp::lib::error_code ec;
      connection_ = endpoint_.get_connection();
      connection_->set_write_handler(
         [weak](websocketpp::connection_hdl, const char* data, size_t size) {
            if (auto session = weak.lock())
               session->stream_->write(std::string(data, size));
            return websocketpp::lib::error_code();
         });
      connection_->set_shutdown_handler([weak](websocketpp::connection_hdl) {
         if (auto session = weak.lock())
            session->stream_->end(http::Ending::Close);
         return websocketpp::lib::error_code();
      });
      connection_->set_open_handler([weak](websocketpp::connection_hdl) {
         if (auto session = weak.lock())
            session->onOpen();
      });
      connection_->set_message_handler(
         [weak](websocketpp::connection_hdl, WebsocketServer::message_ptr message) {
            if (auto session = weak.lock())
               session->onMessage(message->get_payload(),
                                  message->get_opcode() == websocketpp::frame::opcode::binary);
         });
      auto ended = [weak](websocketpp::connection_hdl) {
         if (auto session = weak.lock())
            session->onEnded();
      };
      connection_->set_close_handler(ended);
      connection_->set_fail_handler(ended);
      connection_->start();

      stream_->takeOver([self](const char* data, size_t size) { self->feed(data, size); },
                        [self] { self->connection_->eof(); });
      std::string head = requestHead(request);
      feed(head.data(), head.size());
   }

   // From any thread.
   void send(const std::string& message)
   {
      auto self = shared_from_this();
      stream_->post([self, message] { self->sendNow(message); });
   }

   void close(int code)
   {
      auto self = shared_from_this();
      stream_->post([self, code] { self->closeNow(code); });
   }

private:
   void feed(const char* data, size_t size) { connection_->read_all(data, size); }

   void sendNow(const std::string& message)
   {
      // A connection that has ended takes nothing; that is no failure here.
      (void)connection_->send(message, websocketpp::frame::opcode::binary);
   }

   void closeNow(int code)
   {
      websocketpp::lib::error_code ignored; // already closing or closed: nothing to do
      connection_->close(static_cast<websocketpp::close::status::value>(code), "", ignored);
   }

   void onOpen()
   {
      if (script_.mode == PodStreamScript::Mode::CloseWithoutMessage)
         return closeNow(websocketpp::close::status::normal);
      if (script_.readyFrames)
         for (int channel : channels_)
            sendNow(FakeKubernetesApi::channelMessage(channel, ""));
   }

   void onMessage(const std::string& payload, bool binary)
   {
      log_->received(index_, payload, binary);
      if (payload.empty() || payload[0] != '\0' || (stdinSeen_ && !script_.answerStdin))
         return;
      bool first = !stdinSeen_;
      stdinSeen_ = true;
      for (const std::string& message :
           script_.answerStdin ? script_.answerStdin(pod_, payload.substr(1)) : script_.afterStdin)
         sendNow(message);
      if (first && script_.closeAfterStdin)
         closeNow(websocketpp::close::status::normal);
   }

   void onEnded()
   {
      websocketpp::close::status::value code = connection_->get_remote_close_code();
      bool sent = code != websocketpp::close::status::no_status &&
                  code != websocketpp::close::status::abnormal_close;
      log_->closed(index_, sent ? static_cast<int>(code) : -1);
   }

   std::shared_ptr<http::ResponseStream> stream_;
   PodStreamScript script_;
   std::shared_ptr<PodStreamLog> log_;
   std::vector<int> channels_;
   WebsocketServer endpoint_;
   WebsocketServer::connection_ptr connection_;
   std::string pod_;
   size_t index_ = 0;
   bool stdinSeen_ = false;
};

size_t PodStreamLog::opened(PodStreamRecord record, std::weak_ptr<PodStreamSession> session)
{
   std::lock_guard<std::mutex> lock(mutex_);
   records_.push_back(std::move(record));
   sessions_.push_back(std::move(session));
   changed_.notify_all();
   return records_.size() - 1;
}

void PodStreamLog::received(size_t index, const std::string& message, bool binary)
{
   std::lock_guard<std::mutex> lock(mutex_);
   records_[index].received.push_back(message);
   records_[index].binaryOnly = records_[index].binaryOnly && binary;
   changed_.notify_all();
}

void PodStreamLog::closed(size_t index, int clientCloseCode)
{
   std::lock_guard<std::mutex> lock(mutex_);
   records_[index].closed = true;
   records_[index].clientCloseCode = clientCloseCode;
   changed_.notify_all();
}

std::vector<PodStreamRecord> PodStreamLog::records() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return records_;
}

std::shared_ptr<PodStreamSession> PodStreamLog::session(size_t index) const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return index < sessions_.size() ? sessions_[index].lock() : nullptr;
}

void startPodStream(const http::RecordedRequest& request,
                    const std::shared_ptr<http::ResponseStream>& stream, PodStreamRecord record,
                    const PodStreamScript& script, const std::shared_ptr<PodStreamLog>& log)
{
   // The channels the request asks for, and the error channel, which is always there.
   std::vector<int> channels;
   const char* names[] = {"stdin", "stdout", "stderr"};
   for (int channel = 0; channel < 3; ++channel)
      if (request.queryValue(names[channel]) == "true" || request.queryValue(names[channel]) == "1")
         channels.push_back(channel);
   channels.push_back(3);
   auto session = std::make_shared<PodStreamSession>(stream, script, log, channels);
   session->start(request, std::move(record));
}

void sendOnSession(const std::shared_ptr<PodStreamSession>& session, const std::string& message)
{
   session->send(message);
}

void closeSession(const std::shared_ptr<PodStreamSession>& session, int code)
{
   session->close(code);
}

} // namespace kubernetes
} // namespace test
} // namespace tavrind
