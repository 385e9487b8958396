/*
 * RefusedSubmissions.hpp
 *
 * The submissions the launcher was told had failed although the cluster may
 * have created their Job (its answer was lost and could not be settled, or
 * its clean-up failed), and the names of Jobs the plugin deleted as second
 * copies of one submission. A Job that carries such a submission id or name
 * is deleted by name wherever the plugin sees it (RefusedJobDeleter) and is
 * never the launcher's. The memory is bounded in number and age (the oldest
 * entry goes first).
 *
 * Within one run an entry's age is steady time, so that a clock stepped
 * back or forward neither keeps nor drops it early. Kept in a file
 * (keepIn), the memory outlives a restart: every new entry rewrites the
 * file with all of the memory merged into what it holds (other plugins on
 * the same scratch path keep theirs there), with each entry's time as UTC,
 * the only time that means something to the next process.
 *
 * Threads: any; mutex_ guards the entries and is taken alone (nothing is
 * called under it); saveMutex_ orders the file's writes and is taken before
 * mutex_.
 *
 * Ownership: held by the Api through a boost::shared_ptr and shared with the
 * deleter of refused Jobs and the job repository.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_REFUSED_SUBMISSIONS_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_REFUSED_SUBMISSIONS_HPP

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

// The value of a Job object's submission label, or "" when it has none.
std::string submissionIdOf(const core::json::Object& jobObject);

class RefusedSubmissions : boost::noncopyable
{
public:
   typedef std::chrono::steady_clock::time_point SteadyTime;
   typedef boost::function<SteadyTime()> SteadyNow;
   typedef boost::function<boost::posix_time::ptime()> UtcNow;

   struct Limits
   {
      std::size_t count;
      std::chrono::steady_clock::duration age;
   };
   // 10,000 entries for 24 hours.
   static Limits standardLimits();

   // The clocks are the steady clock and UTC time unless given.
   RefusedSubmissions();
   RefusedSubmissions(const Limits& limits, const SteadyNow& steadyNow, const UtcNow& utcNow);

   // Takes in what the file holds (entries past the age are dropped; an
   // unreadable or damaged file is logged and ignored) and writes every
   // later change there.
   void keepIn(const std::string& path);

   // Remembers a submission id or a Job's name; remembering one again makes
   // it new.
   void remember(const std::string& key);

   // Whether the key is remembered (and not expired).
   bool isRefused(const std::string& key);

   // The key under which the Job object is refused (its submission id, or
   // else its name), or "" when it is not.
   std::string refusalOf(const std::string& jobName, const core::json::Object& jobObject);

   std::size_t size();

private:
   // With mutex_ held.
   void add(const std::string& key, const SteadyTime& since);
   // With mutex_ held: forgets what is too old or over the count.
   void expire(const SteadyTime& now);
   // With saveMutex_ held.
   void save();

   const Limits limits_;
   const SteadyNow steadyNow_;
   const UtcNow utcNow_;

   std::mutex saveMutex_;
   std::string path_; // "" while kept in the process only

   std::mutex mutex_;
   std::map<std::string, SteadyTime> entries_;
   // The keys in the order they were remembered; a key remembered again
   // appears twice and counts at its last place.
   std::deque<std::pair<std::string, SteadyTime>> order_;
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
