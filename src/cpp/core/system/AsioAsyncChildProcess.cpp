/*
 * Runs a child process whose output, input and exit are handled by Boost.Asio handlers. run()
 * starts the child through the base class, hands its descriptors to the streams in the shared Impl
 * and starts a read on each output stream; onRead delivers the data and starts the next read. Once
 * both streams have ended, or after terminate(), exitCheck looks for the exit with waitpid,
 * repeats on a timer and finally posts onExit. Handlers reach the child object only through owner,
 * which the destructor clears. Where both locks are needed, ownerMutex comes before mutex.
 */
#include <core/system/AsioAsyncChildProcess.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/assert.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/system/PosixCall.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/WeakHandler.hpp>

namespace tavrind {
namespace core {
namespace system {

namespace asio = boost::asio;
using boost::posix_time::microsec_clock;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using boost::system::error_code;

namespace {

// Pause between two waitpid attempts: a time-out of 5 seconds allows about 250 of them.
const time_duration kExitCheckInterval = boost::posix_time::milliseconds(20);

enum class Output
{
   Stdout,
   Stderr
};

} // anonymous namespace

// State shared by the child object and its pending handlers. It is held by shared_ptr so that a
// handler already running can finish on it after the child object is gone.
struct AsioAsyncChildProcess::Impl : std::enable_shared_from_this<Impl>
{
   Impl(AsioAsyncChildProcess* pOwner, asio::io_context& context)
      : owner(pOwner), ioContext(context), stdoutStream(context), stderrStream(context),
        stdinStream(context)
   {}

   // Guards owner; taken before mutex, never while holding it.
   std::recursive_mutex ownerMutex;
   // Null once destruction has begun, so each use tests it under ownerMutex. That mutex is
   // recursive because callbacks run with it held and may call back into writeToStdin() or
   // terminate().
   AsioAsyncChildProcess* owner;
   std::atomic<bool> abandoned{false};

   asio::io_context& ioContext;
   asio::posix::stream_descriptor stdoutStream;
   asio::posix::stream_descriptor stderrStream;
   asio::posix::stream_descriptor stdinStream;
   // Set under mutex, once the child is reaped or given up; atomic because several methods test it
   // without the lock.
   std::atomic<bool> exited{false};
   std::atomic<bool> stdoutClosed{false};
   std::atomic<bool> stderrClosed{false};
   int exitCode = 0;
   std::shared_ptr<asio::deadline_timer> timer;
   // Assigned in run() before the first read starts, which is why handlers read it without a lock.
   ProcessCallbacks callbacks;
   // Each stream needs its own buffer, as a read can be pending on both at once.
   std::array<char, 1024> stdoutBuffer;
   std::array<char, 1024> stderrBuffer;
   // Text and end-of-input flag of each write. The front entry is the one being written, and
   // async_write uses its string in place, so it must stay until onWritten; appending to a deque
   // leaves it where it is.
   std::deque<std::pair<std::string, bool>> writeQueue;

   // Guards the write queue, the streams, the timer and the exit check.
   std::mutex mutex;
   bool descriptorsClosed = false;
   // Tells who closes the descriptors: the streams once this is true, the child object before.
   bool attached = false;

   // Copy of the owner's pid: checkLocked holds mutex and so may not take ownerMutex to ask for
   // it.
   PidType pid = -1;
   time_duration streamsEndedTimeout = boost::posix_time::seconds(5);
   time_duration terminateTimeout = boost::posix_time::seconds(30);

