/*
 * Drives a child process from repeated poll() calls. The first call prepares the descriptors and
 * reports the start; each call then asks onContinue, sends waiting input, reads both outputs,
 * looks for an exit and updates what is known of subprocesses and the working directory.
 * AsyncState carries the progress from one call to the next. Output is read before the exit check,
 * which reads once more after a reap so that the last output arrives before onExit.
 */
#include <core/system/AsyncChildProcess.hpp>

#include <sys/wait.h>

#include <cerrno>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/system/ChildProcessSubprocPoll.hpp>
#include <core/system/PosixCall.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

namespace tavrind {
namespace core {
namespace system {

namespace {

// How long output counts as recent, and how often the subprocesses and the
// working directory of a polled child are looked up.
const boost::posix_time::time_duration kResetRecentDelay = boost::posix_time::seconds(1);
const boost::posix_time::time_duration kCheckSubprocDelay = boost::posix_time::milliseconds(200);
const boost::posix_time::time_duration kCheckCwdDelay = boost::posix_time::seconds(2);

void warnAboutOutputFiles(const ProcessOptions& options)
{
   if (!options.stdOutFile.isEmpty() || !options.stdErrFile.isEmpty())
      log::logWarningMessage("stdOutFile/stdErrFile options cannot be used with runProgram");
}

} // anonymous namespace

struct AsyncChildProcess::AsyncState
{
   bool started = false;
   bool finishedStdout = false;
   bool finishedStderr = false;
   bool exited = false;
   std::unique_ptr<ChildProcessSubprocPoll> subprocPoll;
   // Input the pipe has not taken yet, from inputOffset on; standard input
   // is closed once it is all written when closeAfterInput is set.
   std::string input;
   // With 10 bytes waiting and 4 taken by the pipe this is 4, and the next write goes on from the
   // fifth byte.
   std::size_t inputOffset = 0;
   bool closeAfterInput = false;
};

AsyncChildProcess::AsyncChildProcess(const std::string& exe, const std::vector<std::string>& args,
                                     const ProcessOptions& options)
   : state_(new AsyncState)
{
   init(exe, args, options);
   warnAboutOutputFiles(options);
}

AsyncChildProcess::AsyncChildProcess(const std::string& command, const ProcessOptions& options)
   : state_(new AsyncState)
{
   init(command, options);
}

AsyncChildProcess::AsyncChildProcess(const ProcessOptions& options) : state_(new AsyncState)
{
   init(options);
}

AsyncChildProcess::~AsyncChildProcess() = default;

Error AsyncChildProcess::run(const ProcessCallbacks& callbacks)
{
   Error error = ChildProcess::run();
   if (error)
      return error;
   callbacks_ = callbacks;
   return Success();
}

void AsyncChildProcess::start()
{
   // Failures here only leave a descriptor blocking; they are not expected
   // on the pipes just made.
   static_cast<void>(setNonBlocking(stdoutFd()));
   // A terminal carries both outputs on the stdout descriptor, so there is no separate stderr to
   // wait for.
   if (options().pseudoterminal)
      state_->finishedStderr = true;
   else
      static_cast<void>(setNonBlocking(stderrFd()));

   // A lookup that the options do not ask for is passed as an empty function.
   state_->subprocPoll.reset(new ChildProcessSubprocPoll(
      getPid(), kResetRecentDelay, kCheckSubprocDelay, kCheckCwdDelay,
      options().reportHasSubprocs ? ChildProcessSubprocPoll::SubprocCheck(getSubprocesses)
                                  : ChildProcessSubprocPoll::SubprocCheck(),
      options().listedSubprocesses,
      options().trackCwd ? ChildProcessSubprocPoll::CwdCheck(currentWorkingDir)
                         : ChildProcessSubprocPoll::CwdCheck()));

   // Called last, so the callback finds the descriptors and the subprocess lookup ready for use.
   if (callbacks_.onStarted)
      callbacks_.onStarted(*this);
   state_->started = true;
}

void AsyncChildProcess::poll()
{
   // The pid is -1 once the child was reaped: a wait now could only pick up
   // another child of the process.
   if (state_->exited || getPid() == -1)
      return;

   if (!state_->started)
      start();

   // A false answer ends the child but not this poll: reading and the exit check go on, so the
   // exit is still collected and reported.
   if (callbacks_.onContinue && !callbacks_.onContinue(*this))
   {
      Error error = terminate();
      if (error)
         log::logError(error);
   }

   if (!state_->input.empty())
   {
      Error error = writeInput();
      if (error)
      {
         // The child cannot get the rest of its input: treated as a failed
         // write at start.
         log::logError(error);
         error = terminate();
         if (error)
            log::logError(error);
      }
   }

   // Becomes true only when a callback received data; the subprocess lookup uses it to tell
   // whether output is recent.
   bool hadOutput = false;
   if (!state_->finishedStdout)
      hadOutput |= readStream(stdoutFd(), &state_->finishedStdout, callbacks_.onStdout);
   if (!state_->finishedStderr)
      hadOutput |= readStream(stderrFd(), &state_->finishedStderr, callbacks_.onStderr);

   checkExit(&hadOutput);

   if (state_->subprocPoll->poll(hadOutput))
   {
      if (callbacks_.onHasSubprocs)
         callbacks_.onHasSubprocs(hasUnlistedSubprocesses(), hasListedSubprocesses());
      if (callbacks_.reportCwd)
         callbacks_.reportCwd(getCwd());
   }
}

Error AsyncChildProcess::writeToStdin(const std::string& input, bool eof)
{
   if (stdinFd() == -1)
      return systemError(EBADF, ERROR_LOCATION);
   // Appended behind input still waiting, which keeps the order of writes. Once eof was asked for
   // it stays set, and stdin closes after everything is written.
   state_->input.append(input);
   state_->closeAfterInput = state_->closeAfterInput || eof;
   return writeInput();
}

Error AsyncChildProcess::writeInput()
{
   AsyncState& state = *state_;
   Error error = setNonBlocking(stdinFd());
   if (!error)
      error = writePipe(stdinFd(), state.input, &state.inputOffset);
   // A partial write changes nothing here and is continued by the next poll. When all is taken, or
   // on an error, the buffer is emptied. Empty input with eof set counts as all taken (0 of 0) and
   // closes stdin at once.
   if (error || state.inputOffset == state.input.size())
   {
      state.input.clear();
      state.inputOffset = 0;
      if (error || state.closeAfterInput)
         closeStdin();
   }
   return error;
}

// Without a callback the output is read and dropped, and does not count as output.
bool AsyncChildProcess::readStream(
   int fd, bool* pFinished,
   const std::function<void(ProcessOperations&, const std::string&)>& deliver)
{
   std::string output;
   bool eof = false;
   Error error = readPipe(fd, &output, &eof);
   if (error)
   {
      // The stream stays unfinished, so it is read again at the next poll.
      reportError(error);
      return false;
   }

   bool delivered = false;
   if (!output.empty() && deliver)
   {
      deliver(*this, output);
      delivered = true;
   }
   // Handled after the delivery, as the last data and the end of the stream can come from the same
   // read.
   if (eof)
      *pFinished = true;
   return delivered;
}

void AsyncChildProcess::checkExit(bool* pHadOutput)
{
   int status = 0;
   const pid_t result = posixCall([&] { return ::waitpid(getPid(), &status, WNOHANG); });
   if (result == 0)
      return;
   // Saved at once, because the reads and callbacks below may change errno.
   const int waitErrno = errno;

   // What the child wrote just before it exited is still in the pipes.
   if (!state_->finishedStdout)
      *pHadOutput |= readStream(stdoutFd(), &state_->finishedStdout, callbacks_.onStdout);
   if (!state_->finishedStderr)
      *pHadOutput |= readStream(stderrFd(), &state_->finishedStderr, callbacks_.onStderr);

   // Done before onExit, so during that callback the child already counts as reaped while exited()
   // still returns false.
   setReaped();
   if (callbacks_.onExit)
      callbacks_.onExit(result == -1 ? -1 : exitStatusFromWaitStatus(status));
   state_->exited = true;
   state_->subprocPoll->stop();

   // ECHILD means the child was already reaped elsewhere; onExit then got -1 and nothing is
   // logged.
   if (result == -1 && waitErrno != ECHILD && waitErrno != ENOENT)
      log::logError(systemError(waitErrno, ERROR_LOCATION));
}

Error AsyncChildProcess::terminate()
{
   // A cooked terminal's descriptors are closed on termination, so later polls must not read them.
   if (options().pseudoterminal && options().cookedTerminal)
   {
      state_->finishedStdout = true;
      state_->finishedStderr = true;
   }
   return ChildProcess::terminate();
}

bool AsyncChildProcess::exited()
{
   return state_->exited;
}

// Before the first poll nothing is known, and the answers lean towards a busy child: unlisted
// subprocesses and recent output are assumed.
bool AsyncChildProcess::hasUnlistedSubprocesses()
{
   return state_->subprocPoll ? state_->subprocPoll->hasUnlistedSubprocesses() : true;
}

bool AsyncChildProcess::hasListedSubprocesses()
{
   return state_->subprocPoll ? state_->subprocPoll->hasListedSubprocesses() : false;
}

FilePath AsyncChildProcess::getCwd()
{
   return state_->subprocPoll ? state_->subprocPoll->getCwd() : FilePath();
}

bool AsyncChildProcess::hasRecentOutput()
{
   return state_->subprocPoll ? state_->subprocPoll->hasRecentOutput() : true;
}

// With an onError callback the caller decides what happens to the child; without one the error is
// logged and the child terminated.
void AsyncChildProcess::reportError(const Error& error)
{
   if (callbacks_.onError)
   {
      callbacks_.onError(*this, error);
      return;
   }
   log::logError(error);
   Error terminated = terminate();
   if (terminated)
      log::logError(terminated);
}

} // namespace system
} // namespace core
} // namespace tavrind
