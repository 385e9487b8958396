/*
 * RefusedSubmissions.hpp
 *
 * The submissions the launcher was told had failed although the cluster may
 * have created their Job (its answer was lost and could not be settled, or
 * its clean-up failed), and the Jobs the plugin deleted as second copies of
 * one submission, each by its uid with its name. A Job whose submission
 * label is such an id, or whose uid is such a uid, is deleted by name
 * wherever the plugin sees it (RefusedJobDeleter) and is never the
 * launcher's. A name alone refuses nothing: generated names are short, and
 * a later Job of another submission may get a deleted copy's name. The
 * memory is bounded in number and age (the oldest entry goes first).
 *
 * Within one run an entry's age is steady time, so that a clock stepped
 * back or forward neither keeps nor drops it early. Kept in a file
 * (keepIn), the memory outlives a restart: every new entry hands all of
 * the memory to the file's keeper (RefusedFileKeeper), which merges it into
 * what the file holds (other plugins on the same scratch path keep theirs
 * there) as soon as it can, with each entry's time as UTC, the only time
 * that means something to the next process. The memory is what is true:
 * a refusal counts from the moment it is remembered, written or not.
 *
 * Threads: any, once keepIn (if it is called) has returned; mutex_ guards
 * the entries and is taken alone (nothing is called under it).
 *
 * Ownership: held by the Api through a boost::shared_ptr and shared with the
 * deleter of refused Jobs and the job repository.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_REFUSED_SUBMISSIONS_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_REFUSED_SUBMISSIONS_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <shared_core/json/Json.hpp>

#include "watch/RetryBackoff.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

class RefusedFileKeeper;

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
   ~RefusedSubmissions();

   // Once, before any other call: takes in what the file holds (entries
   // past the age are dropped; an unreadable or damaged file is logged and
   // ignored) and keeps every later change there, retrying on the I/O
   // context's timers a write that could not be made at once.
   void keepIn(const std::string& path, boost::asio::io_context& ioContext,
               const RetryBackoff& retries = standardFileRetries());
   static RetryBackoff standardFileRetries();

   // The process stops: what the file does not hold yet is tried once more,
   // without waiting, and no retry follows. Throws nothing (a destructor
   // calls it): a failure is logged.
   void stopKeeping() noexcept;

   // What refuses a Job: its submission's id, or else its own uid; both
   // empty when nothing does.
   struct Refusal
   {
      std::string submissionId;
      std::string jobUid;
      bool empty() const { return submissionId.empty() && jobUid.empty(); }
   };

   // Remembers a submission id; remembering one again makes it new.
   void remember(const std::string& submissionId);

   // Remembers one Job, a submission's second copy, by its uid (the name is
   // what its deletion and the file name it by). A Job without a uid cannot
   // be told from a later one of its name and is not remembered.
   void rememberJob(const std::string& jobName, const std::string& uid);

   // Whether the submission id is remembered (and not expired).
   bool isRefused(const std::string& submissionId);

   // Whether the refusal is still remembered (and not expired).
   bool isRefused(const Refusal& refusal);

   // What refuses the Job object (its submission label, then its uid).
   Refusal refusalOf(const core::json::Object& jobObject);

   std::size_t size();

private:
   // An entry: (uid, submission id) for a submission, whose uid is "";
   // (uid, name) for a Job.
   typedef std::pair<std::string, std::string> Key;

   void rememberKey(const Key& key);
   bool isRemembered(const Key& key);
   // With mutex_ held.
   void add(const Key& key, const SteadyTime& since);
   // With mutex_ held: forgets what is too old or over the count.
   void expire(const SteadyTime& now);
   // Hands the whole memory to the keeper, if there is one.
   void save();

   const Limits limits_;
   const SteadyNow steadyNow_;
   const UtcNow utcNow_;

   // Set once by keepIn; empty while kept in the process only.
   boost::shared_ptr<RefusedFileKeeper> keeper_;

   std::mutex mutex_;
   std::map<Key, SteadyTime> entries_;
   // The keys in the order they were remembered; a key remembered again
   // appears twice and counts at its last place.
   std::deque<std::pair<Key, SteadyTime>> order_;
   // Counts the memories handed to the keeper, so that it keeps the latest.
   uint64_t version_ = 0;
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
