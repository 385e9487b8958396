/*
 * Opens long-lived GET requests to the Kubernetes API server, for changes to pods, events and
 * services and for a pod's log output. The three resource watches differ only in their path and
 * share one routine, which builds the query, sets the time limits and feeds each chunk to a
 * WatchStream. Log following bypasses that parser and hands raw chunks to the caller. Either way
 * the caller gets a handle on the HTTP client, and results and failures arrive later through the
 * callbacks.
 */
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

#include <atomic>
#include <cerrno>
#include <memory>

#include <boost/make_shared.hpp>

#include <shared_core/SafeConvert.hpp>
#include <shared_core/WeakHandler.hpp>

#include <core/http/IAsyncClient.hpp>
#include <core/http/Request.hpp>
#include <core/http/RequestLimits.hpp>
#include <core/http/Response.hpp>
#include <core/http/Status.hpp>
#include <core/http/Util.hpp>

#include "client/DebugLog.hpp"
#include "client/KubernetesReplies.hpp"
#include "client/RequestNames.hpp"
#include "client/WatchStream.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

// The client's handlers hold the stream and the stream holds this closer, so it is built with
// weakHandler: a closer that owned the client would close a cycle of ownership.
boost::function<void()> closerOf(const std::shared_ptr<core::http::IAsyncClient>& client)
{
   return core::weakHandler(client, &core::http::IAsyncClient::close);
}

} // anonymous namespace

// Keeps the ordinary call limits except for the idle one, which has to outlast the time the server
// was asked to hold the watch open. With a timeout of 300 seconds and a margin of 30, the client
// waits 330 seconds in silence, so a quiet watch is ended by the server first.
core::http::RequestLimits KubernetesApi::watchLimits(
   const boost::optional<uint32_t>& timeoutSeconds) const
{
   core::http::RequestLimits limits = callLimits();
   // An absent timeout and a zero one are treated alike here, although watch() still sends the
   // zero to the server.
   const TimeLimits::Duration timeout = timeoutSeconds && *timeoutSeconds > 0
                                           ? std::chrono::seconds(*timeoutSeconds)
                                           : timeLimits_.untimedWatch;
   limits.idle = timeout + timeLimits_.watchIdleMargin;
   return limits;
}

KubernetesApi::StreamHandle KubernetesApi::watch(
   const std::string& relativePath, const boost::optional<uint32_t>& timeoutSeconds,
   const boost::optional<std::string>& resourceVersion, const OnWatchUpdateHandler& onUpdate,
   const ErrorHandler& onError)
{
   // The path must already carry a query string, because the parameters below are joined with "&".
   // For timeout 60 and version 12 it gains "&timeoutSeconds=60&resourceVersion=12".
   std::string watchPath = relativePath;
   if (timeoutSeconds)
      watchPath += "&timeoutSeconds=" + core::safe_convert::numberToString(*timeoutSeconds, true);
   if (resourceVersion)
      watchPath += "&resourceVersion=" + core::http::util::percentEncode(*resourceVersion);

   std::shared_ptr<core::http::IAsyncClient> client = createClient(ioService_);
   client->request().setMethod("GET");
   client->request().setUri(buildUri(watchPath));
   client->setLimits(watchLimits(timeoutSeconds));

   boost::shared_ptr<WatchStream> stream =
      boost::make_shared<WatchStream>(watchPath, mutex_, closerOf(client), onUpdate, onError);
   // Whether the server has said anything: a watch that fails before it
   // has is one that could not reach the server.
   auto answered = std::make_shared<std::atomic<bool>>(false);
   // The three callbacks share the answered flag, so the error callback can tell a server that
   // never replied from a stream that broke midway. The idle limit is tested first, so its expiry
   // is reported as ECONNRESET even when nothing was ever received.
   client->execute(
      [stream, answered](const core::http::Response& response) {
         answered->store(true);
         stream->onNonStreamingResponse(
            Reply{response.statusCode(), response.statusMessage(), response.body()});
      },
      [watchPath, onError, answered](const core::Error& error) {
         // Only a live watch has an idle limit; one that outlived it is one
         // the server let go of, started again from where it was.
         if (error.getCode() == ETIMEDOUT && error.getName() == "system" &&
             error.getProperty("limit") == "idle")
            onError(core::systemError(
               ECONNRESET, "watch " + watchPath + ": " + error.getProperty("description"), error,
               ERROR_LOCATION));
         else if (!answered->load())
            onError(noAnswerError(error));
         else
            onError(error);
      },
      [stream, answered](const core::http::Response&, const std::string& chunk) {
         // Set before the chunk is parsed, so any later failure is passed on unchanged instead of
         // as a missing answer.
         answered->store(true);
         return stream->onChunk(chunk);
      });
   return boost::make_shared<StreamHandleImpl>(client);
}