   // Moves ownership of the descriptors to the streams, all or nothing. After a failure the child
   // object still has to close its own.
   Error attach(int stdoutFd, int stderrFd, int stdinFd, bool pseudoterminal)
   {
      std::lock_guard<std::mutex> lock(mutex);
      error_code ec;
      stdoutStream.assign(stdoutFd, ec);
      if (!ec && pseudoterminal)
      {
         // All output comes through the terminal's one descriptor; writes go
         // through a second handle of it, as a descriptor can be watched once.
         stderrClosed = true;
         const int writeFd = ::dup(stdinFd);
         if (writeFd == -1)
            ec = error_code(errno, boost::system::system_category());
         else
            stdinStream.assign(writeFd, ec);
      }
      else if (!ec)
      {
         stderrStream.assign(stderrFd, ec);
         if (!ec)
            stdinStream.assign(stdinFd, ec);
      }

      if (ec)
      {
         // The child object keeps its descriptors and closes them itself.
         for (asio::posix::stream_descriptor* stream : {&stdoutStream, &stderrStream})
            if (stream->is_open())
               stream->release();
         if (pseudoterminal && stdinStream.is_open())
            stdinStream.close(ec);
         else if (stdinStream.is_open())
            stdinStream.release();
         return Error(ec, ERROR_LOCATION);
      }
      attached = true;
      return Success();
   }

   // With mutex held.
   void closeStreamsLocked()
   {
      // Both an exit and terminate() on a cooked terminal lead here, so a second call must do
      // nothing.
      if (descriptorsClosed)
         return;
      error_code ignored;
      stdoutStream.close(ignored);
      stderrStream.close(ignored);
      stdinStream.close(ignored);
      descriptorsClosed = true;
   }

   // The owner no longer holds the numbers of the closed descriptors.
   void forgetOwnerDescriptors()
   {
      // Callers must have released mutex, since ownerMutex has to be taken first. Without this
      // step the child object could later close a number the system has since given to another
      // file.
      std::lock_guard<std::recursive_mutex> ownerLock(ownerMutex);
      if (owner)
         owner->forgetDescriptors();
   }

   void closeStreams()
   {
      {
         std::lock_guard<std::mutex> lock(mutex);
         closeStreamsLocked();
      }
      forgetOwnerDescriptors();
   }

   // Ends the child's input while its output is still read. The two locks are taken one after the
   // other, not nested.
   void closeStdin()
   {
      {
         std::lock_guard<std::mutex> lock(mutex);
         error_code ignored;
         stdinStream.close(ignored);
      }
      std::lock_guard<std::recursive_mutex> ownerLock(ownerMutex);
      if (owner)
         owner->forgetStdinFd();
   }

   void abandon()
   {
      // Set before the cancelling, so that a read or exit check waiting for mutex sees it and
      // starts nothing new afterwards.
      abandoned = true;
      std::lock_guard<std::mutex> lock(mutex);
      error_code ignored;
      stdoutStream.cancel(ignored);
      stderrStream.cancel(ignored);
      stdinStream.cancel(ignored);
      if (timer)
         timer->cancel(ignored);
   }

   void startRead(Output which)
   {
      auto onReadHandler = weakHandler(shared_from_this(), &Impl::onRead, which);
      std::lock_guard<std::mutex> lock(mutex);
      // Tested under the same lock that closing takes, so a stream cannot be closed between the
      // test and the start of the read.
      if (descriptorsClosed || abandoned)
         return;
      asio::posix::stream_descriptor& stream =
         which == Output::Stdout ? stdoutStream : stderrStream;
      std::array<char, 1024>& buffer = which == Output::Stdout ? stdoutBuffer : stderrBuffer;
      stream.async_read_some(asio::buffer(buffer), onReadHandler);
   }

   void onRead(Output which, const error_code& ec, std::size_t count)
   {
      if (count == 0 || ec)
      {
         (which == Output::Stdout ? stdoutClosed : stderrClosed) = true;
         // An aborted read comes from a cancel or close made here, and whoever did that also takes
         // care of the exit.
         if (ec == asio::error::operation_aborted)
            return;
         // Goes further only when the other stream has ended too: if stdout ends first, this call
         // returns early and the end of stderr starts the real check.
         exitCheck(streamsEndedTimeout, ec, false, microsec_clock::universal_time());
         return;
      }

      const std::array<char, 1024>& buffer = which == Output::Stdout ? stdoutBuffer : stderrBuffer;
      // At most 1024 bytes arrive at a time, so 3000 bytes take at least three callbacks. The next
      // read starts after the callback returns, which keeps the pieces in order.
      const std::string data(buffer.data(), count);
      {
         // Held during the callback, so a destructor on another thread waits until the callback is
         // done.
         std::lock_guard<std::recursive_mutex> ownerLock(ownerMutex);
         const auto& deliver = which == Output::Stdout ? callbacks.onStdout : callbacks.onStderr;
         if (owner && deliver)
            deliver(*owner, data);
      }
      startRead(which);
   }

