#include <core/system/SyncChildProcess.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include <cerrno>

#include <core/system/PosixCall.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

namespace tavrind {
namespace core {
namespace system {

namespace {

Error setNonBlocking(int fd)
{
   int flags = ::fcntl(fd, F_GETFL);
   if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

} // anonymous namespace

SyncChildProcess::SyncChildProcess(const std::string& exe, const std::vector<std::string>& args,
                                   const ProcessOptions& options)
{
   init(exe, args, options);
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
   if (options().pseudoterminal)
      return systemError(ENOTSUP, ERROR_LOCATION);

   Error error = ChildProcess::run();
   if (error)
      return error;

   // Standard input is closed also when there is nothing to write, so a
   // child reading its input to the end finishes.
   Error pending = writeToStdin(input, true);
   if (pending)
   {
      Error terminated = terminate();
      if (terminated)
         log::logError(terminated);
   }

   ProcessResult discarded;
   ProcessResult* pTarget = pResult ? pResult : &discarded;
   if (!pending)
      pending = readOutput(pTarget);

   error = waitForExit(&pTarget->exitStatus);
   if (error)
   {
      if (!pending)
         return error;
      log::logError(error);
   }
   return pending;
}

Error SyncChildProcess::readOutput(ProcessResult* pResult)
{
   Error error = setNonBlocking(stdoutFd());
   if (!error)
      error = setNonBlocking(stderrFd());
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

   while (!streams[0].ended || !streams[1].ended)
   {
      struct pollfd waits[2];
      nfds_t count = 0;
      for (const Stream& stream : streams)
         if (!stream.ended)
            waits[count++] = {stream.fd, POLLIN, 0};
      if (posixCall([&] { return ::poll(waits, count, -1); }) == -1)
         return systemError(errno, ERROR_LOCATION);

      for (Stream& stream : streams)
      {
         if (stream.ended)
            continue;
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
   const int waitErrno = errno;
   setReaped();

   if (result == -1)
   {
      *pExitStatus = -1;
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
   return runCommand(command, std::string(), options, pResult);
}

} // namespace system
} // namespace core
} // namespace tavrind
