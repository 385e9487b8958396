/*
 * Serves the exec and attach websockets on a connection taken over from the HTTP test server.
 * startPodStream works out the channels, builds a session and starts it; the session then feeds
 * the connection's bytes to websocketpp, whose handlers write back through the response stream and
 * call the session's own methods. Incoming messages are put in the shared log first, and then go
 * to the scripted shell for an exec or to the script's stdin answer for an attach. The first byte
 * of a message is its channel number: 0 for stdin, 2 for stderr, 3 for the error channel. Sends
 * and closes from other threads are posted to the connection's strand.
 */
#include "PodStreams.hpp"

#include <algorithm>
#include <sstream>

#include <websocketpp/config/core.hpp>
#include <websocketpp/server.hpp>

#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace test {
namespace kubernetes {

namespace {

using WebsocketServer = websocketpp::server<websocketpp::config::core>;

// websocketpp keeps the host's byte order in a static of its 64-bit byte
// swap, set without a lock on the first frame over 64 KiB; two sessions doing
// so at once would both write it. Learnt here before any thread exists.
const bool kByteOrderLearnt = websocketpp::lib::net::_htonll(1) != 0;

// The upgrade request as the client sent it, for websocketpp to read.
std::string requestHead(const http::RecordedRequest& request)
{
   std::string head = request.method + " " + request.target + " " + request.version + "\r\n";
   for (const http::Header& header : request.headers)
      head += header.name + ": " + header.value + "\r\n";
   // The empty line ends the head; without it websocketpp would go on waiting for more headers and
   // not answer.
   return head + "\r\n";
}

// Both versioned protocols report a shell's end as a Status object.
bool reportsStatus(const std::string& subprotocol)
{
   // With another protocol, or none chosen, endShell sends the bare message text on channel 3
   // instead.
   return subprotocol == "v4.channel.k8s.io" || subprotocol == "v5.channel.k8s.io";
}

// What containerd answers for an image without the shell.
const char* const kMissingShell =
   "Internal error occurred: error executing command in container: failed to exec in "
   "container: failed to start exec \"5f3c0e1d\": OCI runtime exec failed: exec failed: unable "
   "to start container process: exec: \"/bin/bash\": stat /bin/bash: no such file or "
   "directory: unknown";

// Builds the Status from the inside out and returns it as JSON text. For exit code 3 the reason is
// NonZeroExitCode and the single cause has reason ExitCode and message "3", which is where a
// client reads the number. An empty causeReason leaves that member out of the cause.
std::string failureStatus(const std::string& message, const std::string& reason,
                          const std::string& causeReason, const std::string& causeMessage)
{
   core::json::Object cause;
   if (!causeReason.empty())
      cause.insert("reason", causeReason);
   cause.insert("message", causeMessage);
   core::json::Array causes;
   causes.push_back(cause);
   core::json::Object details;
   details.insert("causes", causes);
   core::json::Object status;
   status.insert("metadata", core::json::Object());
   status.insert("status", "Failure");
   status.insert("message", message);
   status.insert("reason", reason);
   status.insert("details", details);
   if (reason == "InternalError")
      status.insert("code", 500);
   return status.write();
}

} // namespace

bool choosePodStreamSubprotocol(const std::string& offered, const std::vector<std::string>& spoken,
                                std::string* pChosen)
{
   // Cleared first, so that an earlier value doesn't survive a refusal or a return without a
   // choice.
   pChosen->clear();
   if (spoken.empty())
      return true;
   std::istringstream list(offered);
   bool any = false;
   for (std::string item; std::getline(list, item, ',');)
   {
      // An item may carry blanks from the header: "a, b" splits into "a" and " b", and the second
      // is trimmed before it is compared.
      size_t first = item.find_first_not_of(" \t");
      size_t last = item.find_last_not_of(" \t");
      if (first == std::string::npos)
         continue;
      // Set for an item with text in it, so that a header of nothing but commas and blanks counts
      // as no offer and not as a refused one.
      any = true;
      std::string name = item.substr(first, last - first + 1);
      if (std::find(spoken.begin(), spoken.end(), name) != spoken.end())
      {
         *pChosen = name;
         return true;
      }
   }
   // Getting here means that no item matched: true if there was nothing to match, false if the
   // client asked for protocols not spoken here.
   return !any;
}

// One upgraded connection, seen from the server's side. Its fields are used on the connection's
// strand, so they have no lock; send and close get there by posting. It must be owned by a
// shared_ptr before start is called, because start, send and close call shared_from_this.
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
      // Copied out before the record is moved into the log below.
      pod_ = record.pod;
      exec_ = record.subresource == "exec";
      subprotocol_ = record.subprotocol;
      auto self = shared_from_this();
      // The session owns connection_, and connection_ owns the handlers set below. A strong
      // pointer in them would form a cycle that keeps the session alive for good.
      std::weak_ptr<PodStreamSession> weak = self;
      // Registered before the handshake, so that index_ is valid by the time a handler reports a
      // message or the end.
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
      // A finished close and a failed connection both end the session, so one handler marks the
      // record closed in either case.
      auto ended = [weak](websocketpp::connection_hdl) {
         if (auto session = weak.lock())
            session->onEnded();
      };
      connection_->set_close_handler(ended);
      connection_->set_fail_handler(ended);
      if (!subprotocol_.empty())
      {
         // The validate handler runs before the handshake's answer is written, which is when
         // websocketpp lets a server select the subprotocol. With none chosen the handler isn't
         // set and the answer names none.
         connection_->set_validate_handler([weak](websocketpp::connection_hdl) {
            if (auto session = weak.lock())
            {
               websocketpp::lib::error_code ignored; // chosen from the same offer
               session->connection_->select_subprotocol(session->subprotocol_, ignored);
            }
            return true;
         });
      }
      // The handlers must be in place by now. Starting also makes the transport ready to read;
      // bytes fed before that would not be consumed.
      connection_->start();

