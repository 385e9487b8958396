/*
 * KubernetesOutputStream.hpp
 *
 * A job's output for the launcher, read from the log of the job's first pod
 * (one of its own Kubernetes job, chosen by that job's uid when it is known,
 * so never a pod of another Job that has been given the name) as it
 * arrives, whatever the answer's framing, and passed on as "mixed" output in
 * the pieces in which it arrives, cut by OutputTextSplitter into messages of
 * at most 1 MiB that never split a UTF-8 sequence. The job framework starts
 * and stops the stream; the stream ends
 * itself with the final completed response when the log ends, or with the
 * no-output callback when no output could be had. A stream whose job ended
 * before it ever ran (a job canceled while pending, or one that went
 * straight from "Pending" to "Finished") still reads whatever log the job
 * left and always ends with the final completed response, empty for a job
 * that never ran. Each piece of the log is split and queued in one step
 * with the room check (the room callback); while the launcher is behind in
 * reading the stream declines the piece instead, which pauses its
 * connection, and resumes it when the callback runs: the log is read at the
 * launcher's pace, and no piece is lost, doubled or reordered.
 *
 * Threads: init and stop run on request threads; the pod-list and log
 * handlers on pool threads, one after another for one stream; resumeLog on
 * a pool thread. handleMutex_ guards logStream_ and stopped_, which the
 * pod-list handler, resumeLog and stop may reach at the same time; started_, endedBeforeStart_, outputReceived_ and
 * completed_ are atomic; splitter_ is used by the log handlers only.
 *
 * Ownership: held by boost::shared_ptr (the framework's table and, while a
 * request runs, its handlers). The log request's error handler holds the
 * stream; the log stream handle, held here, holds the request only weakly;
 * a waiting room callback holds the stream weakly.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_OUTPUT_STREAM_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_OUTPUT_STREAM_HPP

#include <atomic>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <job_launcher/impls/OutputStream.hpp>
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

#include "streams/OutputTextSplitter.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

class KubernetesOutputStream : public OutputStream,
                               public boost::enable_shared_from_this<KubernetesOutputStream>
{
public:
   // kubernetesUid: the uid of the job's Kubernetes job, "" when it is not
   // known (the job's pods are then those labelled with its name).
   KubernetesOutputStream(const std::string& jobId, const std::string& kubernetesUid,
                          const boost::shared_ptr<KubernetesApi>& kubernetesApi,
                          const OutputCallback& onOutputData, const ErrorCallback& onNoOutput,
                          const RoomCallback& waitForRoom = RoomCallback());
   ~KubernetesOutputStream() override;

   // Asks for the job's pods and returns; always succeeds.
   core::Error init() override;

   // The log of a started stream ends by itself; a stream that never
   // started reads the ended job's log now.
   void onJobEnded() override;

   // Closes the log request, or keeps one from starting when the pod list
   // has not arrived yet.
   void stop() override;

private:
   void start();
   // No output could be had: the no-output callback, or, for a job that
   // ended before the stream started, the final completed response.
   void endWithoutOutput();
   void onPods(const core::json::Array& pods);
   // False when the piece is declined for now (no room).
   bool onLogOutput(const std::string& text);
   // The room callback: the declined piece is offered again.
   void resumeLog();
   void onStreamError(const core::Error& error);
   // Hands a message of the splitter on as the job's output.
   OutputTextSplitter::Emit toLauncher();

   // The one final response, whichever end comes first.
   void complete();

   const std::string jobId_;
   const std::string kubernetesUid_;
   const boost::shared_ptr<KubernetesApi> kubernetesApi_;
   KubernetesApi::StreamHandle logStream_;
   OutputTextSplitter splitter_;
   bool stopped_;
   boost::mutex handleMutex_;
   std::atomic<bool> started_;
   std::atomic<bool> endedBeforeStart_;
   std::atomic<bool> outputReceived_;
   std::atomic<bool> completed_;
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
