/*
 * Runs a child process to its end while the caller waits, feeding it input and gathering both
 * output streams. A run starts the child, exchanges data over non-blocking pipes in one poll loop,
 * then waits for the exit status. The wait follows a failed exchange too, so that the child is
 * still reaped. The free functions wrap this for a program with arguments or for a shell command,
 * using a new object for each call.
 */
#include <core/system/SyncChildProcess.hpp>

#include <poll.h>
#include <sys/wait.h>

#include <cerrno>

#include <core/system/PosixCall.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

namespace tavrind {
namespace core {
namespace system {

SyncChildProcess::SyncChildProcess(const std::string& exe, const std::vector<std::string>& args,
                                   const ProcessOptions& options)
{
   init(exe, args, options);
   // This only logs; the object stays usable and the run goes ahead.
   if (!options.stdOutFile.isEmpty() || !options.stdErrFile.isEmpty())
      log::logErrorMessage("stdOutFile/stdErrFile options cannot be used with runProgram");
}

SyncChildProcess::SyncChildProcess(const std::string& command, const ProcessOptions& options)
{
   init(command, options);
}

SyncChildProcess::~SyncChildProcess() = default;

Error SyncChildProcess::run(const std::string& input, ProcessResult* pResult)
{
   // Checked before the child is started, so nothing has to be undone.
   if (options().pseudoterminal)
      return systemError(ENOTSUP, ERROR_LOCATION);

   Error error = ChildProcess::run();
   if (error)
      return error;

   ProcessResult discarded;
   // The steps below write through this pointer unconditionally, so a caller that passes null gets
   // a local result to absorb the output.
   ProcessResult* pTarget = pResult ? pResult : &discarded;
   Error pending = exchange(input, pTarget);

   error = waitForExit(&pTarget->exitStatus);
   if (error)
   {
      if (!pending)
         return error;
      // The exchange error came first and is the one returned, so the wait error would be lost if
      // it were not logged.
      log::logError(error);
   }
   return pending;
}

Error SyncChildProcess::exchange(const std::string& input, ProcessResult* pResult)
{
   // Standard input is closed also when there is nothing to write, so a
   // child reading its input to the end finishes.
   if (input.empty())
      closeStdin();

   Error error = setNonBlocking(stdoutFd());
   if (!error)
      error = setNonBlocking(stderrFd());
   if (!error && stdinFd() != -1)
      error = setNonBlocking(stdinFd());
   if (error)
      return error;

   struct Stream
   {
      int fd;
      std::string* pText;
      bool ended;
   };
   Stream streams[] = {{stdoutFd(), &pResult->stdOut, false},
                       {stderrFd(), &pResult->stdErr, false}};
   std::size_t written = 0;

   // The input goes in as the child takes it while its output is read, so a
   // child that answers before it has read all of its input (cat with more
   // than a pipe holds) cannot stall both sides.
   while (stdinFd() != -1 || !streams[0].ended || !streams[1].ended)
   {
      struct pollfd waits[3];
      nfds_t count = 0;
      // Standard input goes in first, so while it is open its entry is waits[0], which the check
      // after the poll relies on.
      if (stdinFd() != -1)
         waits[count++] = {stdinFd(), POLLOUT, 0};
      for (const Stream& stream : streams)
         if (!stream.ended)
            waits[count++] = {stream.fd, POLLIN, 0};
      if (posixCall([&] { return ::poll(waits, count, -1); }) == -1)
         return systemError(errno, ERROR_LOCATION);

      // Any event counts, not just POLLOUT: if the child closed its end, poll reports an error
      // condition, and the write must run to discover it instead of the loop spinning.
      if (stdinFd() != -1 && waits[0].revents != 0)
      {
         error = writePipe(stdinFd(), input, &written);
         if (error)
         {
            // The run waits for the exit next, and a child that kept going would hold it up.
            Error terminated = terminate();
            if (terminated)
               log::logError(terminated);
            return error;
         }
         if (written == input.size())
            closeStdin();
      }

      for (Stream& stream : streams)
      {
         if (stream.ended)
            continue;
         // Both open streams are tried without looking at revents; the descriptors are
         // non-blocking, so one with no data does not stall the loop.
         error = readPipe(stream.fd, stream.pText, &stream.ended);
         if (error)
            return error;
      }
   }
   return Success();
}

Error SyncChildProcess::waitForExit(int* pExitStatus)
{
   const PidType pid = getPid();
   if (pid == -1)
   {
      // Waiting for -1 would reap whichever other child ended.
      *pExitStatus = -1;
      return Success();
   }

   int status = 0;
   const pid_t result = posixCall([&] { return ::waitpid(pid, &status, 0); });
   // Saved at once, because setReaped may change errno before it is examined.
   const int waitErrno = errno;
   setReaped();

   if (result == -1)
   {
      *pExitStatus = -1;
      // The child was already reaped elsewhere or its status was discarded, so the run succeeds
      // with the unknown status -1.
      if (waitErrno == ECHILD)
         return Success();
      return systemError(waitErrno, ERROR_LOCATION);
   }
   *pExitStatus = exitStatusFromWaitStatus(status);
   return Success();
}

Error runProgram(const std::string& executable, const std::vector<std::string>& args,
                 const std::string& input, const ProcessOptions& options, ProcessResult* pResult)
{
   SyncChildProcess child(executable, args, options);
   return child.run(input, pResult);
}

Error runCommand(const std::string& command, const std::string& input,
                 const ProcessOptions& options, ProcessResult* pResult)
{
   SyncChildProcess child(command, options);
   return child.run(input, pResult);
}

Error runCommand(const std::string& command, const ProcessOptions& options, ProcessResult* pResult)
{
   // With empty input the child's standard input is closed right after the start.
   return runCommand(command, std::string(), options, pResult);
}

} // namespace system
} // namespace core
} // namespace tavrind
