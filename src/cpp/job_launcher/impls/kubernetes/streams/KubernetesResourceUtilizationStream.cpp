#include "streams/KubernetesResourceUtilizationStream.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/lock_guard.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/WeakHandler.hpp>

#include "client/KubernetesReplies.hpp"
#include "objects/KubernetesObjectReaders.hpp"
#include "objects/ResourceUsage.hpp"
#include "watch/FirstPod.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

// While the job has no pod, or the metrics API no sample for it yet.
const boost::posix_time::seconds kRetryDelay(10);
const int kMinPollSeconds = 1;

} // anonymous namespace

KubernetesResourceUtilizationStream::KubernetesResourceUtilizationStream(
   const std::string& jobId, const std::string& kubernetesUid, uint64_t requestId,
   const boost::shared_ptr<KubernetesApi>& kubernetesApi, const DataCallback& onSample,
   const ClockPtr& clock, const RoomCheck& waitForRoom)
   : ResourceUtilizationStream(requestId, kubernetesApi->getIoService(), onSample, waitForRoom),
     jobId_(jobId), kubernetesUid_(kubernetesUid), kubernetesApi_(kubernetesApi),
     clock_(clock ? clock : systemClock(kubernetesApi->getIoService())), stopped_(false)
{}

KubernetesResourceUtilizationStream::~KubernetesResourceUtilizationStream() = default;

core::Error KubernetesResourceUtilizationStream::start()
{
   pollWhenRoom();
   return core::Success();
}

void KubernetesResourceUtilizationStream::stop()
{
   TimerPtr cancelled;
   {
      boost::lock_guard<boost::mutex> lock(timerMutex_);
      stopped_ = true;
      cancelled.swap(pollTimer_);
   }
   // Destroying the timer ends its wait as aborted.
}

void KubernetesResourceUtilizationStream::pollWhenRoom()
{
   {
      boost::lock_guard<boost::mutex> lock(timerMutex_);
      if (stopped_)
         return;
   }
   // A sample is taken only when the launcher can be sent it: one not taken
   // while it did not read would wait in the queue with every other.
   if (!waitForRoom(core::weakHandler(shared_from_this(),
                                      &KubernetesResourceUtilizationStream::pollWhenRoom)))
      return;
   getMetrics();
}

void KubernetesResourceUtilizationStream::getMetrics()
{
   boost::shared_ptr<KubernetesResourceUtilizationStream> self = shared_from_this();
   kubernetesApi_->getJobPods(
      jobId_, [self](const core::json::Array& pods) { self->onPods(pods); },
      [self](const core::Error& error) { self->onError(error); }, KubernetesApi::Order(),
      kubernetesUid_);
}

void KubernetesResourceUtilizationStream::onPods(const core::json::Array& pods)
{
   if (pods.isEmpty())
   {
      schedulePoll(kRetryDelay);
      return;
   }

   // Only the job's first pod is measured.
   std::string podName;
   core::Error error = readFirstPodName(pods, &podName);
   if (error)
   {
      onError(error);
      return;
   }

   boost::shared_ptr<KubernetesResourceUtilizationStream> self = shared_from_this();
   kubernetesApi_->getPodMetrics(
      podName, [self](const core::json::Object& metrics) { self->onMetrics(metrics); },
      [self](const core::Error& metricsError) { self->onMetricsError(metricsError); });
}

void KubernetesResourceUtilizationStream::onMetricsError(const core::Error& error)
{
   // The metrics API has no sample for a pod that has only just started.
   if (isNotFound(error))
   {
      schedulePoll(kRetryDelay);
      return;
   }
   onError(error);
}

void KubernetesResourceUtilizationStream::onMetrics(const core::json::Object& metrics)
{
   std::string window;
   core::json::Array containers;
   core::Error error = core::json::readObject(metrics, "window", window, "containers", containers);
   if (error)
   {
      onError(error);
      return;
   }
   if (containers.isEmpty())
   {
      schedulePoll(kRetryDelay);
      return;
   }

   // Only the pod's first container is measured.
   core::json::Value first = containers.getValueAt(0);
   if (!first.isObject())
   {
      onError(notAnObjectError("the first container", ERROR_LOCATION));
      return;
   }

   core::json::Object usage;
   std::string cpu;
   std::string memory;
   error = core::json::readObject(first.getObject(), "usage", usage);
   if (!error)
      error = core::json::readObject(usage, "cpu", cpu, "memory", memory);
   if (error)
   {
      onError(error);
      return;
   }

   emitResourceUtilization(cpu, memory);
   // A window of 0s (a broken metrics server) must not make the stream spin.
   schedulePoll(
      boost::posix_time::seconds(std::max(kMinPollSeconds, parseKubernetesDuration(window))));
}

void KubernetesResourceUtilizationStream::emitResourceUtilization(const std::string& cpu,
                                                                  const std::string& memory)
{
   core::json::Object sample;
   sample.insert("cpuPercent", cpuUsagePercent(cpu));

   double mebibytes = 0.0;
   if (memoryUsageMebibytes(memory, &mebibytes))
      sample.insert("virtualMemory", mebibytes);
   else
      core::log::logErrorMessage("Could not parse Kubernetes memory usage: " + memory,
                                 ERROR_LOCATION);

   onData(sample, false);
}

void KubernetesResourceUtilizationStream::onError(const core::Error& error)
{
   core::log::logError(error, ERROR_LOCATION);
   onData(core::json::Object(), true);
}

void KubernetesResourceUtilizationStream::schedulePoll(
   const boost::posix_time::time_duration& delay)
{
   // The armed timer holds the stream only weakly.
   auto onTimer =
      core::weakHandler(shared_from_this(), &KubernetesResourceUtilizationStream::onPollTimer);
   boost::lock_guard<boost::mutex> lock(timerMutex_);
   // A request that was in flight when the stream stopped arms nothing.
   if (stopped_)
      return;
   if (!pollTimer_)
      pollTimer_ = clock_->createTimer();
   pollTimer_->asyncWait(delay, onTimer);
}

void KubernetesResourceUtilizationStream::onPollTimer(const boost::system::error_code& error)
{
   if (error == boost::asio::error::operation_aborted)
      return;
   pollWhenRoom();
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
