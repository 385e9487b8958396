/*
 * Remembers refusals in two structures that must change together under mutex_: entries_ maps a key
 * to the time it was last remembered, and order_ queues the keys by that time so that the oldest
 * can be dropped from the front. A place in order_ counts only while its time equals the one in
 * entries_. New refusals pass through add and expire, after which save copies the live entries for
 * the keeper. Lookups call expire first, so they do not report an entry past its age. Submissions
 * and Jobs share the map, told apart by whether the uid half of the key is empty.
 */
#include "watch/RefusedSubmissions.hpp"

#include <memory>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/NoThrow.hpp>

#include "objects/KubernetesConstants.hpp"
#include "objects/KubernetesObjectReaders.hpp"
#include "watch/RefusedFileKeeper.hpp"
#include "watch/RefusedSubmissionsFile.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

std::chrono::steady_clock::duration steadyDuration(const boost::posix_time::time_duration& value)
{
   return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::microseconds(value.total_microseconds()));
}

// Ticks finer than a microsecond are cut off: 1,500 ns becomes 1 microsecond.
boost::posix_time::time_duration posixDuration(std::chrono::steady_clock::duration value)
{
   return boost::posix_time::microseconds(
      std::chrono::duration_cast<std::chrono::microseconds>(value).count());
}

} // anonymous namespace

std::string submissionIdOf(const core::json::Object& jobObject)
{
   const core::json::Value metadata = jobObject.memberValue("metadata");
   // Each level's type is checked before it is opened, so that missing metadata, missing labels or
   // a label that is no string all read as no id.
   if (!metadata.isObject())
      return std::string();
   const core::json::Value labels = metadata.getObject().memberValue("labels");
   if (!labels.isObject())
      return std::string();
   const core::json::Value value = labels.getObject().memberValue(kSubmissionIdLabel);
   return value.isString() ? value.getString() : std::string();
}

RefusedSubmissions::Limits RefusedSubmissions::standardLimits()
{
   return Limits{10000, std::chrono::hours(24)};
}

// The empty clock functions make the other constructor choose the real clocks.
RefusedSubmissions::RefusedSubmissions()
   : RefusedSubmissions(standardLimits(), SteadyNow(), UtcNow())
{}

RefusedSubmissions::RefusedSubmissions(const Limits& limits, const SteadyNow& steadyNow,
                                       const UtcNow& utcNow)
   : limits_(limits),
     steadyNow_(steadyNow ? steadyNow : SteadyNow([] { return std::chrono::steady_clock::now(); })),
     utcNow_(utcNow ? utcNow
                    : UtcNow([] { return boost::posix_time::microsec_clock::universal_time(); }))
{}

RefusedSubmissions::~RefusedSubmissions() = default;

RetryBackoff RefusedSubmissions::standardFileRetries()
{
   return RefusedFileKeeper::standardRetries();
}

void RefusedSubmissions::keepIn(const std::string& path, boost::asio::io_context& ioContext,
                                const RetryBackoff& retries)
{
   std::vector<RefusedEntry> kept;
   core::Error error = readRefusedSubmissions(path, utcNow_(), &kept);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      core::log::logWarningMessage("The refused submissions of the earlier run are not known: a "
                                   "job of one of them is taken as the launcher's");
      // A read that fails midway leaves the entries before the damage in the vector: if the third
      // is malformed, two are already there. They are dropped, so that a damaged file counts as a
      // whole.
      kept.clear();
   }

   // Set without mutex_, and save reads it without mutex_ too, which is why no other call may
   // overlap this one.
   keeper_ = boost::make_shared<RefusedFileKeeper>(path, ioContext, retries);
   const boost::posix_time::ptime utcNow = utcNow_();
   std::lock_guard<std::mutex> lock(mutex_);
   const SteadyTime now = steadyNow_();
   for (const RefusedEntry& entry : kept)
   {
      // A time ahead of this clock (stepped back since) counts as now.
      const boost::posix_time::time_duration age = utcNow - entry.since;
      // An entry 2 hours old by UTC is placed 2 hours before the steady now, so under the standard
      // limits it has 22 hours left. The result may lie before the steady clock's own start; only
      // differences are used.
      const SteadyTime since = age.is_negative() ? now : now - steadyDuration(age);
      // An entry of an earlier version has no uid: it is taken as a
      // submission id, which a copy's bare name never matches.
      add(Key(entry.uid, entry.key), since);
   }
   // Run once after the loop, when all entries are in; it relies on the file listing them oldest
   // first, as the writer sorts them.
   expire(now);
   if (!entries_.empty())
      core::log::logInfoMessage("Remembering " + std::to_string(entries_.size()) +
                                " refused submissions and jobs from the earlier run");
}

void RefusedSubmissions::remember(const std::string& submissionId)
{
   rememberKey(Key(std::string(), submissionId));
}

void RefusedSubmissions::rememberJob(const std::string& jobName, const std::string& uid)
{
   // Without this check the key would be ("", jobName), the form of a submission, and the name
   // would then be looked up as a submission id.
   if (uid.empty())
   {
      core::log::logWarningMessage("Job " + jobName +
                                   " has no uid: it is not remembered as a refused copy");
      return;
   }
   rememberKey(Key(uid, jobName));
}

