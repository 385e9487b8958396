/*
 * KubernetesResourceUtilizationStream.hpp
 *
 * A running job's CPU and memory use for the launcher, polled from the
 * cluster's metrics API for the first container of the job's first pod (one
 * of its own Kubernetes job, chosen by that job's uid when it is known, so
 * never a pod of another Job that has been given the name). Each
 * sample is {"cpuPercent", "virtualMemory"} (100 = one core; MiB); the next
 * poll follows after the sampling window that the metrics API reports, or
 * after 10 s while the pod or its metrics are not there yet. Any other
 * failure ends the stream with a final empty sample. Each poll waits for
 * room toward the launcher first (the room check): while the launcher does
 * not read, the stream polls nothing and queues nothing, and the poll it
 * skipped is made once there is room again.
 *
 * Threads: start and stop run on request threads, the poll chain's steps on
 * pool threads, one step at a time. timerMutex_ guards pollTimer_ and
 * stopped_, which a poll chain and stop may reach at the same time.
 *
 * Ownership: held by boost::shared_ptr (the framework's table). Each step of
 * a poll chain holds the stream while its request runs; the armed timer
 * holds it only weakly, and so does a poll that waits for room, so dropping
 * the stream ends its chain.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_RESOURCE_UTILIZATION_STREAM_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_RESOURCE_UTILIZATION_STREAM_HPP

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <job_launcher/impls/Clock.hpp>
#include <job_launcher/impls/OutputStream.hpp>
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

namespace boost {
namespace system {
class error_code;
} // namespace system
} // namespace boost

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

class KubernetesResourceUtilizationStream
   : public ResourceUtilizationStream,
     public boost::enable_shared_from_this<KubernetesResourceUtilizationStream>
{
public:
   // Without a clock the polls wait on the KubernetesApi's I/O context in
   // real time; without a room check there is always room. kubernetesUid:
   // the uid of the job's Kubernetes job, "" when it is not known (the
   // job's pods are then those labelled with its name).
   KubernetesResourceUtilizationStream(const std::string& jobId, const std::string& kubernetesUid,
                                       uint64_t requestId,
                                       const boost::shared_ptr<KubernetesApi>& kubernetesApi,
                                       const DataCallback& onSample,
                                       const ClockPtr& clock = ClockPtr(),
                                       const RoomCheck& waitForRoom = RoomCheck());
   ~KubernetesResourceUtilizationStream() override;

   // Polls at once; always succeeds.
   core::Error start() override;

   // Ends the poll chain: an armed timer is cancelled and no poll is armed
   // again.
   void stop() override;

private:
   // Polls once there is room toward the launcher; a stopped stream polls
   // no more.
   void pollWhenRoom();
   void getMetrics();
   void onPods(const core::json::Array& pods);
   void onMetrics(const core::json::Object& metrics);
   void onMetricsError(const core::Error& error);
   void emitResourceUtilization(const std::string& cpu, const std::string& memory);
   void onError(const core::Error& error);
   void schedulePoll(const boost::posix_time::time_duration& delay);
   void onPollTimer(const boost::system::error_code& error);

   const std::string jobId_;
   const std::string kubernetesUid_;
   const boost::shared_ptr<KubernetesApi> kubernetesApi_;
   const ClockPtr clock_;
   TimerPtr pollTimer_;
   bool stopped_;
   boost::mutex timerMutex_;
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