KubernetesApi::StreamHandle KubernetesApi::watchPods(
   const boost::optional<uint32_t>& timeoutSeconds,
   const boost::optional<std::string>& resourceVersion, const OnWatchUpdateHandler& onUpdate,
   const ErrorHandler& onError)
{
   // Bookmarks are events that carry a newer resourceVersion without any change to a pod, which
   // gives the caller a recent point to resume from.
   return watch(namespacePath("api/v1", "pods?watch=true&allowWatchBookmarks=true"), timeoutSeconds,
                resourceVersion, onUpdate, onError);
}

KubernetesApi::StreamHandle KubernetesApi::watchEvents(
   const boost::optional<uint32_t>& timeoutSeconds,
   const boost::optional<std::string>& resourceVersion, const OnWatchUpdateHandler& onUpdate,
   const ErrorHandler& onError)
{
   return watch(namespacePath("api/v1", "events?watch=true&allowWatchBookmarks=true"),
                timeoutSeconds, resourceVersion, onUpdate, onError);
}

KubernetesApi::StreamHandle KubernetesApi::watchServices(
   const boost::optional<uint32_t>& timeoutSeconds,
   const boost::optional<std::string>& resourceVersion, const OnWatchUpdateHandler& onUpdate,
   const ErrorHandler& onError)
{
   return watch(namespacePath("api/v1", "services?watch=true&allowWatchBookmarks=true"),
                timeoutSeconds, resourceVersion, onUpdate, onError);
}

// Follows the log until either side ends it. Unlike watch(), it hands connection errors to onError
// as they come, with no rewording of idle timeouts or unanswered requests.
KubernetesApi::StreamHandle KubernetesApi::watchPodLogs(const std::string& podName,
                                                        const OnLogOutputHandler& onOutput,
                                                        const ErrorHandler& onError)
{
   // Created before the name is checked, since the refusal path also needs a client to build its
   // handle from.
   std::shared_ptr<core::http::IAsyncClient> client = createClient(ioService_);
   // A refused name leaves the client unsent: the handle closes nothing.
   if (!acceptRequestName(ioService_, "pod", podName, onError))
      return boost::make_shared<StreamHandleImpl>(client);
   client->request().setMethod("GET");
   client->request().setUri(buildUri(namespacePath(
      "api/v1", "pods/" + core::http::util::percentEncode(podName) + "/log?follow=true")));

   client->execute(
      // Every success streams, whatever its framing; what reaches the
      // response handler is an error page, never output.
      [onError](const core::http::Response& response) {
         onError(readUnstreamedReply(
            Reply{response.statusCode(), response.statusMessage(), response.body()},
            "watchPodLogs"));
      },
      onError,
      [onOutput, dump = std::make_shared<ChunkDump>("Received watchPodLogs chunk: ")](
         const core::http::Response&, const std::string& chunk) {
         const bool taken = onOutput(chunk);
         // A declined piece comes again: it is dumped once, when it is taken.
         if (taken)
            dump->onChunk(chunk);
         // Returning false tells the client that the chunk was not consumed, so onOutput can hold
         // back output it has no room for without losing it.
         return taken;
      });
   return boost::make_shared<StreamHandleImpl>(client);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