void RefusedSubmissions::stopKeeping() noexcept
{
   // The last try writes the file, and a stop must not throw.
   core::runWithoutThrowing("writing the refused submissions at the stop", [this]() {
      if (keeper_)
         keeper_->stop();
   });
}

void RefusedSubmissions::rememberKey(const Key& key)
{
   {
      // The block ends before save, which locks mutex_ itself: a std::mutex taken twice by one
      // thread would deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      const SteadyTime now = steadyNow_();
      add(key, now);
      // Runs after the new entry is in, so with a limit of 10,000 the 10,001st key pushes out the
      // oldest.
      expire(now);
   }
   save();
}

bool RefusedSubmissions::isRefused(const std::string& submissionId)
{
   return !submissionId.empty() && isRemembered(Key(std::string(), submissionId));
}

bool RefusedSubmissions::isRefused(const Refusal& refusal)
{
   // The uid is consulted only when there is no submission id; an expired submission does not fall
   // back to it.
   if (!refusal.submissionId.empty())
      return isRefused(refusal.submissionId);
   return !refusal.jobUid.empty() && isRemembered(Key(refusal.jobUid, std::string()));
}

bool RefusedSubmissions::isRemembered(const Key& key)
{
   std::lock_guard<std::mutex> lock(mutex_);
   expire(steadyNow_());
   if (!key.first.empty())
   {
      // A Job by its uid alone, whatever name it was remembered with.
      auto found = entries_.lower_bound(Key(key.first, std::string()));
      // The empty name sorts before every other, so the search lands on the uid's first key if it
      // has one. For "u1" that is ("u1", "job-a"); if u1 is unknown it may land on ("u2",
      // "job-b"), hence the comparison of uids.
      return found != entries_.end() && found->first.first == key.first;
   }
   return entries_.count(key) > 0;
}

RefusedSubmissions::Refusal RefusedSubmissions::refusalOf(const core::json::Object& jobObject)
{
   const std::string submissionId = submissionIdOf(jobObject);
   if (isRefused(submissionId))
      return Refusal{submissionId, std::string()};
   // Reached also when the label names a submission that is not refused: a second copy can carry
   // such a label and is refused by its uid alone.
   const std::string uid = uidOf(jobObject);
   if (!uid.empty() && isRemembered(Key(uid, std::string())))
      return Refusal{std::string(), uid};
   return Refusal();
}

std::size_t RefusedSubmissions::size()
{
   std::lock_guard<std::mutex> lock(mutex_);
   expire(steadyNow_());
   return entries_.size();
}

void RefusedSubmissions::add(const Key& key, const SteadyTime& since)
{
   auto found = entries_.find(key);
   // An entry of the file older than one remembered since is not taken.
   if (found != entries_.end() && since < found->second)
      return;
   // The key's earlier place stays in order_ and goes stale. Remembered at 10 and again at 50, A
   // has the places (A, 10) and (A, 50), while the map holds 50.
   entries_[key] = since;
   order_.emplace_back(key, since);
}

void RefusedSubmissions::expire(const SteadyTime& now)
{
   // Only the front is examined, so order_ must run from oldest to newest. The last condition
   // bounds the queue itself: remembering one key over and over lengthens order_ but not entries_.
   // An entry exactly at the age limit stays.
   while (!order_.empty() &&
          (entries_.size() > limits_.count || now - order_.front().second > limits_.age ||
           order_.size() > 2 * limits_.count))
   {
      const std::pair<Key, SteadyTime> oldest = order_.front();
      order_.pop_front();
      auto found = entries_.find(oldest.first);
      // An entry remembered again later stays for its later place.
      if (found != entries_.end() && found->second == oldest.second)
         entries_.erase(found);
   }
}

void RefusedSubmissions::save()
{
   if (!keeper_)
      return;
   auto content = std::make_shared<RefusedFileKeeper::Content>();
   content->utcNow = utcNow_();
   {
      std::lock_guard<std::mutex> lock(mutex_);
      // Numbered under the same lock as the copy, so a higher version is never an older memory,
      // even if two threads reach keep in the opposite order.
      content->version = ++version_;
      // Steady ages are turned back into UTC: an entry remembered 3 hours ago and saved at 12:00
      // is written as 09:00.
      const SteadyTime now = steadyNow_();
      content->entries.reserve(entries_.size());
      for (const std::pair<Key, SteadyTime>& place : order_)
      {
         // Walking order_ instead of the map hands the entries over oldest first; the check of the
         // time skips stale places.
         auto found = entries_.find(place.first);
         if (found != entries_.end() && found->second == place.second)
            content->entries.push_back(
               RefusedEntry{place.first.second, content->utcNow - posixDuration(now - place.second),
                            place.first.first});
      }
   }
   // Other plugins on this path keep their entries in the file too, within
   // the same bounds.
   content->bounds = RefusedFileBounds{content->utcNow - posixDuration(limits_.age), limits_.count};
   keeper_->keep(content);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
