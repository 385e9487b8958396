#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/make_shared.hpp>

#include <shared_core/Logger.hpp>

#include <core/StringUtils.hpp>
#include <core/http/URL.hpp>
#include <core/http/Util.hpp>

#include "client/RequestNames.hpp"
#include "client/WebsocketClient.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

// The pod channels' framing: one leading byte names the channel.
const char kStdinChannel = '\0';
const char kErrorChannel = '\3';

// The exec channel protocols, newest first. Both versioned ones carry the
// command's end as a Status object on the error channel; the fifth can also
// close a channel (a message on channel 255 naming it). The old one reports
// only failures there, as text, and ends with a normal close.
const char* const kChannelV5 = "v5.channel.k8s.io";
const char* const kChannelV4 = "v4.channel.k8s.io";
const char* const kChannelV1 = "channel.k8s.io";

// What the old protocol's error channel may gather, and the largest status
// read; text beyond either is the server's fault, not a reason to grow.
constexpr std::size_t kMaxErrorText = 4096;
constexpr std::size_t kMaxStatusText = 65536;

std::string quotedServerText(const std::string& text)
{
   return "\"" + core::string_utils::quoteUntrustedText(text) + "\"";
}

// The handlers of one connection run one after another, so this needs no
// lock.
struct PodChannelCall
{
   bool answered = false;
};

// One command run through the exec websocket, from the server's choice of
// protocol to the shell's end. Its handlers run one after another on the
// connection's callback sequence, so its fields need no lock; each handler
// holds it, and it holds the client until the connection lets go of them.
class PodCommand : public std::enable_shared_from_this<PodCommand>
{
public:
   PodCommand(boost::shared_ptr<IWebsocketClient> client, std::string podName,
              std::string commandLine, std::chrono::milliseconds endLimit,
              KubernetesApi::ActionCompleteHandler onComplete, KubernetesApi::ErrorHandler onError)
      : client_(std::move(client)), podName_(std::move(podName)),
        commandLine_(std::move(commandLine)), endLimit_(endLimit),
        onComplete_(std::move(onComplete)), onError_(std::move(onError))
   {}

   void start()
   {
      std::shared_ptr<PodCommand> self = shared_from_this();
      client_->execute([self](const std::string& subprotocol) { self->onOpen(subprotocol); },
                       [self](const std::string& message) { self->onMessage(message); },
                       [self](int code, const std::string& reason) { self->onClose(code, reason); },
                       [self](const core::Error& error) { self->fail(error); });
   }

private:
   enum class Protocol
   {
      V1,
      V4,
      V5
   };

   void onOpen(const std::string& subprotocol)
   {
      if (subprotocol == kChannelV5)
         protocol_ = Protocol::V5;
      else if (subprotocol == kChannelV4)
         protocol_ = Protocol::V4;
      else if (subprotocol != kChannelV1 && !subprotocol.empty())
         // The connection is closed at the server's first message.
         fail(core::systemError(EPROTO,
                                "The server chose the websocket subprotocol " +
                                   quotedServerText(subprotocol) + ", which was not offered",
                                ERROR_LOCATION));
   }

   void onMessage(const std::string& message)
   {
      if (!answered_ && message.size() > 1 && message[0] == kErrorChannel)
         onErrorChannel(message.substr(1));
      if (answered_)
      {
         client_->close();
         return;
      }
      // The server's first message, whatever it holds, says that the shell
      // takes input.
      if (!sent_)
         sendCommand();
   }

   void sendCommand()
   {
      sent_ = true;
      std::string frame;
      frame.reserve(commandLine_.size() + 2);
      frame.push_back(kStdinChannel);
      frame.append(commandLine_);
      frame.push_back('\n');
      core::Error error = client_->write(frame);
      // The shell ends, and its status comes, only once its input does: the
      // fifth protocol closes standard input, the others tell it to exit
      // with the command's status.
      if (!error)
         error =
            client_->write(protocol_ == Protocol::V5 ? std::string("\xff\x00", 2)
                                                     : std::string(1, kStdinChannel) + "exit $?\n");
      if (error)
      {
         fail(error);
         client_->close();
         return;
      }
      client_->endWithin(endLimit_, "The command did not end within " +
                                       std::to_string(endLimit_.count()) + " ms of being sent");
   }

