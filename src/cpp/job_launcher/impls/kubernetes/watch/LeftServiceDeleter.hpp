/*
 * LeftServiceDeleter.hpp
 *
 * Deletes by name the Services that the plugin made for jobs and that
 * their Jobs left behind: one whose deletion after its Job's failed, one
 * whose Job went while no plugin ran (the rebuild at start finds it). The
 * prune, which would delete such a Service with its job, never comes for
 * it, and the Service would hold its node port for good. One deletion per
 * Service is under way at a time, and a Service handed again meanwhile is
 * left to it; a failed one is tried again on a steady timer whose wait
 * doubles from `first` up to `longest`, until the Service is gone (deleted
 * or not found). A failure is logged as a WARNING once per Service, the
 * retries at DEBUG level.
 *
 * Threads: any; the deletions' book (RetriedDeletions) has its own lock.
 *
 * Ownership: held by the Api through a boost::shared_ptr for the Api's
 * lifetime; deletions and timers hold it weakly, so that nothing runs for
 * it once it is gone.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_LEFT_SERVICE_DELETER_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_LEFT_SERVICE_DELETER_HPP

#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <shared_core/Error.hpp>

#include "watch/RetriedDeletions.hpp"
#include "watch/RetryBackoff.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

class KubernetesApi;

class LeftServiceDeleter : public boost::enable_shared_from_this<LeftServiceDeleter>,
                           boost::noncopyable
{
public:
   LeftServiceDeleter(const boost::shared_ptr<KubernetesApi>& kubernetesApi,
                      const RetryBackoff& retries = standardDeletionRetries());

   // Deletes the Service of that name, the job's (its id names the Service
   // in the log), trying again until it is gone; a Service whose deletion
   // is under way or waits for its retry is left to it.
   void deleteService(const std::string& serviceName, const std::string& jobId);

private:
   void startDeletion(const std::string& serviceName);
   void onDeleted(const std::string& serviceName);
   void onDeleteFailed(const std::string& serviceName, const core::Error& error);
   void onRetry(const std::string& serviceName, const boost::system::error_code& ec);

   const boost::shared_ptr<KubernetesApi> kubernetesApi_;
   // Each Service's job id while its deletion is under way or waits.
   RetriedDeletions<std::string, std::string> deletions_;
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
