#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

#include <cerrno>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/make_shared.hpp>

#include <shared_core/Logger.hpp>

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

// The handlers of one connection run one after another, so this needs no
// lock.
struct PodChannelCall
{
   bool answered = false;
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

boost::shared_ptr<IWebsocketClient> KubernetesApi::createWebsocketClient(const std::string& url)
{
   // The scheme decides whether the bearer token is encrypted; it is read
   // without letter case, as for every other call to the API server, and
   // only an https URL has a TLS context.
   core::http::Headers headers;
   headers.push_back(core::http::Header("Authorization", "Bearer " + authToken_));
   return makeWebsocketClient(ioService_, withLowerCaseScheme(url), headers, tlsContext_,
                              timeLimits_.firstPodMessage);
}

void KubernetesApi::execPod(const std::string& podName, const std::string& commandLine,
                            const ActionCompleteHandler& onComplete, const ErrorHandler& onError)
{
   // The command line goes to the shell's standard input, never into the URL.
   if (!acceptRequestName(ioService_, "pod", podName, onError))
      return;
   sendToPodChannel(namespacePath("api/v1", "pods/" + core::http::util::percentEncode(podName) +
                                               "/exec?command=%2Fbin%2Fbash"
                                               "&stdin=true&stdout=true&stderr=true"),
                    podName, commandLine, "Could not exec command for pod: ", onComplete, onError);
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
   auto onClose = [fail]() {
      fail(core::systemError(ECONNRESET,
                             "The server closed the websocket before it was ready for input",
                             ERROR_LOCATION));
   };

   client->execute([] {}, onMessage, onClose, fail);
}

void KubernetesApi::writeStdinToJob(const std::string& jobName, const std::string& text,
                                    const ActionCompleteHandler& onComplete,
                                    const ErrorHandler& onError)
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
      onError);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
