/*
 * PosixSystem.hpp
 *
 * Process-level services on Linux: signals and signal masks, who the process
 * runs as and how it changes that, core dumps, resource limits and the
 * limits a child is started with, system load, the file-creation mask,
 * signalling and waiting for processes, real paths, the per-user settings
 * directory and group membership.
 *
 * Dispositions, ids, limits, the umask, the dumpable flag and the priority
 * belong to the whole process and nothing here locks: callers serialise
 * those changes (they are meant for start-up, or for a child between fork
 * and exec). Signal masks are per thread. No function throws.
 */
#ifndef CORE_SYSTEM_POSIX_SYSTEM_HPP
#define CORE_SYSTEM_POSIX_SYSTEM_HPP

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

#include <core/system/PosixSched.hpp>
#include <shared_core/system/PosixSystem.hpp>

namespace tavrind {
namespace core {

class Error;
class FileInfo;
class FilePath;

namespace system {

class User;
struct ProcessInfo;

// ---------------------------------------------------------------- signals

// The signals callers may name; the values index a fixed table of Linux
// signal numbers. Any other value fails with EINVAL before a system call
// (the fixed underlying type makes such values well defined).
enum SignalType : int
{
   SigInt = 0,
   SigHup = 1,
   SigAbrt = 2,
   SigSegv = 3,
   SigIll = 4,
   SigUsr1 = 5,
   SigUsr2 = 6,
   SigPipe = 7,
   SigChld = 8,
   SigTerm = 9
};

Error ignoreSignal(SignalType signal);

// Installs the handler with signal(); succeeds for every valid type whatever
// signal() returned.
Error handleSignal(SignalType signal, void (*handler)(int));

Error useDefaultSignalHandler(SignalType signal);

// Exited children no longer linger as zombies (SA_NOCLDWAIT).
Error ignoreChildExits();

// Installs a SIGCHLD handler that reaps every exited child.
Error reapChildren();

// The calling thread then blocks no signal.
Error clearSignalMask();

// kill() of the own process and its result; an invalid type is sent as -1.
int sendSignalToSelf(SignalType signal);

// Ignores SIGHUP, SIGTSTP, SIGTTOU and SIGTTIN in that order; the first
// failure stops the sequence and is returned.
Error ignoreTerminalSignals();

// Blocks signals in the calling thread and, when destroyed, gives the thread
// back the mask it had before the first successful block call, so every
// signal the blocker added is unblocked again. Is destroyed in the thread
// that used it.
class SignalBlocker
{
public:
   SignalBlocker();
   virtual ~SignalBlocker();
   SignalBlocker(const SignalBlocker&) = delete;
   SignalBlocker& operator=(const SignalBlocker&) = delete;

