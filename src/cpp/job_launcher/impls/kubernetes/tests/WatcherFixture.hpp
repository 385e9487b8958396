/*
 * WatcherFixture.hpp
 *
 * A job status watcher over the real repository, notifier and pruner, with
 * its Kubernetes client pointed at a loopback test server. The pruner's
 * expiry is zero, so a scheduled pruning runs as soon as the I/O context
 * does; the prune action records the job and reports success. Retry waits
 * take the middle of their jitter, so they are their steps. Objects for
 * the update handlers are built from the shared fixtures. Used from the
 * test's thread; the recorders may be called from the I/O thread.
 */
#ifndef KUBERNETES_TESTS_WATCHER_FIXTURE_HPP
#define KUBERNETES_TESTS_WATCHER_FIXTURE_HPP

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <job_launcher/impls/JobPruner.hpp>
#include <job_launcher/impls/JobStatusNotifier.hpp>
#include <job_launcher/impls/kubernetes/watch/KubernetesJobRepository.hpp>
#include <job_launcher/impls/kubernetes/watch/KubernetesJobStatusWatcher.hpp>

#include "KubernetesApiFixture.hpp"
#include "KubernetesFixtures.hpp"
#include "objects/KubernetesConstants.hpp"

namespace tavrind {
namespace test {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// A UTC time as Kubernetes writes it, for "2026-12-15T10:00:00Z"-like texts.
inline ptime kubeTime(const std::string& text)
{
   if (text.empty())
      return ptime();
   std::string spaced = text.substr(0, text.size() - 1);
   spaced[10] = ' ';
   return time_from_string(spaced);
}

// A pod watch event: the pod fixture as pod "<job>-pod" of the job, with the
// given status members (JSON text of an object) and no deletion time.
inline core::json::Object podEvent(const std::string& type, const std::string& jobName,
                                   const std::string& statusJson,
                                   const std::string& resourceVersion = "100")
{
   core::json::Object pod = readFixture("core.v1.Pod.json");
   core::json::Object metadata = pod["metadata"].getObject();
   metadata.erase("deletionTimestamp");
   metadata["name"] = jobName + "-pod";
   metadata["resourceVersion"] = resourceVersion;
   core::json::Object labels;
   labels["job-name"] = jobName;
   metadata["labels"] = labels; // the view writes into the pod
   pod["kind"] = "Pod";
   pod["status"] = parseObject(statusJson);

   core::json::Object event;
   event["type"] = type;
   event["object"] = pod;
   return event;
}

class WatcherFixture
{
public:
   WatcherFixture()
      : repository(boost::make_shared<job_launcher::impls::kubernetes::KubernetesJobRepository>()),
        notifier(boost::make_shared<job_launcher::impls::JobStatusNotifier>()),
        pruner(boost::make_shared<job_launcher::impls::JobPruner>(
           k8s.ioContext, repository, boost::posix_time::seconds(0), boost::posix_time::hours(1),
           [this](const job_launcher::impls::JobPtr& job, const boost::function<void()>& onSuccess,
                  const boost::function<void(const core::Error&)>&) {
              {
                 std::lock_guard<std::mutex> lock(mutex_);
                 pruned_.push_back(job->id);
              }
              onSuccess();
           })),
        watcher(boost::make_shared<job_launcher::impls::kubernetes::KubernetesJobStatusWatcher>(
           repository, k8s.api, notifier, pruner, 0)),
        subscription(
           notifier->subscribeAll([this](const job_launcher::impls::JobPtr&,
                                         const job_launcher::impls::JobStatusChange& change) {
              std::lock_guard<std::mutex> lock(mutex_);
              notified_.push_back(change.jobId + ":" + change.status + ":" + change.statusMessage);
              changed_.notify_all();
           }))
   {
      watcher->setRandomFraction([]() { return 0.5; });
   }

   // Stops the I/O thread before the recorders go.
   ~WatcherFixture() { k8s.stopThreads(); }

   // A job in the repository with that status and time of last update, and
   // the uid of its Kubernetes job when one is given.
   job_launcher::impls::JobPtr addJob(const std::string& id, const std::string& status,
                                      const ptime& lastUpdate = ptime(),
                                      const std::string& uid = std::string())
   {
      job_launcher::impls::JobPtr job = boost::make_shared<job_launcher::impls::Job>();
      job->id = id;
      job->user = "alice";
      job->status = status;
      job->lastUpdateTime = lastUpdate;
      if (!uid.empty())
         job->pluginData[job_launcher::impls::kubernetes::kKubernetesUidKey] = uid;
      repository->addJob(job);
      return job;
   }

   std::vector<std::string> pruned()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return pruned_;
   }

   // Waits, bounded, until that many status changes have been signalled.
   bool waitForNotified(std::size_t count)
   {
      std::unique_lock<std::mutex> lock(mutex_);
      return changed_.wait_for(lock, std::chrono::seconds(10),
                               [&]() { return notified_.size() >= count; });
   }

   std::vector<std::string> notified()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return notified_;
   }

   KubernetesApiFixture k8s;
   boost::shared_ptr<job_launcher::impls::kubernetes::KubernetesJobRepository> repository;
   boost::shared_ptr<job_launcher::impls::JobStatusNotifier> notifier;
   boost::shared_ptr<job_launcher::impls::JobPruner> pruner;
   boost::shared_ptr<job_launcher::impls::kubernetes::KubernetesJobStatusWatcher> watcher;

private:
   std::mutex mutex_;
   std::condition_variable changed_;
   std::vector<std::string> pruned_;
   std::vector<std::string> notified_;

public:
   job_launcher::impls::JobStatusNotifier::SubscriptionPtr subscription;
};

} // namespace test
} // namespace tavrind

#endif