   void onErrorChannel(const std::string& data)
   {
      if (protocol_ == Protocol::V1)
      {
         // Reported at the close, which ends the command on this protocol.
         errorText_.append(data, 0, kMaxErrorText - std::min(kMaxErrorText, errorText_.size()));
         return;
      }
      readStatus(data);
   }

   void readStatus(const std::string& text)
   {
      core::json::Object status;
      core::Error error = text.size() > kMaxStatusText ? core::systemError(EMSGSIZE, ERROR_LOCATION)
                                                       : status.parse(text);
      const core::json::Value outcome = error ? core::json::Value() : status.memberValue("status");
      if (outcome.isString() && outcome.getString() == "Success")
      {
         // A shell that ended before it was given the command ran nothing.
         if (sent_)
            succeed();
         else
            fail(core::systemError(EPROTO, "The shell ended before the command was sent",
                                   ERROR_LOCATION));
         return;
      }
      if (!outcome.isString() || outcome.getString() != "Failure")
      {
         fail(core::systemError(EPROTO,
                                "The server's status could not be read: " + quotedServerText(text),
                                ERROR_LOCATION));
         return;
      }
      const core::json::Value message = status.memberValue("message");
      std::string exitCode = exitCodeOf(status);
      fail(core::systemError(
         EPROTO,
         "The command failed" + (exitCode.empty() ? std::string() : " with exit code " + exitCode) +
            ": " + quotedServerText(message.isString() ? message.getString() : text),
         ERROR_LOCATION));
   }

   // The "ExitCode" cause of a non-zero exit, when it is a number.
   static std::string exitCodeOf(const core::json::Object& status)
   {
      const core::json::Value details = status.memberValue("details");
      const core::json::Value causes =
         details.isObject() ? details.getObject().memberValue("causes") : core::json::Value();
      if (!causes.isArray())
         return std::string();
      for (const core::json::Value& cause : causes.getArray())
      {
         if (!cause.isObject())
            continue;
         const core::json::Value reason = cause.getObject().memberValue("reason");
         const core::json::Value message = cause.getObject().memberValue("message");
         if (!reason.isString() || reason.getString() != "ExitCode" || !message.isString())
            continue;
         const std::string code = message.getString();
         bool number =
            !code.empty() && code.size() <= 10 &&
            std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
         return number ? code : std::string();
      }
      return std::string();
   }

   void onClose(int code, const std::string& reason)
   {
      if (answered_)
         return;
      if (protocol_ == Protocol::V1 && !errorText_.empty())
      {
         fail(core::systemError(EPROTO, "The command failed: " + quotedServerText(errorText_),
                                ERROR_LOCATION));
         return;
      }
      if (!sent_)
      {
         // A server that closes before it has spoken never received the text.
         fail(core::systemError(ECONNRESET,
                                "The server closed the websocket before it was ready for input",
                                ERROR_LOCATION));
         return;
      }
      if (protocol_ == Protocol::V1 && code == 1000)
      {
         succeed();
         return;
      }
      fail(core::systemError(
         ECONNRESET,
         "The server closed the websocket before the command ended (close code " +
            std::to_string(code) +
            (reason.empty() ? std::string() : ", reason " + quotedServerText(reason)) + ")",
         ERROR_LOCATION));
   }

   void succeed()
   {
      answered_ = true;
      onComplete_();
   }

   void fail(const core::Error& error)
   {
      if (answered_)
         return;
      answered_ = true;
      core::log::logErrorMessage("Could not exec command for pod: " + podName_, ERROR_LOCATION);
      onError_(error);
   }

   const boost::shared_ptr<IWebsocketClient> client_;
   const std::string podName_;
   const std::string commandLine_;
   const std::chrono::milliseconds endLimit_;
   const KubernetesApi::ActionCompleteHandler onComplete_;
   const KubernetesApi::ErrorHandler onError_;
   Protocol protocol_ = Protocol::V1;
   bool sent_ = false;
   bool answered_ = false;
   std::string errorText_;
};

// The websocket library knows the schemes only in lower case.
std::string withLowerCaseScheme(const std::string& url)
{
   std::size_t end = url.find("://");
   if (end == std::string::npos)
      return url;
   return boost::algorithm::to_lower_copy(url.substr(0, end)) + url.substr(end);
}

} // anonymous namespace

