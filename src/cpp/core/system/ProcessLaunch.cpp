/*
 * Starts programs by replacing the current process or by forking a child, turns the process into a
 * daemon, and looks up pids by program name. The replacing path changes limits, user, signal mask
 * and descriptors of the live process step by step and then calls execve. The forking path instead
 * prepares account, identity, limits, environment and arguments in the parent, since the child of
 * a threaded process may only make async-signal-safe calls before execve. Both paths share the
 * helpers that build the environment and the argument list.
 */
#include <core/system/ProcessLaunch.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <core/FileSerializer.hpp>
#include <core/system/Environment.hpp>
#include <core/system/FileDescriptors.hpp>
#include <core/system/Process.hpp>
#include <core/system/ProcessArgs.hpp>
#include <core/system/ShellUtils.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/User.hpp>

#include "ChildIdentity.hpp"

namespace tavrind {
namespace core {
namespace system {

namespace {

// A real root whose effective user was lowered for a while.
bool rootTemporarilyDropped()
{
   return ::getuid() == 0 && ::geteuid() != 0;
}

// The program's environment: a few variables of this process, the account's
// own, then the configuration's, which replace standard ones.
std::vector<std::string> programEnvironment(const User& account, const ProcessConfig& config)
{
   Options environment;
   for (const char* name : {"PATH", "MANPATH", "LANG"})
   {
      const std::string value = getenv(name);
      if (!value.empty())
         setenv(&environment, name, value);
   }
   setenv(&environment, "USER", account.getUsername());
   setenv(&environment, "LOGNAME", account.getUsername());
   setenv(&environment, "HOME", account.getHomePath().getAbsolutePath());
   const std::string shell = getenv("SHELL");
   if (!shell.empty())
      setenv(&environment, "SHELL", shell);

   for (const Option& variable : config.environment)
      setenv(&environment, variable.first, variable.second);

   std::vector<std::string> texts;
   for (const Option& variable : environment)
      texts.push_back(variable.first + "=" + variable.second);
   return texts;
}

std::vector<std::string> programArguments(const std::string& path, const ProcessConfig& config)
{
   // The path itself becomes the first argument, as programs expect. An option with an empty value
   // adds only its name, so {"--a", "1"} and {"--b", ""} give: path, --a, 1, --b.
   std::vector<std::string> args{path};
   for (const Option& arg : config.args)
   {
      args.push_back(arg.first);
      if (!arg.second.empty())
         args.push_back(arg.second);
   }
   return args;
}

char** execArray(const ProcessArgs& args)
{
   // ProcessArgs holds a null pointer for an empty list. This gives execve an array with just the
   // terminator instead.
   static char* s_empty[] = {nullptr};
   return args.args() ? args.args() : s_empty;
}

Error execError(const std::string& path, const ErrorLocation& location)
{
   // Reads errno, so it has to be called directly after the failed execve, before another call can
   // change it.
   Error error = systemError(errno, location);
   error.addProperty("child-path", path);
   return error;
}

// The process limits as plain system-call arguments, so that a forked child
// applies them without allocating or logging.
struct ChildLimits
{
   struct Resource
   {
      int resource;
      rlim_t value;
   };

   // The six slots match the six entries of the table in the constructor; a further limit needs
   // room in both.
   Resource resources[6];
   int resourceCount = 0;
   int priority = 0;
   bool setAffinity = false;
   cpu_set_t affinity;

   explicit ChildLimits(const ProcessLimits& limits)
   {
      const Resource all[] = {
         {RLIMIT_AS, limits.memoryLimitBytes},      {RLIMIT_STACK, limits.stackLimitBytes},
         {RLIMIT_NPROC, limits.userProcessesLimit}, {RLIMIT_CPU, limits.cpuLimitSeconds},
         {RLIMIT_NICE, limits.niceLimit},           {RLIMIT_NOFILE, limits.filesLimit}};
      // A value of 0 means that no limit was asked for: the entry is left out and the child keeps
      // the inherited limit.
      for (const Resource& resource : all)
         if (resource.value != 0)
            resources[resourceCount++] = resource;
      priority = limits.priority;
      CPU_ZERO(&affinity);
      // The vector holds one flag per CPU, so {false, true} selects CPU 1 alone. The index stops
      // at CPU_SETSIZE, the capacity of the mask. If no flag is set, setAffinity stays false and
      // the inherited affinity is kept.
      for (std::size_t i = 0; i < limits.cpuAffinity.size() && i < CPU_SETSIZE; ++i)
      {
         if (limits.cpuAffinity[i])
         {
            CPU_SET(i, &affinity);
            setAffinity = true;
         }
      }
   }