   void queueWrite(const std::string& input, bool eof)
   {
      if (exited)
         return;
      std::unique_lock<std::mutex> lock(mutex);
      // Only the first entry of an empty queue starts a write; later ones are started by
      // onWritten. Two async_write calls on one stream at a time could mix their data.
      const bool idle = writeQueue.empty();
      writeQueue.emplace_back(input, eof);
      if (idle)
         beginWrite(lock);
   }

   void beginWrite(std::unique_lock<std::mutex>& lock)
   {
      BOOST_ASSERT(lock.owns_lock());
      if (exited || writeQueue.empty() || descriptorsClosed)
         return;
      // A weak pointer, so a write that never completes does not keep this state alive.
      std::weak_ptr<Impl> weak = shared_from_this();
      const bool eof = writeQueue.front().second;
      asio::async_write(stdinStream, asio::buffer(writeQueue.front().first),
                        [weak, eof](const error_code& ec, std::size_t) {
                           std::shared_ptr<Impl> self = weak.lock();
                           if (self && !self->exited)
                              self->onWritten(ec, eof);
                        });
   }

   void onWritten(const error_code& ec, bool eof)
   {
      std::unique_lock<std::mutex> lock(mutex);
      // Only now may the entry go, as the finished write was still using its string.
      writeQueue.pop_front();
      if (ec)
      {
         // exitCheck locks mutex again, and it is not recursive.
         lock.unlock();
         if (ec == asio::error::operation_aborted)
            return;
         // A failed write does not end the child by itself: the check returns early while an
         // output stream is still open.
         exitCheck(streamsEndedTimeout, ec, false, microsec_clock::universal_time());
         return;
      }
      if (eof)
      {
         lock.unlock();
         closeStdin();
         return;
      }
      beginWrite(lock);
   }

   // Called with mutex held. The start time is passed on unchanged, so the time-out counts from
   // the first check and not from the latest one.
   void armTimer(const time_duration& timeout, const error_code& ec, bool terminating,
                 const ptime& start)
   {
      auto check =
         weakHandler(shared_from_this(), &Impl::exitCheck, timeout, ec, terminating, start);
      auto next = std::make_shared<asio::deadline_timer>(ioContext, kExitCheckInterval);
      // The handler keeps its timer, so it is not destroyed inside its own wait.
      next->async_wait([check, next](const error_code& waited) {
         if (waited != asio::error::operation_aborted)
            check();
      });
      // The chain it replaces stops here.
      if (timer)
      {
         error_code ignored;
         timer->cancel(ignored);
      }
      timer = next;
   }

   enum class Outcome
   {
      // Nothing more to do here: reaped elsewhere, or checked again later.
      Pending,
      // Reaped (or given up) by this check: the exit is to be reported.
      Exited,
      // Still running after the time-out (or without one).
      StillRunning
   };

