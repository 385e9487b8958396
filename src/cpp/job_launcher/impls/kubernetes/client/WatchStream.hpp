/*
 * WatchStream.hpp
 *
 * The state of one watch of the Kubernetes client and what it does with the
 * chunks of its reply: it joins them, splits them at line feeds and hands
 * each line, parsed as a JSON object, to the update handler. A line that is
 * not a JSON object, or one longer than the line cap, closes the connection
 * and is reported as a protocol error (EPROTO); the end of the streamed reply is
 * reported as a connection reset (ECONNRESET); a reply that is not a stream (an
 * error answer) as a protocol error with its Status's reason and message.
 *
 * Threads: the client delivers one chunk at a time, from any pool thread.
 * Lines are split and handed on under linesMutex, shared by every watch of
 * the client, and the update handler runs while it is held; the end of the
 * stream and a non-streaming reply are reported without it. The chunks'
 * debug dump needs no lock: they come one at a time. The client owns
 * the stream through its handlers; the stream closes the client through
 * closeConnection, which holds the client weakly.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_WATCH_STREAM_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_WATCH_STREAM_HPP

#include <string>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>

#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>
#include "client/DebugLog.hpp"
#include "client/KubernetesReplies.hpp"
#include "client/WatchLineBuffer.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

class WatchStream : boost::noncopyable
{
public:
   WatchStream(const std::string& watchPath, boost::mutex& linesMutex,
               const boost::function<void()>& closeConnection,
               const KubernetesApi::OnWatchUpdateHandler& onUpdate,
               const KubernetesApi::ErrorHandler& onError,
               std::size_t maxLineLength = WatchLineBuffer::kDefaultMaxLineLength);

   // The chunk handler: always consumes the chunk. An empty chunk is the end
   // of the reply.
   bool onChunk(const std::string& chunk);

   // The response handler: the server answered with an error page (or a
   // success without a body), which is never read for lines.
   void onNonStreamingResponse(const Reply& reply);

private:
   void handleLines(const std::string& chunk);
   void fail(const std::string& reason);

   const std::string watchPath_;
   boost::mutex& linesMutex_;
   const boost::function<void()> closeConnection_;
   const KubernetesApi::OnWatchUpdateHandler onUpdate_;
   const KubernetesApi::ErrorHandler onError_;
   WatchLineBuffer lines_;
   ChunkDump chunkDump_;
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