   // Failures cannot be reported from here and, as in the process itself,
   // do not stop the start.
   void apply() const
   {
      for (int i = 0; i < resourceCount; ++i)
      {
         // Soft and hard limit get the same value, so an unprivileged program cannot raise it
         // again.
         struct rlimit limit = {resources[i].value, resources[i].value};
         ::setrlimit(resources[i].resource, &limit);
      }
      if (priority != 0)
         ::setpriority(PRIO_PROCESS, 0, priority);
      if (setAffinity)
         ::sched_setaffinity(0, sizeof(affinity), &affinity);
   }
};

void attachStdStreamsInChild(int behavior)
{
   if (behavior != StdStreamClose && behavior != StdStreamToDevNull)
      return;
   ::close(STDIN_FILENO);
   ::close(STDOUT_FILENO);
   ::close(STDERR_FILENO);
   if (behavior == StdStreamToDevNull)
   {
      // open returns the lowest free descriptor, which is 0 once the three streams are closed; the
      // two dup calls then fill 1 and 2. The closes must therefore come first.
      int fd = ::open("/dev/null", O_RDWR);
      ::dup(fd);
      ::dup(fd);
   }
}

Error writePidFile(const FilePath& file, PidType pid)
{
   return writeStringToFile(file, safe_convert::numberToString(pid), string_utils::LineEndingPosix,
                            true, 0);
}

} // anonymous namespace

// Returns only on failure, because a successful execve replaces the process. Steps taken before a
// failure are not undone: the limits, the user and the closed descriptors stay changed.
Error runProcess(const std::string& path, const std::string& runAsUser, ProcessConfig& config,
                 const ProcessConfigFilter& configFilter)
{
   Error error;
   if (!runAsUser.empty())
   {
      error = restorePriv();
      if (error)
         return error;
      // Set between regaining privileges and giving them up for good, since an unprivileged
      // process cannot raise its hard limits.
      setProcessLimits(config.limits);
      error = permanentlyDropPriv(runAsUser);
      if (error)
         return error;
   }
   else
   {
      setProcessLimits(config.limits);
      if (rootTemporarilyDropped())
      {
         // An exec keeps the real user id, so without this switch the program would start with
         // root as its real user. The effective user has to be looked up before restorePriv
         // changes it.
         User effective;
         error = User::getUserFromUserId(::geteuid(), effective);
         if (!error)
            error = restorePriv();
         if (!error)
            error = permanentlyDropPriv(effective.getUsername());
         if (error)
            return error;
      }
   }

   // The signal mask survives execve, so signals blocked here would stay blocked in the new
   // program.
   error = clearSignalMask();
   if (error)
      return error;

   // Looked up after the switch, so that the environment and the filter get the account the
   // program will run as.
   User account;
   error = User::getCurrentUser(account);
   if (error)
      return error;

   error = closeNonStdFileDescriptors();
   if (error)
      return error;

   if (config.stdStreamBehavior == StdStreamClose || config.stdStreamBehavior == StdStreamToDevNull)
   {
      closeStdFileDescriptors();
      if (config.stdStreamBehavior == StdStreamToDevNull)
         attachStdFileDescriptorsToDevNull();
   }

   // Limits and streams have already been applied, so only changes to the environment and the
   // arguments still count. In launchChildProcess the filter runs earlier, and there its changes
   // to limits and streams count too.
   if (configFilter)
      configFilter(account, &config);

   ProcessArgs environment(programEnvironment(account, config));
   ProcessArgs args(programArguments(path, config));
   ::execve(path.c_str(), args.args(), execArray(environment));
   return execError(path, ERROR_LOCATION);
}

// Success means that the fork worked, not that the program started: a child that fails on the way
// ends with status 1. The configuration is taken by value, so the filter changes a copy.
Error launchChildProcess(const std::string& path, const std::string& runAsUser,
                         ProcessConfig config, const ProcessConfigFilter& configFilter,
                         PidType* pProcessId)
{
   // Everything the child needs is built here, before fork.
   User account;
   Error error = runAsUser.empty() ? User::getUserFromUserId(::geteuid(), account)
                                   : User::getUserFromUsername(runAsUser, account);
   if (error)
      return error;

   const bool switchUser = !runAsUser.empty() || rootTemporarilyDropped();
   ChildIdentity identity;
   if (switchUser)
   {
      error = prepareChildIdentity(account, &identity);
      if (error)
         return error;
   }

   if (configFilter)
      configFilter(account, &config);
   const ChildLimits limits(config.limits);
   ProcessArgs environment(programEnvironment(account, config));
   ProcessArgs args(programArguments(path, config));

   // The pipe connects both sides while the child's inherited descriptors are closed: the child
   // works with the read end, the parent with the write end and the child's pid. Each side first
   // closes the end it does not use.
   int fdList[2];
   if (::pipe(fdList) == -1)
      return systemError(errno, ERROR_LOCATION);

   const pid_t pid = ::fork();
   if (pid < 0)
   {
      error = systemError(errno, ERROR_LOCATION);
      error.addProperty("commmand", path);
      ::close(fdList[0]);
      ::close(fdList[1]);
      return error;
   }

   if (pid == 0)
   {
      ::close(fdList[1]);
      // The child gets a process group of its own, so signals sent to the parent's group, such as
      // Ctrl-C in a terminal, do not reach it.
      if (::setpgid(0, 0) == -1)
         ::_exit(1);
      // Applied before the identity switch, while the child may still have the privileges that
      // raising a limit needs.
      limits.apply();
      if (switchUser && switchToChildIdentity(identity) != 0)
         ::_exit(1);
      sigset_t none;
      ::sigemptyset(&none);
      // The forked child runs one thread.
      if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) // NOLINT(concurrency-mt-unsafe)
         ::_exit(1);
      closeFileDescriptorsFromParent(fdList[0], 3, RLIM_INFINITY);
      ::close(fdList[0]);
      attachStdStreamsInChild(config.stdStreamBehavior);
      ::execve(path.c_str(), args.args(), execArray(environment));
      ::_exit(1);
   }