   Error block(SignalType signal);
   Error blockAll();

private:
   struct Impl;
   std::shared_ptr<Impl> impl_;
};

// ------------------------------------------------------ identity and privileges

typedef pid_t PidType;

// All ones means no limit.
typedef rlim_t RLimitType;

bool realUserIsRoot();
bool effectiveUserIsRoot();
uid_t effectiveUserId();

// The effective user id is below minimumUserId.
bool currentUserIsPrivileged(unsigned int minimumUserId);

// The variable USER; "" when unset.
std::string username();

// User::getUserHomePath with the same argument.
FilePath userHomePath(const std::string& envOverride = std::string());

// Changes the effective user, group and supplementary groups to the
// account's; restorePriv or restoreRoot undo it.
Error temporarilyDropPriv(const std::string& newUsername);
Error restorePriv();
Error restoreRoot();

// Sets real, effective and saved user and group ids to the account's for
// good. A failed step leaves the steps before it done.
Error permanentlyDropPriv(const std::string& newUsername);

// setuid() and its result, for a forked child.
int setUserId(uid_t uid);
int setUserIdToRoot();

// The user's primary group is the group, or the group's entry lists the
// user's login name. *pBelongs is false unless the look-up succeeds.
Error userBelongsToGroup(const User& user, const std::string& groupName, bool* pBelongs);

// ------------------------------------------------------ core dumps and limits

enum ResourceLimit : int
{
   MemoryLimit = 0,
   FilesLimit = 1,
   UserProcessesLimit = 2,
   StackLimit = 3,
   CoreLimit = 4,
   MemlockLimit = 5,
   CpuLimit = 6,
   NiceLimit = 7
};

// The limits a process is started with; a field of 0 (or an empty affinity)
// leaves its setting alone.
struct ProcessLimits
{
   CpuAffinity cpuAffinity;
   int priority = 0;
   RLimitType memoryLimitBytes = 0;
   RLimitType stackLimitBytes = 0;
   RLimitType userProcessesLimit = 0;
   RLimitType cpuLimitSeconds = 0;
   RLimitType niceLimit = 0;
   RLimitType filesLimit = 0;
};

Error enableCoreDumps();

// Core file size 0 and the process no longer dumpable.
Error restrictCoreDumps();

// Writes the core limits and the dumpable flag to standard error.
void printCoreDumpable(const std::string& context);

// An invalid limit fails with EINVAL and leaves the out-parameters alone.
Error getResourceLimit(ResourceLimit resourceLimit, RLimitType* pSoft, RLimitType* pHard);
Error setResourceLimit(ResourceLimit resourceLimit, RLimitType soft, RLimitType hard);
Error setResourceLimit(ResourceLimit resourceLimit, RLimitType limit);
bool isUnlimited(RLimitType value);

// Applies every non-zero field to the calling process; failures are logged
// and do not stop the later steps.
void setProcessLimits(const ProcessLimits& limits);

// ------------------------------------------------- system and process queries

struct SysInfo
{
   // Online processors; 0 when the system gives no count.
   int cores = 0;
   double load1 = 0;
   double load5 = 0;
   double load15 = 0;
};

Error systemInformation(SysInfo* pSysInfo);

enum UMask : int
{
   // 022: group and others lose write permission.
   UMaskOthersReadOnly = 0,
   // 027: group loses write, others lose everything.
   UMaskOthersNoAccess = 1
};

void setUMask(UMask mask);

PidType currentProcessId();

// A process the caller may not signal counts as not running.
bool isProcessRunning(PidType pid);

Error killProcess(PidType pid, int signal);
Error killProcess(PidType pid);

// Waits for the child to end; a pid that is no child of this process (for
// instance one already reaped) succeeds at once.
Error waitForProcessExit(PidType pid);

Error getIpAddresses(std::vector<posix::IpAddress>& addresses, bool includeIPv6);

// The error is the system error EACCES.
bool isPermissionDeniedError(const Error& error);

void abort();

bool stderrIsTerminal();
bool stdoutIsTerminal();

// The pid, " - " and the owner's login name.
std::ostream& operator<<(std::ostream& os, const ProcessInfo& info);

// ------------------------------------------------------------------- paths

// Resolves every symbolic link; every component must exist. A failure
// carries "path".
Error realPath(const FilePath& filePath, FilePath* pRealPath);
Error realPath(const std::string& path, FilePath* pRealPath);

// The resolved "/proc/self/exe"; argv0 is not used.
Error executablePath(const char* argv0, FilePath* pExecutablePath);
Error executablePath(int argc, const char* const argv[], FilePath* pExecutablePath);

// relativeToExecutable completed against the executable's directory, resolved.
Error installPath(const std::string& relativeToExecutable, const char* argv0,
                  FilePath* pInstallPath);

// The home directory's child "." + the lower-cased application name, created
// when ensureDirectory is set (a failure is logged).
FilePath userSettingsPath(const FilePath& userHomeDirectory, const std::string& appName,
                          bool ensureDirectory);

// The caller may not write the path; other failures are logged and answer
// false.
bool isReadOnly(const FilePath& filePath);

// The file name is not empty and starts with ".".
bool isHiddenFile(const FilePath& filePath);
bool isHiddenFile(const FileInfo& fileInfo);

} // namespace system
} // namespace core
} // namespace tavrind

#endif
