/*
 * Starts a child process on pipes or a pseudoterminal, exchanges data with it and ends it; it can
 * also run a single function in a forked child. An init() comes before run(), which builds
 * arguments and environment ahead of the fork and then lets the child run either the normal or the
 * thread-safe path up to exec. The parent keeps its own pipe ends, or one terminal master that
 * serves as both stdin and stdout. Once the child has been waited for, setReaped() gives up the
 * pid and the descriptors.
 */
#include <core/system/ChildProcess.hpp>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <core/system/FileDescriptors.hpp>
#include <core/system/PosixCall.hpp>
#include <core/system/ProcessArgs.hpp>
#include <core/system/ShellUtils.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

#include "ChildIdentity.hpp"

namespace tavrind {
namespace core {
namespace system {

namespace {

// The exit status of a child whose thread-safe start failed after fork.
constexpr int kThreadSafeFailure = 153;

constexpr std::size_t kReadChunk = 512;

// Resets the variable to -1, so a second call does nothing instead of closing a number that the
// system has since given to another file.
void closeFd(int* pFd)
{
   if (*pFd < 0)
      return;
   const int fd = *pFd;
   safePosixCall([fd] { return ::close(fd); }, ERROR_LOCATION);
   *pFd = -1;
}

// The pipes of pipe mode, each end -1 until created.
struct Pipes
{
   int input[2] = {-1, -1};
   int output[2] = {-1, -1};
   int error[2] = {-1, -1};
   int fdList[2] = {-1, -1};

   // Ends that were never created are still -1 and are skipped, so createPipes() can call this
   // after a partial failure.
   void closeAll()
   {
      for (int* end : {&input[0], &input[1], &output[0], &output[1], &error[0], &error[1],
                       &fdList[0], &fdList[1]})
      {
         if (*end >= 0)
            ::close(*end);
         *end = -1;
      }
   }
};

Error createPipes(bool withFdList, Pipes* pPipes)
{
   int* pipes[] = {pPipes->input, pPipes->output, pPipes->error, pPipes->fdList};
   // The fourth pipe carries the list of open descriptors to a thread-safe child.
   const int count = withFdList ? 4 : 3;
   for (int i = 0; i < count; ++i)
   {
      int* ends = pipes[i];
      if (posixCall([ends] { return ::pipe(ends); }) == -1)
      {
         // Taken before closeAll(), whose close calls may change errno.
         Error error = systemError(errno, ERROR_LOCATION);
         pPipes->closeAll();
         return error;
      }
   }
   return Success();
}

// Terminal settings of the child's side of its pseudoterminal.
void setUpTerminal(bool cooked)
{
   struct termios settings;
   if (posixCall([&] { return ::tcgetattr(STDIN_FILENO, &settings); }) == -1)
   {
      log::logError(systemError(errno, ERROR_LOCATION));
      return;
   }
   if (cooked)
   {
      // Without flow control Ctrl+S and Ctrl+Q reach the program as input. ONLCR turns "\n" into
      // "\r\n" on output, and ISIG lets the interrupt character raise a signal.
      settings.c_iflag &= ~(IXON | IXOFF);
      settings.c_oflag |= (OPOST | ONLCR);
      settings.c_lflag |= (ECHO | ISIG);
   }
   else
   {
      ::cfmakeraw(&settings);
      // cfmakeraw clears ISIG; it is put back because ptyInterrupt() relies on the terminal
      // turning a character into a signal.
      settings.c_lflag |= ISIG;
   }
   safePosixCall([&] { return ::tcsetattr(STDIN_FILENO, TCSANOW, &settings); }, ERROR_LOCATION);
}

void logErrno(const ErrorLocation& location)
{
   log::logError(systemError(errno, location));
}

} // anonymous namespace

// Everything the child needs, built in the parent before fork.
struct ChildProcess::Launch
{
   explicit Launch(const std::vector<std::string>& argv) : args(argv) {}

   ProcessArgs args;
   // Null when the options give no environment; the child then inherits the parent's.
   std::unique_ptr<ProcessArgs> environment;
   // Descriptors from this number on are not closed by the thread-safe child.
   RLimitType fdLimit = 0;
   bool switchUser = false;
   ChildIdentity identity;
   Pipes pipes;
   bool pseudoterminal = false;

