/*
 * RefusedFileKeeper.hpp
 *
 * Keeps the file of refused submissions in step with the memory
 * (RefusedSubmissions): the memory is what is true, and the file follows it.
 * Each change hands over the whole memory; it is written at once when the
 * directory's lock can be had without waiting, and otherwise tried again on
 * a timer whose wait doubles (RetryBackoff), so that no thread ever waits
 * for another process's lock. A change made while a write is under way is
 * written by that writer when it is done; one made while a retry waits goes
 * with the retry. At the process's stop one last try is made, without
 * waiting, and what stays unwritten is logged once: by the stop itself, or,
 * when a write is under way then, by that writer once its write is done
 * (whichever of the two finishes last makes the try). A change after the
 * stop makes a last try of its own, and says so likewise when it fails.
 *
 * The log tells the truth about the file: a write that fails is logged once
 * in a row of failures (a lock that another process holds only once it has
 * held it for a while, since two plugins' writes often meet for a moment),
 * a later write that succeeds says so, and "could not be kept" is said only
 * at the stop, when it is so. A file system without locks is said once, at
 * WARNING, and written without one; one that cannot flush a directory is
 * said once, at INFO, and its writes count as done without that flush.
 *
 * Threads: any; mutex_ guards every member below it and is never held
 * while the file is written or anything is logged.
 *
 * Ownership: held by RefusedSubmissions through a boost::shared_ptr; its
 * retry timers hold it weakly, and each timer is held by its own handler.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_REFUSED_FILE_KEEPER_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_REFUSED_FILE_KEEPER_HPP

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include "watch/RefusedSubmissionsFile.hpp"
#include "watch/RetryBackoff.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

class RefusedFileKeeper : public boost::enable_shared_from_this<RefusedFileKeeper>,
                          boost::noncopyable
{
public:
   // What the file is to hold: the whole memory at one moment. Of two
   // contents handed over, the one of the later version counts, whatever
   // the order they arrive in.
   struct Content
   {
      uint64_t version = 0;
      std::vector<RefusedEntry> entries;
      boost::posix_time::ptime utcNow;
      RefusedFileBounds bounds;
   };

   // 200 ms, doubling up to 5 s.
   static RetryBackoff standardRetries();

   RefusedFileKeeper(const std::string& path, boost::asio::io_context& ioContext,
                     const RetryBackoff& retries);

   const std::string& path() const { return path_; }

   // The memory has changed: the file is to hold this. Once stopped, the
   // try is made at once, without waiting, and is not retried.
   void keep(const std::shared_ptr<const Content>& content);

   // The process stops: one last try, if anything is unwritten, and no
   // retry after it. Returns at once when a write is under way on another
   // thread, which then makes the last try.
   void stop();

private:
   // Runs while writing_ is set by this thread: writes until the file holds
   // the latest content or a write fails; a write that fails once the stop
   // has come is followed by the last try, and that one ends it.
   void writeWhileDue();
   // One try; what it logs depends on the row of failures before it, and a
   // last try that fails says what is lost.
   bool writeOnce(const Content& content, bool lastTry);
   void armRetry();
   void onRetry(const boost::system::error_code& ec);

   const std::string path_;
   boost::asio::io_context& ioContext_;
   const RetryBackoff retries_;

   std::mutex mutex_;
   std::shared_ptr<const Content> latest_;
   std::shared_ptr<const Content> written_;
   bool writing_ = false;
   bool retryArmed_ = false;
   bool stopped_ = false;
   // The row of failures since the last write that succeeded.
   unsigned failures_ = 0;
   std::chrono::steady_clock::time_point firstFailure_;
   bool failureLogged_ = false;
   bool unlockedLogged_ = false;
   bool unflushableLogged_ = false;
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