   ::close(fdList[0]);
   // The child is already running at this point, so a failure is only logged and the caller still
   // gets the pid.
   error = closeChildFileDescriptorsFrom(pid, fdList[1], 3);
   if (error)
      log::logError(error);
   ::close(fdList[1]);

   if (pProcessId)
      *pProcessId = pid;
   return Success();
}

Error daemonize(const std::string& pidFile)
{
   if (!pidFile.empty())
   {
      // Writing this process's own pid first lets an unwritable file be reported to the caller
      // while there is still no second process. The parent later replaces it with the daemon's
      // pid.
      Error error = writePidFile(FilePath(pidFile), ::getpid());
      if (error)
         return error;
   }

   // Output still buffered is written once, before the daemon gets a copy
   // of the buffers: the parent leaves without flushing them.
   std::fflush(nullptr);
   // A forked child is never a process group leader, which is what lets setsid below succeed and
   // detach it from the terminal.
   const pid_t pid = ::fork();
   if (pid < 0)
      return systemError(errno, ERROR_LOCATION);

   if (pid > 0)
   {
      // The process goes on as the daemon, so the parent leaves with _exit:
      // its exit handlers and static destructors would end, flush or remove
      // what the daemon goes on using.
      if (!pidFile.empty())
      {
         Error error = writePidFile(FilePath(pidFile), pid);
         if (error)
         {
            log::logError(error);
            ::_exit(1);
         }
      }
      ::_exit(0);
   }

   ::setsid();
   Error error = closeAllFileDescriptors();
   if (error)
      return error;
   // Must follow the closing, or the new null streams would be closed as well.
   attachStdFileDescriptorsToDevNull();
   return Success();
}

Error pidof(const std::string& process, std::vector<PidType>* pPids)
{
   ProcessResult result;
   Error error = runCommand("pidof " + shell_utils::escape(process), ProcessOptions(), &result);
   if (error)
      return error;

   // The output is a list of numbers separated by white space, so "12 34" adds 12 and 34. Pieces
   // that are not numbers are skipped, and pPids is appended to, not cleared.
   std::istringstream pieces(result.stdOut);
   std::string piece;
   while (pieces >> piece)
   {
      const PidType pid = safe_convert::stringTo<PidType>(piece, -1);
      if (pid != -1)
         pPids->push_back(pid);
   }
   return Success();
}

} // namespace system
} // namespace core
} // namespace tavrind
