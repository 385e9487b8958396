/*
 * ProcessLaunch.hpp
 *
 * Starting programs outside the child-process classes: replacing the
 * calling process image with a program run under an account with a clean
 * environment, limits and closed descriptors; doing the same in a forked
 * child; turning the process into a daemon with an optional pid file; and
 * finding running processes by name.
 *
 * These change process-wide state (ids, limits, descriptors, the signal
 * mask): runProcess and daemonize are meant for a process about to become
 * something else. launchChildProcess builds everything before it forks, so
 * its child makes only async-signal-safe calls and a parent with several
 * threads may use it. pidof runs a synchronous child and blocks until it
 * exits.
 */
#ifndef CORE_SYSTEM_PROCESS_LAUNCH_HPP
#define CORE_SYSTEM_PROCESS_LAUNCH_HPP

#include <functional>
#include <string>
#include <vector>

#include <core/system/EnvironmentOptions.hpp>
#include <core/system/PosixSystem.hpp>

namespace tavrind {
namespace core {

class Error;

namespace system {

class User;

// What becomes of descriptors 0, 1 and 2 before the program runs.
enum StdStreamBehavior : int
{
   StdStreamClose = 0,
   StdStreamToDevNull = 1,
   StdStreamInherit = 2
};

struct ProcessConfig
{
   // Each entry is its name as one argument and, when the value is not
   // empty, its value as the next.
   Options args;

   // Set after the standard variables, replacing any of the same name.
   Options environment;

   // StdStreamClose, StdStreamToDevNull, or any other value to inherit them.
   int stdStreamBehavior = StdStreamInherit;

   ProcessLimits limits;
};

// May edit the configuration once the account the program runs as is known.
using ProcessConfigFilter = std::function<void(const User&, ProcessConfig*)>;

// Replaces the calling process with the program; returns only on failure.
// With runAsUser the process drops to that account for good (limits first);
// without it, a process whose real user is root but whose effective user was
// lowered drops to the effective user for good, so the program cannot
// regain root. The program sees only PATH, MANPATH, LANG, USER, LOGNAME,
// HOME, SHELL and the configuration's variables. An exec failure carries
// "child-path".
Error runProcess(const std::string& path, const std::string& runAsUser, ProcessConfig& config,
                 const ProcessConfigFilter& configFilter);

// The same in a forked child in a process group of its own; the parent gets
// its pid. Failures before fork are returned (a fork failure carries
// "commmand"); a child that cannot become the program exits with 1.
Error launchChildProcess(const std::string& path, const std::string& runAsUser,
                         ProcessConfig config, const ProcessConfigFilter& configFilter,
                         PidType* pProcessId);

// Flushes buffered output and forks; the calling process exits (1 when the
// daemon's pid cannot be written to the pid file, else 0) without running
// its exit handlers, which are the daemon's, and only the daemon returns, in
// a new session with every descriptor closed and the standard ones on
// /dev/null.
// A pid file that cannot be written fails before anything is forked.
Error daemonize(const std::string& pidFile);

// Appends the pids that the system's pidof finds for the name; nothing found
// is success.
Error pidof(const std::string& process, std::vector<PidType>* pPids);

} // namespace system
} // namespace core
} // namespace tavrind

#endif