   // Valid only when environment is set. When args() gives null, execve gets a list with nothing
   // but its end mark, which is an empty environment.
   char** envp() const
   {
      static char* s_empty[] = {nullptr};
      return environment->args() ? environment->args() : s_empty;
   }
};

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess()
{
   // The front ends reap the child and close these; a child object dropped
   // before that still gives its descriptors back.
   closeDescriptors();
}

void ChildProcess::init(const std::string& exe, const std::vector<std::string>& args,
                        const ProcessOptions& options)
{
   exe_ = exe;
   args_ = args;
   options_ = options;
}

void ChildProcess::init(const std::string& command, const ProcessOptions& options)
{
   // The command goes to the shell as written; only the file names are escaped. "ls" with a
   // stdOutFile becomes "ls > " and the escaped path.
   std::string text = command;
   if (!options.stdOutFile.isEmpty())
      text += " > " + shell_utils::escape(options.stdOutFile);
   if (!options.stdErrFile.isEmpty())
      text += " 2> " + shell_utils::escape(options.stdErrFile);
   init("/bin/sh", {"-c", text}, options);
}

void ChildProcess::init(const ProcessOptions& options)
{
   // The mistake is only reported: the terminal still starts, and its output is not redirected.
   if (!options.stdOutFile.isEmpty() || !options.stdErrFile.isEmpty())
      log::logErrorMessage(
         "stdOutFile/stdErrFile options cannot be used with interactive terminal");
   init(options.shellPath.getAbsolutePath(), options.shellArgs, options);
}

Error ChildProcess::run()
{
   // By convention the first argument is the program itself.
   std::vector<std::string> argv{exe_};
   argv.insert(argv.end(), args_.begin(), args_.end());
   Launch launch(argv);

   RLimitType softLimit = 0;
   Error error = getResourceLimit(FilesLimit, &softLimit, &launch.fdLimit);
   if (error)
      return error;

   if (options_.environment)
   {
      std::vector<std::string> variables;
      for (const Option& variable : *options_.environment)
         variables.push_back(variable.first + "=" + variable.second);
      launch.environment.reset(new ProcessArgs(variables));
   }

   // Looking up a user can allocate memory or take locks, and after a fork a lock held by another
   // thread would never be released. The identity is therefore worked out here and the child
   // merely applies it. A failure returns before a process exists.
   if (options_.threadSafe)
   {
      if (!options_.runAsUser.empty())
      {
         User user;
         error = User::getUserFromUsername(options_.runAsUser, user);
         if (!error)
            error = prepareChildIdentity(user, &launch.identity);
         if (error)
            return error;
         launch.switchUser = true;
      }
      if (options_.pseudoterminal)
         return systemError(
            ENOTSUP, "Usage of threadSafe and pseudoterminal options together is not supported",
            ERROR_LOCATION);
   }

   PidType pid = -1;
   int master = -1;
   launch.pseudoterminal = static_cast<bool>(options_.pseudoterminal);
   if (launch.pseudoterminal)
   {
      struct winsize size = {};
      size.ws_row = static_cast<unsigned short>(options_.pseudoterminal->rows);
      size.ws_col = static_cast<unsigned short>(options_.pseudoterminal->cols);
      // forkpty makes the child a session leader with the terminal on descriptors 0 to 2, so the
      // child path has no setsid or dup2 to do in this mode.
      pid = posixCall([&] { return ::forkpty(&master, nullptr, nullptr, &size); });
      if (pid == -1)
         return systemError(errno, ERROR_LOCATION);
   }
   else
   {
      error = createPipes(options_.threadSafe, &launch.pipes);
      if (error)
         return error;
      pid = posixCall([] { return ::fork(); });
      if (pid == -1)
      {
         error = systemError(errno, ERROR_LOCATION);
         launch.pipes.closeAll();
         return error;
      }
   }

   // Neither function returns: both end in exec or _exit, so what follows runs in the parent
   // alone.
   if (pid == 0)
   {
      if (options_.threadSafe)
         runChildThreadSafe(launch);
      else
         runChildNormal(launch);
   }

   pid_ = pid;
   if (launch.pseudoterminal)
   {
      // One descriptor under three names; closeDescriptors() must close it just once.
      stdinFd_ = stdoutFd_ = ptyMasterFd_ = master;
      stderrFd_ = -1;
      return Success();
   }

   Pipes& pipes = launch.pipes;
   // The child's ends have to go: while the parent holds a write end itself, reading the output
   // never reaches end of file.
   closeFd(&pipes.input[0]);
   closeFd(&pipes.output[1]);
   closeFd(&pipes.error[1]);
   closeFd(&pipes.fdList[0]);
   stdinFd_ = pipes.input[1];
   stdoutFd_ = pipes.output[0];
   stderrFd_ = pipes.error[0];
   ptyMasterFd_ = -1;

   if (options_.threadSafe)
   {
      // The child waits for this list before exec. The parent collects it, since reading /proc
      // allocates memory, and 3 is the first number after the standard streams.
      error = closeChildFileDescriptorsFrom(pid, pipes.fdList[1], 3);
      if (error)
         log::logError(error);
      // Needed after a failed send too: the child then reads end of file and closes the whole
      // range by itself.
      closeFd(&pipes.fdList[1]);
   }
   return Success();
}

// Runs in the child. It logs, allocates and calls onAfterFork, none of which is sound in a child
// forked from a process with several threads; runChildThreadSafe() serves that case.
void ChildProcess::runChildNormal(const Launch& launch)
{
   Error error;
   if (!options_.runAsUser.empty())
   {
      error = restorePriv();
      if (error)
         log::logError(error);
      error = permanentlyDropPriv(options_.runAsUser);
      if (error)
      {
         // Never run the program with the parent's rights instead.
         log::logError(error);
         ::_exit(1);
      }
   }

   // Runs after the user switch, so with the new user's rights, and before the session, signal
   // mask and descriptors are changed.
   if (options_.onAfterFork)
      options_.onAfterFork();

   if (!launch.pseudoterminal)
   {
      // A new session brings its own process group, so the two options need not be combined.
      if (options_.newSession)
      {
         if (::setsid() == -1)
            logErrno(ERROR_LOCATION);
      }
      else if (options_.newProcessGroup)
      {
         if (::setpgid(0, 0) == -1)
            logErrno(ERROR_LOCATION);
      }
   }

   // The signal mask survives exec, so signals blocked in the parent would stay blocked in the
   // program.
   error = clearSignalMask();
   if (error)
      log::logError(error);

   if (launch.pseudoterminal)
   {
      setUpTerminal(options_.cookedTerminal);
   }
   else
   {
      const Pipes& pipes = launch.pipes;
      ::close(pipes.input[1]);
      ::close(pipes.output[0]);
      ::close(pipes.error[0]);
      // With the redirection both streams share the output pipe, and the parent finds the error
      // pipe at end of file once the child's copies are closed.
      const int errorTarget = options_.redirectStdErrToStdOut ? pipes.output[1] : pipes.error[1];
      safePosixCall([&] { return ::dup2(pipes.input[0], STDIN_FILENO); }, ERROR_LOCATION);
      safePosixCall([&] { return ::dup2(pipes.output[1], STDOUT_FILENO); }, ERROR_LOCATION);
      safePosixCall([&] { return ::dup2(errorTarget, STDERR_FILENO); }, ERROR_LOCATION);
   }

   // Has to follow dup2: this closes the original pipe ends, and the program keeps the copies on 0
   // to 2.
   error = closeNonStdFileDescriptors();
   if (error)
      log::logError(error);

   if (!options_.workingDir.isEmpty())
   {
      const std::string directory = options_.workingDir.getAbsolutePath();
      // A failure is logged and the program still starts, in the directory inherited from the
      // parent.
      if (::chdir(directory.c_str()) == -1)
         log::logError(
            systemError(errno, "Error changing directory: '" + directory + "'", ERROR_LOCATION));
   }

   if (launch.environment)
      ::execve(exe_.c_str(), launch.args.args(), launch.envp());
   else
      ::execv(exe_.c_str(), launch.args.args());

   // Reached only when exec has failed.
   error = systemError(errno, ERROR_LOCATION);
   error.addProperty("exe", exe_);
   log::logError(error);
   // _exit: the parent's exit handlers and buffered output are not the
   // child's to run or flush.
   ::_exit(1);
}

// Keeps to calls that are allowed after forking a process with several threads. Logging is not
// among them, so a failure shows only as exit status 153.
void ChildProcess::runChildThreadSafe(const Launch& launch)
{
   if (launch.switchUser && switchToChildIdentity(launch.identity) != 0)
      ::_exit(kThreadSafeFailure);

   if (options_.newSession)
   {
      if (::setsid() == -1)
         ::_exit(kThreadSafeFailure);
   }
   else if (options_.newProcessGroup)
   {
      if (::setpgid(0, 0) == -1)
         ::_exit(kThreadSafeFailure);
   }

   sigset_t none;
   ::sigemptyset(&none);
   // The forked child runs one thread.
   if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) // NOLINT(concurrency-mt-unsafe)
      ::_exit(kThreadSafeFailure);

