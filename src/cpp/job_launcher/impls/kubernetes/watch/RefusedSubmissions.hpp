/*
 * RefusedSubmissions.hpp
 *
 * The submissions the launcher was told had failed although the cluster may
 * have created their Job (its answer was lost and could not be settled, or
 * its clean-up failed), and the names of Jobs the plugin deleted as second
 * copies of one submission. A Job that carries such a submission id or name
 * and is seen later (a fetch after a pod watch update or a pod list) is
 * deleted by name, once, and never added to the repository. The memory is
 * bounded in number and age (the oldest entry goes first) and lives in the
 * process only: a restart forgets it.
 *
 * Threads: any; mutex_ guards the entries and is taken alone (nothing is
 * called under it).
 *
 * Ownership: held by the Api through a boost::shared_ptr and shared with the
 * status watcher.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_REFUSED_SUBMISSIONS_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_REFUSED_SUBMISSIONS_HPP

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

class KubernetesApi;

// The value of a Job object's submission label, or "" when it has none.
std::string submissionIdOf(const core::json::Object& jobObject);

class RefusedSubmissions : boost::noncopyable
{
public:
   typedef boost::function<boost::posix_time::ptime()> Now;

   struct Limits
   {
      std::size_t count;
      boost::posix_time::time_duration age;
   };
   // 10,000 entries for 24 hours.
   static Limits standardLimits();

   // The clock is UTC time unless given.
   RefusedSubmissions();
   RefusedSubmissions(const Limits& limits, const Now& now);

   // Remembers a submission id or a Job's name; remembering one again makes
   // it new.
   void remember(const std::string& key);

   // Whether the key is remembered (and not expired).
   bool isRefused(const std::string& key);

   // True when the key is remembered and its Job is not being deleted or
   // deleted already: the caller deletes it now. A later call answers false
   // unless deletionFailed has been called since.
   bool takeForDeletion(const std::string& key);
   void deletionFailed(const std::string& key);

   std::size_t size();

private:
   struct Entry
   {
      boost::posix_time::ptime since;
      bool deletionTaken;
   };

   // With mutex_ held: forgets what is too old or over the count.
   void expire(const boost::posix_time::ptime& now);

   const Limits limits_;
   const Now now_;

   std::mutex mutex_;
   std::map<std::string, Entry> entries_;
   // The keys in the order they were remembered; a key remembered again
   // appears twice and counts at its last place.
   std::deque<std::pair<std::string, boost::posix_time::ptime>> order_;
};

// Deletes the Job of a key that takeForDeletion has just given the caller; a
// failure is logged and gives the key back for a later deletion.
void deleteRefusedJob(KubernetesApi& kubernetesApi,
                      const boost::shared_ptr<RefusedSubmissions>& refused,
                      const std::string& jobName, const std::string& key);

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