   Outcome checkLocked(const time_duration& timeout, const error_code& ec, bool terminating,
                       const ptime& start)
   {
      std::unique_lock<std::mutex> lock(mutex);
      // Tested again under the lock, because another thread may have finished the child since
      // exitCheck looked.
      if (exited || abandoned)
         return Outcome::Pending;

      int status = 0;
      pid_t result = posixCall([&] { return ::waitpid(pid, &status, WNOHANG); });
      // With WNOHANG, 0 means still running, the pid means reaped, and -1 means there is nothing
      // to wait for or the wait failed; that last case is reported as exit code -1.
      if (result != 0)
      {
         exited = true;
         closeStreamsLocked();
         exitCode = result == -1 ? -1 : exitStatusFromWaitStatus(status);
         return Outcome::Exited;
      }

      // A time-out of 5 seconds with 1.2 seconds gone arms the timer again; at 5 seconds this
      // falls through. A not-a-date-time value means no waiting at all.
      if (!timeout.is_not_a_date_time() && microsec_clock::universal_time() - start < timeout)
      {
         armTimer(timeout, ec, terminating, start);
         return Outcome::Pending;
      }

      if (terminating)
      {
         // Given up after the time-out: killed and reaped, not left a zombie.
         ::kill(pid, SIGKILL);
         posixCall([&] { return ::waitpid(pid, &status, 0); });
         exited = true;
         closeStreamsLocked();
         exitCode = -1;
         return Outcome::Exited;
      }
      return Outcome::StillRunning;
   }

   void exitCheck(const time_duration& timeout, const error_code& ec, bool terminating,
                  const ptime& start)
   {
      // Once the owner is gone nothing of it is checked or reported.
      if (exited || abandoned)
         return;
      // After terminate() the streams need not have ended, as a process started by the child may
      // still hold them open.
      if (!terminating && !(stdoutClosed && stderrClosed))
         return;

      // Stays Pending if the check throws, so an exception is logged and no exit is reported.
      Outcome outcome = Outcome::Pending;
      try
      {
         outcome = checkLocked(timeout, ec, terminating, start);
      }
      catch (const boost::system::system_error& e)
      {
         log::logError(Error(e.code(), ERROR_LOCATION));
      }
      catch (const std::exception& e)
      {
         log::logErrorMessage(std::string("Unexpected exception: ") + e.what());
      }
      catch (...)
      {
         log::logErrorMessage("Unknown exception");
      }

      if (outcome == Outcome::Exited)
      {
         // Possible only here, after checkLocked has released mutex.
         forgetOwnerDescriptors();
         // The end of the streams that led here is the normal way of an
         // exit and is not reported as an error.
         if (callbacks.onExit)
            asio::post(ioContext, [onExit = callbacks.onExit, code = exitCode] { onExit(code); });
         return;
      }
      // Reached when the streams ended but the child runs on; without an error code nothing is
      // reported.
      if (outcome == Outcome::StillRunning && ec)
         reportStreamError(ec);
   }

   void reportStreamError(const error_code& ec)
   {
      Error error = systemError(ec.value(), ec.message(), ERROR_LOCATION);
      if (!callbacks.onError)
      {
         log::logError(error);
         terminateOwner();
         return;
      }

      // The child is terminated only once the error has been delivered, so
      // the exit that follows can never reach the caller before it.
      std::weak_ptr<Impl> weak = shared_from_this();
      asio::post(ioContext, [weak, error] {
         std::shared_ptr<Impl> self = weak.lock();
         if (!self)
            return;
         std::lock_guard<std::recursive_mutex> ownerLock(self->ownerMutex);
         if (!self->owner)
            return;
         self->callbacks.onError(*self->owner, error);
         self->terminateOwner();
      });
   }

