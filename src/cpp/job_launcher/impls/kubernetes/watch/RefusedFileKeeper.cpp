#include "watch/RefusedFileKeeper.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/WeakHandler.hpp>

#include <job_launcher/Util.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

// Two plugins' writes meet for a moment now and then; a lock held longer
// than this is worth a line.
constexpr std::chrono::seconds kBusyBeforeWarning(5);

} // anonymous namespace

RetryBackoff RefusedFileKeeper::standardRetries()
{
   return RetryBackoff{std::chrono::milliseconds(200), std::chrono::seconds(5)};
}

RefusedFileKeeper::RefusedFileKeeper(const std::string& path, boost::asio::io_context& ioContext,
                                     const RetryBackoff& retries)
   : path_(path), ioContext_(ioContext), retries_(retries)
{}

void RefusedFileKeeper::keep(const std::shared_ptr<const Content>& content)
{
   {
      std::lock_guard<std::mutex> lock(mutex_);
      if (latest_ && latest_->version > content->version)
         return;
      latest_ = content;
      // The writer under way, or the retry, takes the latest content. After
      // the stop no retry comes: a change then makes a last try of its own.
      if (writing_ || (retryArmed_ && !stopped_))
         return;
      writing_ = true;
   }
   writeWhileDue();
}

void RefusedFileKeeper::stop()
{
   {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_)
         return;
      stopped_ = true;
      // A writer under way makes the last try itself once its write is done.
      if (writing_ || latest_ == written_)
         return;
      writing_ = true;
   }
   writeWhileDue();
}

void RefusedFileKeeper::writeWhileDue()
{
   for (;;)
   {
      std::shared_ptr<const Content> content;
      bool lastTry = false;
      {
         std::lock_guard<std::mutex> lock(mutex_);
         if (latest_ == written_)
         {
            writing_ = false;
            return;
         }
         content = latest_;
         // No retry follows a try that begins after the stop.
         lastTry = stopped_;
      }
      const bool written = writeOnce(*content, lastTry);
      std::lock_guard<std::mutex> lock(mutex_);
      if (written)
      {
         written_ = content;
         continue;
      }
      // The stop came while this write was under way: it found the writer
      // busy and left its last try to it, which is made now.
      if (stopped_ && !lastTry)
         continue;
      writing_ = false;
      if (!stopped_)
         armRetry();
      return;
   }
}

bool RefusedFileKeeper::writeOnce(const Content& content, bool lastTry)
{
   RefusedFileWrite write;
   const core::Error error =
      writeRefusedSubmissions(path_, content.entries, content.utcNow, content.bounds, &write);
   const RefusedFileLock lockState = write.lock;
   bool sayUnlocked = false;
   bool sayUnflushable = false;
   bool sayWritten = false;
   bool sayFailed = false;
   {
      std::lock_guard<std::mutex> lock(mutex_);
      if (lockState == RefusedFileLock::Unsupported && !unlockedLogged_)
         sayUnlocked = unlockedLogged_ = true;
      if (!write.unflushableDirectory.empty() && !unflushableLogged_)
         sayUnflushable = unflushableLogged_ = true;
      if (!error)
      {
         sayWritten = failureLogged_;
         failures_ = 0;
         failureLogged_ = false;
      }
      else
      {
         const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
         if (failures_++ == 0)
            firstFailure_ = now;
         // Once stopped, what is said is the last try's.
         if (!stopped_ && !failureLogged_ &&
             (lockState != RefusedFileLock::Busy || now - firstFailure_ >= kBusyBeforeWarning))
         {
            sayFailed = failureLogged_ = true;
         }
      }
   }
   const bool sayLost = error && lastTry;

   if (sayUnlocked)
      core::log::logWarningMessage(
         "The file system of " + path_ +
         " has no file locks: the refused submissions are written there without one, and "
         "plugins that share this path may lose each other's refusals");
   if (sayUnflushable)
      core::log::logInfoMessage(
         "The file system of " + write.unflushableDirectory +
         " cannot flush a directory: the refusals file is written without it");
   if (sayWritten)
      core::log::logInfoMessage("The refused submissions are in " + path_ + " now");
   if (sayFailed || sayLost)
      core::log::logError(error, ERROR_LOCATION);
   else if (error)
      util::debugLogError(error);
   if (sayFailed)
      core::log::logWarningMessage("The refused submissions are not in " + path_ +
                                   " yet: writing them is tried again until it succeeds");
   if (sayLost)
      core::log::logWarningMessage("The refused submissions could not be kept in " + path_ +
                                   ": after a restart, a job of one of them is taken as the "
                                   "launcher's");
   return !error;
}

void RefusedFileKeeper::armRetry()
{
   retryArmed_ = true;
   const boost::shared_ptr<boost::asio::steady_timer> timer =
      boost::make_shared<boost::asio::steady_timer>(ioContext_, retries_.waitAfter(failures_));
   auto retry = core::weakHandler(shared_from_this(), &RefusedFileKeeper::onRetry);
   // The handler keeps its timer; a stopped I/O context drops both.
   timer->async_wait([timer, retry](const boost::system::error_code& ec) { retry(ec); });
}

void RefusedFileKeeper::onRetry(const boost::system::error_code& ec)
{
   {
      std::lock_guard<std::mutex> lock(mutex_);
      retryArmed_ = false;
      if (ec || stopped_ || writing_)
         return;
      writing_ = true;
   }
   writeWhileDue();
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
