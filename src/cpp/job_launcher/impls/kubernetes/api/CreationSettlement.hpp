/*
 * CreationSettlement.hpp
 *
 * Settles a Job creation whose outcome is unknown (its request was written,
 * but the answer was lost, cut, unreadable or a server error that may come
 * while the write still completes) by the submission's label. It looks for
 * the submission's Jobs at once and again at the times of its schedule, a
 * window that covers the API server's request timeout, so that a creation
 * still under way when the answer failed is found too. Only Jobs whose
 * submission label has this submission's value and that are the plugin's
 * own count; of several, the oldest (by creation time, then name) is the
 * answer and the others are remembered as refused by their uids and deleted
 * by name with their uids as the precondition.
 *
 * Either created is called, with the Job found, as soon as a look finds it;
 * or, once the window has ended without one, refused and then failed.
 * Before refused, the submission id is remembered as refused, so that a Job
 * of it that the plugin holds or sees later is deleted by name; when the
 * last look failed too, the submission's Jobs are deleted by the label
 * between refused and failed (a failure of that is logged as an ERROR that
 * says the Job may run until the plugin sees it): what the plugin holds of
 * the submission is ended before the cluster takes its pods away.
 *
 * The looks are timed on the steady clock from the failed creation, so a
 * stepped system clock moves none of them.
 *
 * Threads: started on any thread; its steps run on pool threads one after
 * another (each step starts the next), so it needs no lock of its own.
 *
 * Ownership: its pending look-up, deletion or timer holds it; it holds the
 * Kubernetes client and the deleter of refused Jobs, and its handlers hold
 * the Api weakly.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_CREATION_SETTLEMENT_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_CREATION_SETTLEMENT_HPP

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

class KubernetesApi;
class RefusedJobDeleter;

// When the submission's Jobs are looked for, as times after the failed
// creation; the first look is at once.
struct CreationSettling
{
   std::vector<boost::posix_time::time_duration> looks;

   // At once, after 2 and 10 s, and once the API server's request timeout
   // and a margin of 10 s have passed (70 s): by then a write that the
   // server took before the failure has completed or been given up.
   static CreationSettling standard();
};

class CreationSettlement : public boost::enable_shared_from_this<CreationSettlement>,
                           boost::noncopyable
{
public:
   // Another Job of the submission, remembered as refused and being deleted.
   struct Copy
   {
      std::string name;
      std::string uid;
   };

   // The Job answered, and the other Jobs of the submission.
   typedef boost::function<void(const core::json::Object& job, const std::vector<Copy>& deleted)>
      CreatedHandler;
   typedef boost::function<void()> FailedHandler;

   static void start(const boost::shared_ptr<KubernetesApi>& kubernetesApi,
                     const boost::shared_ptr<RefusedJobDeleter>& deleter,
                     const std::string& submissionId, const CreationSettling& settling,
                     const CreatedHandler& onCreated, const FailedHandler& onRefused,
                     const FailedHandler& onFailed);

   CreationSettlement(const boost::shared_ptr<KubernetesApi>& kubernetesApi,
                      const boost::shared_ptr<RefusedJobDeleter>& deleter,
                      const std::string& submissionId, const CreationSettling& settling,
                      const CreatedHandler& onCreated, const FailedHandler& onRefused,
                      const FailedHandler& onFailed);

private:
   void look();
   void onListed(const core::json::Array& jobs);
   void onListFailed(const core::Error& error);
   // The next look when the schedule has one, else the end of the window.
   void lookAgainOrEnd(bool lastLookFailed);
   void refused();
   // Deletes the Jobs of the submission but the one answered.
   void deleteOthers(const std::vector<Copy>& copies);

   const boost::shared_ptr<KubernetesApi> kubernetesApi_;
   const boost::shared_ptr<RefusedJobDeleter> deleter_;
   const std::string submissionId_;
   const CreationSettling settling_;
   const CreatedHandler onCreated_;
   const FailedHandler onRefused_;
   const FailedHandler onFailed_;
   const std::chrono::steady_clock::time_point started_;
   std::size_t looksDone_ = 0;
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