   // Goes through the virtual terminate(), which starts a new exit check with the longer terminate
   // time-out by default.
   void terminateOwner()
   {
      std::lock_guard<std::recursive_mutex> ownerLock(ownerMutex);
      if (!owner)
         return;
      Error terminated = owner->terminate();
      if (terminated)
         log::logError(terminated);
   }
};

AsioAsyncChildProcess::AsioAsyncChildProcess(asio::io_context& ioContext, const std::string& exe,
                                             const std::vector<std::string>& args,
                                             const ProcessOptions& options)
   : AsyncChildProcess(exe, args, options), impl_(std::make_shared<Impl>(this, ioContext))
{}

AsioAsyncChildProcess::AsioAsyncChildProcess(asio::io_context& ioContext,
                                             const std::string& command,
                                             const ProcessOptions& options)
   : AsyncChildProcess(command, options), impl_(std::make_shared<Impl>(this, ioContext))
{}

// Clearing owner first waits for a callback running on another thread and prevents further ones;
// only then are the pending operations cancelled.
AsioAsyncChildProcess::~AsioAsyncChildProcess()
{
   {
      std::lock_guard<std::recursive_mutex> ownerLock(impl_->ownerMutex);
      impl_->owner = nullptr;
   }
   impl_->abandon();
   // The streams own the descriptors and close them when they go.
   if (impl_->attached)
      forgetDescriptors();
}

Error AsioAsyncChildProcess::run(const ProcessCallbacks& callbacks)
{
   impl_->callbacks = callbacks;
   Error error = ChildProcess::run();
   if (error)
      return error;
   // Needed before the first read starts, since the end of a stream leads to waitpid on this pid.
   impl_->pid = getPid();

   error =
      impl_->attach(stdoutFd(), stderrFd(), stdinFd(), static_cast<bool>(options().pseudoterminal));
   if (error)
   {
      // Nothing was read from the child yet: only the process itself ends.
      Error terminated = ChildProcess::terminate(); // NOLINT(bugprone-parent-virtual-call)
      if (terminated)
         log::logError(terminated);
      closeDescriptors();
      return error;
   }

   impl_->startRead(Output::Stdout);
   if (!options().pseudoterminal)
      impl_->startRead(Output::Stderr);
   return Success();
}

// Returns without waiting for the write, so a failure does not reach the caller from here.
void AsioAsyncChildProcess::asyncWriteToStdin(const std::string& input, bool eof)
{
   impl_->queueWrite(input, eof);
}

Error AsioAsyncChildProcess::writeToStdin(const std::string& input, bool eof)
{
   std::lock_guard<std::recursive_mutex> ownerLock(impl_->ownerMutex);
   // The plain write of the base: this class's own asynchronous state is
   // what is handled here.
   if (!eof || !impl_->attached)
      return ChildProcess::writeToStdin(input, eof); // NOLINT(bugprone-parent-virtual-call)

   // The stdin stream owns the descriptor: it closes it.
   Error error = ChildProcess::writeToStdin(input, false); // NOLINT(bugprone-parent-virtual-call)
   // After EIO stdin is still closed and the error returned; any other error leaves stdin open.
   if (error && error.getCode() != EIO)
      return error;
   impl_->closeStdin();
   return error;
}

bool AsioAsyncChildProcess::exited()
{
   return impl_->exited;
}

Error AsioAsyncChildProcess::terminate()
{
   if (exited())
      return Success();

   // A cooked terminal's descriptors are closed before the signal; the
   // streams close them here, so the base finds nothing left to close.
   if (options().pseudoterminal && options().cookedTerminal)
      impl_->closeStreams();

   Error error = AsyncChildProcess::terminate();
   // May reap the child at once. Otherwise the timer takes over, and a child still running after
   // terminateTimeout is killed with SIGKILL.
   if (!error)
      impl_->exitCheck(impl_->terminateTimeout, error_code(), true,
                       microsec_clock::universal_time());
   return error;
}

// Until poll() has set up the base's subprocess lookup, the base answers true here and false for
// listed subprocesses.
bool AsioAsyncChildProcess::hasUnlistedSubprocesses()
{
   return AsyncChildProcess::hasUnlistedSubprocesses();
}

bool AsioAsyncChildProcess::hasListedSubprocesses()
{
   return AsyncChildProcess::hasListedSubprocesses();
}

FilePath AsioAsyncChildProcess::getCwd()
{
   return FilePath();
}

bool AsioAsyncChildProcess::hasRecentOutput()
{
   return false;
}

// Applies to checks begun afterwards; one already repeating carries its own time-out as an
// argument.
void AsioAsyncChildProcess::setExitTimeouts(const time_duration& afterStreamsEnded,
                                            const time_duration& afterTerminate)
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   impl_->streamsEndedTimeout = afterStreamsEnded;
   impl_->terminateTimeout = afterTerminate;
}

} // namespace system
} // namespace core
} // namespace tavrind