      // Taken over before the head is fed, since feeding it makes websocketpp write its answer at
      // once. These two callbacks hold the session strongly and so keep it alive after
      // startPodStream returns.
      stream_->takeOver([self](const char* data, size_t size) { self->feed(data, size); },
                        [self] { self->connection_->eof(); });
      // The HTTP server has already read the request off the connection, so websocketpp gets it
      // rebuilt, as if it had arrived just now.
      std::string head = requestHead(request);
      feed(head.data(), head.size());
   }

   // From any thread.
   void send(const std::string& message)
   {
      // The posted call holds the session, which therefore can't be destroyed between the post and
      // its run on the strand.
      auto self = shared_from_this();
      stream_->post([self, message] { self->sendNow(message); });
   }

   void close(int code)
   {
      auto self = shared_from_this();
      stream_->post([self, code] { self->closeNow(code); });
   }

private:
   // The iostream transport does its work inside this call: the open, message and close handlers
   // run, and their answers are written, before it returns.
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
      // Checked first, so a session in this mode closes without ready frames or a shell status.
      if (script_.mode == PodStreamScript::Mode::CloseWithoutMessage)
         return closeNow(websocketpp::close::status::normal);
      // An empty message on each channel, meaning one byte with its number. A request for stdin
      // and stdout gets them on 0, 1 and 3.
      if (script_.readyFrames)
         for (int channel : channels_)
            sendNow(FakeKubernetesApi::channelMessage(channel, ""));
      if (exec_ && script_.shell == PodStreamScript::Shell::Missing)
         endShell(-1);
   }

   void onMessage(const std::string& payload, bool binary)
   {
      // Logged before it is acted on, so tests also see messages that the shell or the attach
      // script ignores.
      log_->received(index_, payload, binary);
      if (exec_)
         return onShellInput(payload);
      // Attach input counts on channel 0 alone. The payload "\0ls\n" reaches answerStdin as
      // "ls\n", without its channel byte.
      if (payload.empty() || payload[0] != '\0' || !script_.answerStdin)
         return;
      for (const std::string& message : script_.answerStdin(pod_, payload.substr(1)))
         sendNow(message);
   }

   void onShellInput(const std::string& payload)
   {
      if (shellEnded_ || payload.empty())
         return;
      // Only the fifth protocol closes channels; to the others this is a
      // message on a channel nobody reads.
      if (payload == std::string("\xff\x00", 2) && subprotocol_ == "v5.channel.k8s.io")
      {
         // Closing channel 0 is the end of the shell's input: a running shell then ends with the
         // code of its last line, as bash does at end of file.
         if (script_.shell == PodStreamScript::Shell::Runs)
            endShell(lastExitCode_);
         else if (script_.shell == PodStreamScript::Shell::Drops)
            drop();
         return;
      }
      if (payload[0] != '\0')
         return;
      // Messages need not match lines, so input is collected until a newline comes: "\0exi"
      // followed by "\0t 3\n" runs the one line "exit 3".
      input_ += payload.substr(1);
      // The search starts afresh after each line, and stops once a line has ended the shell: of
      // "exit 1\nls\n" the second line is not run.
      for (size_t end = input_.find('\n'); !shellEnded_ && end != std::string::npos;
           end = input_.find('\n'))
      {
         std::string line = input_.substr(0, end);
         input_.erase(0, end + 1);
         runLine(line);
      }
   }

   void runLine(const std::string& line)
   {
      if (script_.shell == PodStreamScript::Shell::Drops)
         return drop();
      if (script_.shell != PodStreamScript::Shell::Runs)
         return;
      std::istringstream words(line);
      std::string command, argument;
      words >> command >> argument;
      if (command == "exit")
      {
         // Fewer than four digits keep std::stoi within range, and the code wraps to a byte as a
         // process's does: "exit 300" gives 300 % 256 = 44. A bare "exit" or "exit $?" ends with
         // the last line's code.
         bool given = !argument.empty() && argument != "$?" &&
                      argument.find_first_not_of("0123456789") == std::string::npos &&
                      argument.size() < 4;
         return endShell(given ? std::stoi(argument) % 256 : lastExitCode_);
      }
      // Without a runCommand hook a line ends with the script's fixed exit code; with one, the
      // hook's result replaces that altogether.
      PodStreamScript::CommandRun run;
      run.exitCode = script_.exitCode;
      if (script_.runCommand)
         run = script_.runCommand(pod_, line);
      if (!run.errors.empty())
         sendNow(FakeKubernetesApi::channelMessage(2, run.errors));
      lastExitCode_ = run.exitCode;
   }

   // Resets the connection with neither a Status nor a close frame, as a broken network would.
   // Marking the shell ended stops onShellInput from running what is left.
   void drop()
   {
      shellEnded_ = true;
      stream_->end(http::Ending::Reset);
   }

   // The shell's end with its exit code, or -1 for a shell that never
   // started; then a normal close, as the API server ends an exec.
   void endShell(int exitCode)
   {
      // Set before anything is sent, so that input arriving during the close is logged but not
      // run.
      shellEnded_ = true;
      const bool status = reportsStatus(subprotocol_);
      // A clean exit is reported just by the protocols with a Status; on the others the normal
      // close alone tells of it.
      if (exitCode == 0 && status)
         sendNow(FakeKubernetesApi::channelMessage(3, R"({"metadata":{},"status":"Success"})"));
      else if (exitCode < 0)
         sendNow(FakeKubernetesApi::channelMessage(
            3, status ? failureStatus(kMissingShell, "InternalError", "", kMissingShell)
                      : std::string(kMissingShell)));
      else if (exitCode > 0)
      {
         // Exit code 2 reads "command terminated with non-zero exit code: exit status 2", wrapped
         // in a Status or sent as plain text, depending on the protocol.
         std::string message =
            "command terminated with non-zero exit code: exit status " + std::to_string(exitCode);
         sendNow(FakeKubernetesApi::channelMessage(
            3, status
                  ? failureStatus(message, "NonZeroExitCode", "ExitCode", std::to_string(exitCode))
                  : message));
      }
      closeNow(websocketpp::close::status::normal);
   }

   void onEnded()
   {
      websocketpp::close::status::value code = connection_->get_remote_close_code();
      // These two codes are not sent in a close frame: websocketpp uses them for a frame without a
      // code and for a connection lost without a frame. Both are logged as -1.
      bool sent = code != websocketpp::close::status::no_status &&
                  code != websocketpp::close::status::abnormal_close;
      log_->closed(index_, sent ? static_cast<int>(code) : -1);
   }

   std::shared_ptr<http::ResponseStream> stream_;
   PodStreamScript script_;
   std::shared_ptr<PodStreamLog> log_;
   std::vector<int> channels_;
   // Declared before connection_, so that members are destroyed in the right order: the
   // connection's pointer goes before the endpoint that made it.
   WebsocketServer endpoint_;
   WebsocketServer::connection_ptr connection_;
   std::string pod_;
   // The place of this session's record in log_, as returned by opened.
   size_t index_ = 0;
   bool exec_ = false;
   std::string subprotocol_;
   // The exec's shell: its unread input, the last line's exit code, and
   // whether it has ended.
   std::string input_;
   int lastExitCode_ = 0;
   bool shellEnded_ = false;
};

// Both vectors grow under the same lock and nothing is erased, so the returned index fits both and
// stays valid for the log's life.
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
   // Stays false from the first text message on, whatever follows.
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
   // A copy, so the caller can read it without the lock while sessions go on writing.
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
   // The order matters: an entry's position is its channel number, 0 to 2.
   const char* names[] = {"stdin", "stdout", "stderr"};
   for (int channel = 0; channel < 3; ++channel)
      if (request.queryValue(names[channel]) == "true" || request.queryValue(names[channel]) == "1")
         channels.push_back(channel);
   channels.push_back(3);
   // This pointer goes when the function returns; from then on the callbacks given to the stream
   // in start hold the session.
   auto session = std::make_shared<PodStreamSession>(stream, script, log, channels);
   session->start(request, std::move(record));
}

// The header just declares the session class, so holders of a session pointer steer it through
// this function and the next.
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
