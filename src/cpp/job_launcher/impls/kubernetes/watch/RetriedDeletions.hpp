/*
 * RetriedDeletions.hpp
 *
 * What a deleter that tries a failed deletion again until it is done keeps:
 * one entry per object whose deletion is under way or waits for its retry,
 * with what the deleter needs of it and the failures in a row so far. An
 * object handed again while it has an entry is left to that deletion. A
 * failure arms a steady timer whose wait doubles from the back-off's
 * `first` up to its `longest` (RetryBackoff); its handler is the
 * deleter's own, which holds the deleter weakly, and only it starts the
 * entry's next try. RefusedJobDeleter and LeftServiceDeleter keep their
 * deletions here.
 *
 * Threads: any; mutex_ guards entries_ and is held only while an entry is
 * looked at or changed and a timer armed (whose handler runs later, on the
 * I/O context), never while calling out.
 *
 * Ownership: a member of its deleter; the I/O context outlives it. An armed
 * timer is held by its handler until it fires or the context drops it.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_RETRIED_DELETIONS_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_RETRIED_DELETIONS_HPP

#include <chrono>
#include <map>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "watch/RetryBackoff.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

// 1 s, doubling up to 5 minutes: the deleters' wait between the tries of a
// deletion that fails.
inline RetryBackoff standardDeletionRetries()
{
   return RetryBackoff{std::chrono::seconds(1), std::chrono::minutes(5)};
}

template<typename Key, typename Kept>
class RetriedDeletions : boost::noncopyable
{
public:
   typedef boost::function<void(const boost::system::error_code&)> RetryHandler;

   RetriedDeletions(boost::asio::io_context& ioContext, const RetryBackoff& backoff)
      : ioContext_(ioContext), backoff_(backoff)
   {}

   // True when the key is new, kept with what is given: the caller starts
   // its deletion. False when its deletion is under way or waits.
   bool take(const Key& key, const Kept& kept)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return entries_.emplace(key, Entry{kept, 0}).second;
   }

   // What is kept of a key whose deletion is under way or waits; false
   // when it has none.
   bool find(const Key& key, Kept* pKept)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = entries_.find(key);
      if (found == entries_.end())
         return false;
      *pKept = found->second.kept;
      return true;
   }

   // The deletion has ended: the key goes.
   void done(const Key& key)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.erase(key);
   }

   // A failed try of a key's deletion: arms the retry, which calls `retry`
   // after the back-off's wait (with the timer's error, set when the
   // context cancels it), and returns the failures in a row so far (1 for
   // the first), with what is kept of the key in *pKept when given. 0, with
   // nothing armed, for a key without an entry.
   unsigned failed(const Key& key, const RetryHandler& retry, Kept* pKept = nullptr)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = entries_.find(key);
      if (found == entries_.end())
         return 0;
      if (pKept)
         *pKept = found->second.kept;
      const unsigned failures = ++found->second.failures;
      const boost::shared_ptr<boost::asio::steady_timer> timer =
         boost::make_shared<boost::asio::steady_timer>(ioContext_, backoff_.waitAfter(failures));
      // The handler keeps its timer; a stopped I/O context drops both.
      timer->async_wait([timer, retry](const boost::system::error_code& ec) { retry(ec); });
      return failures;
   }

private:
   struct Entry
   {
      Kept kept;
      unsigned failures;
   };

   boost::asio::io_context& ioContext_;
   const RetryBackoff backoff_;

   std::mutex mutex_;
   std::map<Key, Entry> entries_;
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