boost::shared_ptr<IWebsocketClient> KubernetesApi::createWebsocketClient(
   const std::string& url, const std::vector<std::string>& subprotocols)
{
   // The scheme decides whether the bearer token is encrypted; it is read
   // without letter case, as for every other call to the API server, and
   // only an https URL has a TLS context.
   core::http::Headers headers;
   headers.push_back(core::http::Header("Authorization", "Bearer " + authToken_));
   return makeWebsocketClient(ioService_, withLowerCaseScheme(url), headers, tlsContext_,
                              timeLimits_.firstPodMessage, subprotocols);
}

void KubernetesApi::execPod(const std::string& podName, const std::string& commandLine,
                            const ActionCompleteHandler& onComplete, const ErrorHandler& onError)
{
   // The command line goes to the shell's standard input, never into the URL.
   if (!acceptRequestName(ioService_, "pod", podName, onError))
      return;
   const std::string url =
      buildUrl(namespacePath("api/v1", "pods/" + core::http::util::percentEncode(podName) +
                                          "/exec?command=%2Fbin%2Fbash"
                                          "&stdin=true&stdout=true&stderr=true"));
   std::make_shared<PodCommand>(createWebsocketClient(url, {kChannelV5, kChannelV4, kChannelV1}),
                                podName, commandLine, timeLimits_.podCommandEnd, onComplete,
                                onError)
      ->start();
}

void KubernetesApi::writeStdinToPod(const std::string& podName, const std::string& text,
                                    const ActionCompleteHandler& onComplete,
                                    const ErrorHandler& onError)
{
   if (!acceptRequestName(ioService_, "pod", podName, onError))
      return;
   sendToPodChannel(namespacePath("api/v1", "pods/" + core::http::util::percentEncode(podName) +
                                               "/attach?stdin=true"),
                    podName, text, "Could not write stdin for pod: ", onComplete, onError);
}

void KubernetesApi::sendToPodChannel(const std::string& relativePath, const std::string& podName,
                                     const std::string& text, const std::string& failureMessage,
                                     const ActionCompleteHandler& onComplete,
                                     const ErrorHandler& onError)
{
   boost::shared_ptr<IWebsocketClient> client = createWebsocketClient(buildUrl(relativePath));
   auto call = std::make_shared<PodChannelCall>();
   std::string frame;
   frame.reserve(text.size() + 2);
   frame.push_back(kStdinChannel);
   frame.append(text);
   frame.push_back('\n');

   auto fail = [call, podName, failureMessage, onError](const core::Error& error) {
      if (call->answered)
         return;
      call->answered = true;
      core::log::logErrorMessage(failureMessage + podName, ERROR_LOCATION);
      onError(error);
   };

   // The server's first message says that it is ready for input; what any
   // message holds does not matter. The client is held here until it lets go
   // of its handlers.
   auto onMessage = [call, client, frame, onComplete, onError](const std::string&) {
      if (call->answered)
         return;
      call->answered = true;
      core::Error error = client->write(frame);
      client->close();
      if (error)
         onError(error);
      else
         onComplete();
   };

   // A server that closes before it has spoken never received the text.
   auto onClose = [fail](int, const std::string&) {
      fail(core::systemError(ECONNRESET,
                             "The server closed the websocket before it was ready for input",
                             ERROR_LOCATION));
   };

   client->execute([](const std::string&) {}, onMessage, onClose, fail);
}

void KubernetesApi::writeStdinToJob(const std::string& jobName, const std::string& text,
                                    const ActionCompleteHandler& onComplete,
                                    const ErrorHandler& onError, const std::string& uid)
{
   boost::shared_ptr<KubernetesApi> self = shared_from_this();
   getJobPods(
      jobName,
      [self, jobName, text, onComplete, onError](const core::json::Array& pods) {
         for (const core::json::Value& pod : pods)
         {
            if (!pod.isObject())
            {
               onError(core::systemError(EPROTO, "A pod of job " + jobName + " is not an object",
                                         ERROR_LOCATION));
               return;
            }
            core::json::Object metadata, status;
            std::string name, phase;
            core::Error error =
               core::json::readObject(pod.getObject(), "metadata", metadata, "status", status);
            if (!error)
               error = core::json::readObject(metadata, "name", name);
            if (!error)
               error = core::json::readObject(status, "phase", phase);
            if (error)
            {
               onError(error);
               return;
            }
            if (phase == "Running")
            {
               self->writeStdinToPod(name, text, onComplete, onError);
               return;
            }
         }
         // Nobody is left to read the text: the caller hears of it.
         onError(
            core::systemError(ENOENT, "No pod of job " + jobName + " is running", ERROR_LOCATION));
      },
      onError, Order(), uid);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
