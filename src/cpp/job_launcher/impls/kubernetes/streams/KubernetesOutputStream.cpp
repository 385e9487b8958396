#include "streams/KubernetesOutputStream.hpp"

#include <boost/thread/lock_guard.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/WeakHandler.hpp>

#include "watch/FirstPod.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

// Pod logs do not tell standard output from standard error.
const int kMixedOutput = 2;

} // anonymous namespace

KubernetesOutputStream::KubernetesOutputStream(
   const std::string& jobId, const std::string& kubernetesUid,
   const boost::shared_ptr<KubernetesApi>& kubernetesApi, const OutputCallback& onOutputData,
   const ErrorCallback& onNoOutput, const RoomCallback& waitForRoom)
   : OutputStream(onOutputData, onNoOutput, waitForRoom), jobId_(jobId),
     kubernetesUid_(kubernetesUid), kubernetesApi_(kubernetesApi), stopped_(false), started_(false),
     endedBeforeStart_(false), outputReceived_(false), completed_(false)
{}

KubernetesOutputStream::~KubernetesOutputStream() = default;

core::Error KubernetesOutputStream::init()
{
   if (!started_.exchange(true))
      start();
   return core::Success();
}

void KubernetesOutputStream::onJobEnded()
{
   // The framework has let go of a stream whose job ended; one that never
   // started would otherwise leave its request without an answer.
   if (started_.exchange(true))
      return;
   endedBeforeStart_.store(true);
   start();
}

void KubernetesOutputStream::start()
{
   boost::shared_ptr<KubernetesOutputStream> self = shared_from_this();
   kubernetesApi_->getJobPods(
      jobId_, [self](const core::json::Array& pods) { self->onPods(pods); },
      [self](const core::Error& error) { self->onStreamError(error); }, KubernetesApi::Order(),
      kubernetesUid_);
}

void KubernetesOutputStream::endWithoutOutput()
{
   if (completed_.exchange(true))
      return;
   // A job that ended before it ran has no output, which is not a failure.
   if (endedBeforeStart_.load())
      onComplete();
   else
      errorCallback_();
}

void KubernetesOutputStream::stop()
{
   KubernetesApi::StreamHandle closing;
   {
      boost::lock_guard<boost::mutex> lock(handleMutex_);
      stopped_ = true;
      closing.swap(logStream_);
   }
   // Dropping the last copy of the handle closes the log request.
}

void KubernetesOutputStream::onPods(const core::json::Array& pods)
{
   if (pods.isEmpty())
   {
      if (endedBeforeStart_.load())
         core::log::logDebugMessage("Job " + jobId_ + " ended without pods: it has no output");
      else
         core::log::logErrorMessage("Cannot get job output for job " + jobId_ + ": job has no pods",
                                    ERROR_LOCATION);
      endWithoutOutput();
      return;
   }

   // Only the first pod that the API lists is followed, even when the job has several.
   std::string podName;
   core::Error error = readFirstPodName(pods, &podName);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      endWithoutOutput();
      return;
   }

   boost::lock_guard<boost::mutex> lock(handleMutex_);
   if (stopped_)
      return;

   // The log handler may hold a plain pointer: the error handler, kept by
   // the same request for as long as it can call either, holds the stream.
   KubernetesOutputStream* stream = this;
   boost::shared_ptr<KubernetesOutputStream> self = shared_from_this();
   logStream_ = kubernetesApi_->watchPodLogs(
      podName, [stream](const std::string& text) { return stream->onLogOutput(text); },
      [self](const core::Error& logError) { self->onStreamError(logError); });
}

bool KubernetesOutputStream::onLogOutput(const std::string& text)
{
   if (text.empty())
   {
      splitter_.flush(toLauncher());
      complete();
      return true;
   }
   // The piece is split and queued in one step with the check for room, or
   // declined whole and offered again on the resume.
   if (produceWithinRoom(
          [this, &text] {
             outputReceived_.store(true);
             splitter_.add(text, toLauncher());
          },
          core::weakHandler(shared_from_this(), &KubernetesOutputStream::resumeLog)))
      return true;
   core::log::logDebugMessage("The output of job " + jobId_ +
                              " waits for the launcher to read what it was sent");
   return false;
}

void KubernetesOutputStream::resumeLog()
{
   // The pod-list handler sets the handle under the lock before the log's
   // first piece can be declined, so a resume always finds it; a stopped
   // stream has dropped it, closing the connection.
   KubernetesApi::StreamHandle logStream;
   {
      boost::lock_guard<boost::mutex> lock(handleMutex_);
      if (stopped_)
         return;
      logStream = logStream_;
   }
   if (logStream)
      logStream->resume();
}

OutputTextSplitter::Emit KubernetesOutputStream::toLauncher()
{
   return [this](const std::string& message) { onOutput(kMixedOutput, message); };
}

void KubernetesOutputStream::onStreamError(const core::Error& error)
{
   core::log::logError(error, ERROR_LOCATION);
   if (!outputReceived_.load())
   {
      endWithoutOutput();
      return;
   }
   // The launcher keeps the output it has and sees the stream end normally.
   splitter_.flush(toLauncher());
   complete();
}

void KubernetesOutputStream::complete()
{
   // A reply that is not chunked reports its end after its body as well.
   if (!completed_.exchange(true))
      onComplete();
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