   const Pipes& pipes = launch.pipes;
   ::close(pipes.input[1]);
   ::close(pipes.output[0]);
   ::close(pipes.error[0]);
   ::close(pipes.fdList[1]);

   const int errorTarget = options_.redirectStdErrToStdOut ? pipes.output[1] : pipes.error[1];
   if (posixCall([&] { return ::dup2(pipes.input[0], STDIN_FILENO); }) == -1 ||
       posixCall([&] { return ::dup2(pipes.output[1], STDOUT_FILENO); }) == -1 ||
       posixCall([&] { return ::dup2(errorTarget, STDERR_FILENO); }) == -1)
      ::_exit(kThreadSafeFailure);

   // Blocks until the parent has sent the list or closed its end. The call spares the pipe it
   // reads from, which is why that is closed separately afterwards.
   closeFileDescriptorsFromParent(pipes.fdList[0], 3, launch.fdLimit);
   ::close(pipes.fdList[0]);

   if (launch.environment)
      ::execve(exe_.c_str(), launch.args.args(), launch.envp());
   else
      ::execv(exe_.c_str(), launch.args.args());
   ::_exit(kThreadSafeFailure);
}

// Makes one write and does not wait to send the rest: a partial write gives EIO although its bytes
// have gone out. With eof, stdin is closed after a partial write too, but not after a failed one.
Error ChildProcess::writeToStdin(const std::string& input, bool eof)
{
   const int fd = stdinFd_;
   ssize_t written = posixCall([&] { return ::write(fd, input.data(), input.size()); });
   if (written == -1)
      return systemError(errno, ERROR_LOCATION);

   if (eof)
      closeFd(&stdinFd_);

   if (static_cast<std::size_t>(written) < input.size())
      return systemError(EIO, ERROR_LOCATION);
   return Success();
}

void ChildProcess::closeStdin()
{
   closeFd(&stdinFd_);
}

Error ChildProcess::ptySetSize(int cols, int rows)
{
   if (!options_.pseudoterminal)
      return systemError(ENOTSUP, ERROR_LOCATION);

   struct winsize size = {};
   size.ws_row = static_cast<unsigned short>(rows);
   size.ws_col = static_cast<unsigned short>(cols);
   // When the size really changes, the system sends SIGWINCH to the terminal's foreground process
   // group.
   if (::ioctl(ptyMasterFd_, TIOCSWINSZ, &size) == -1)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

Error ChildProcess::ptyInterrupt()
{
   if (!options_.pseudoterminal)
      return systemError(ENOTSUP, ERROR_LOCATION);

   const int fd = ptyMasterFd_;
   const char interrupt = interruptChar_;
   // The terminal, not this process, turns the character into a signal, so it reaches the
   // foreground group, which may be a command the shell has started.
   if (posixCall([&] { return ::write(fd, &interrupt, 1); }) == -1)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

Error ChildProcess::terminate()
{
   if (pid_ == -1)
      return systemError(ESRCH, ERROR_LOCATION);

   if (options_.pseudoterminal)
   {
      // Closing the master hangs up the terminal, so the session gets SIGHUP before the SIGTERM
      // below.
      if (options_.cookedTerminal)
         closeDescriptors();
      const pid_t group = ::getpgid(pid_);
      if (group == -1 || ::killpg(group, SIGTERM) == -1)
      {
         if (errno == EPERM)
            return Success();
         return systemError(errno, ERROR_LOCATION);
      }
      return Success();
   }

   // setsid and setpgid(0, 0) make the child's pid its group id, so a negative pid reaches the
   // whole group: for pid 500, kill(-500) also signals the processes it started in that group.
   const bool toGroup = options_.newSession || options_.newProcessGroup;
   if (::kill(toGroup ? -pid_ : pid_, SIGTERM) == -1)
   {
      // ESRCH means that the target is already gone, which is what was asked for.
      if (errno == ESRCH || (errno == EPERM && toGroup))
         return Success();
      return systemError(errno, ERROR_LOCATION);
   }
   return Success();
}

PidType ChildProcess::getPid()
{
   return pid_;
}

// This class does not track subprocesses and gives a fixed answer that assumes some; the queries
// for listed subprocesses, directory and recent output are fixed as well.
bool ChildProcess::hasUnlistedSubprocesses()
{
   return true;
}

bool ChildProcess::hasListedSubprocesses()
{
   return false;
}

FilePath ChildProcess::getCwd()
{
   return FilePath();
}

bool ChildProcess::hasRecentOutput()
{
   return true;
}

Error ChildProcess::readStdOut(std::string* pOutput)
{
   return readPipe(stdoutFd_, pOutput);
}

Error ChildProcess::readStdErr(std::string* pOutput)
{
   return readPipe(stderrFd_, pOutput);
}

void ChildProcess::closeDescriptors()
{
   if (ptyMasterFd_ == -1)
   {
      closeFd(&stdinFd_);
      closeFd(&stdoutFd_);
      closeFd(&stderrFd_);
   }
   else
   {
      // The three names hold the same number, so the others are only reset; closing them too could
      // hit a descriptor opened in between.
      closeFd(&ptyMasterFd_);
      stdinFd_ = -1;
      stdoutFd_ = -1;
   }
}

// Drops the numbers without closing them, so whoever took them over has to do that.
void ChildProcess::forgetDescriptors()
{
   stdinFd_ = -1;
   stdoutFd_ = -1;
   stderrFd_ = -1;
   ptyMasterFd_ = -1;
}

void ChildProcess::setReaped()
{
   // The system may give the pid to another process after the wait; with -1, terminate() answers
   // ESRCH instead of signalling a stranger.
   pid_ = -1;
   closeDescriptors();
}

// Appends to pOutput until end of file or, on a non-blocking descriptor, until nothing is waiting.
// A blocking descriptor therefore holds the caller until the other side closes. pEof may be null.
Error readPipe(int fd, std::string* pOutput, bool* pEof)
{
   if (pEof)
      *pEof = false;

   char buffer[kReadChunk];
   for (;;)
   {
      ssize_t got = posixCall([&] { return ::read(fd, buffer, sizeof(buffer)); });
      if (got > 0)
      {
         pOutput->append(buffer, static_cast<std::size_t>(got));
         continue;
      }
      // On Linux a terminal master reports EIO, not a zero read, once the child's side is closed.
      if (got == 0 || (errno == EIO && ::isatty(fd)))
      {
         if (pEof)
            *pEof = true;
         return Success();
      }
      // Nothing to read at present: success, with *pEof left false.
      if (errno == EAGAIN)
         return Success();
      return systemError(errno, ERROR_LOCATION);
   }
}

// Moves *pOffset along so that a later call can go on from there. If a pipe takes 6 of 10 bytes
// and then gives EAGAIN, the result is success with the offset at 6, so the caller must compare it
// with the size.
Error writePipe(int fd, const std::string& input, std::size_t* pOffset)
{
   while (*pOffset < input.size())
   {
      const ssize_t written =
         posixCall([&] { return ::write(fd, input.data() + *pOffset, input.size() - *pOffset); });
      if (written == -1)
      {
         if (errno == EAGAIN)
            return Success();
         return systemError(errno, ERROR_LOCATION);
      }
      *pOffset += static_cast<std::size_t>(written);
   }
   return Success();
}

Error setNonBlocking(int fd)
{
   // Read first so that the other status flags are kept.
   const int flags = ::fcntl(fd, F_GETFL);
   if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

int exitStatusFromWaitStatus(int waitStatus)
{
   // exit(3) arrives as 768 and gives 3; a child ended by SIGTERM has no exit status, and the raw
   // value 15 is returned.
   return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : waitStatus;
}

namespace {

Error forkAndRunImpl(const std::function<int()>& function, const User* pUser)
{
   ChildIdentity identity;
   if (pUser)
   {
      // Done before the fork, so an error can be returned and the child only has to switch.
      Error error = prepareChildIdentity(*pUser, &identity);
      if (error)
         return error;
   }

   const pid_t pid = ::fork();
   if (pid == -1)
      return systemError(errno, ERROR_LOCATION);

   if (pid == 0)
   {
      // The function must not run under the parent's identity, so a failed switch ends the child
      // with 255.
      if (pUser && switchToChildIdentity(identity) != 0)
         ::_exit(255);
      ::_exit(function());
   }

   int status = 0;
   if (posixCall([&] { return ::waitpid(pid, &status, 0); }) == -1)
   {
      // The child was already reaped elsewhere, by a SIGCHLD handler for instance. Its status is
      // lost, and that counts as success.
      if (errno == ECHILD)
         return Success();
      return systemError(errno, ERROR_LOCATION);
   }
   if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      return Success();
   // The status is read as an errno value: a function that returns 2 gives the caller ENOENT.
   return systemError(exitStatusFromWaitStatus(status), ERROR_LOCATION);
}

} // anonymous namespace

Error forkAndRun(const std::function<int()>& function, const std::string& runAs)
{
   // An empty name keeps the current user.
   if (runAs.empty())
      return forkAndRunImpl(function, nullptr);

   User user;
   Error error = User::getUserFromUsername(runAs, user);
   if (error)
      return error;
   return forkAndRunImpl(function, &user);
}

Error forkAndRunPrivileged(const std::function<int()>& function)
{
   User root;
   // Looked up by id 0, so it does not depend on the account's name.
   Error error = User::getUserFromUserId(0, root);
   if (error)
      return error;
   return forkAndRunImpl(function, &root);
}

} // namespace system
} // namespace core
} // namespace tavrind
