/*
 * Wraps Linux calls for identity, resource limits, process control and paths, turning errno into
 * an Error for callers that need to know the cause. Resource limits pass through osResourceLimit,
 * which maps the enum to the kernel's number, and setProcessLimits applies a whole group of
 * settings on top of that. The path lookups build on realPath: installPath starts from
 * executablePath and resolves its own result again.
 */
#include <core/system/PosixSystem.hpp>

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <locale>
#include <sstream>

#include <boost/assert.hpp>

#include <core/FileInfo.hpp>
#include <core/StringUtils.hpp>
#include <core/system/Environment.hpp>
#include <core/system/PosixGroup.hpp>
#include <core/system/ProcessInfo.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/User.hpp>

namespace tavrind {
namespace core {
namespace system {

namespace {

// The Linux resource number of the limit through pLimit, -1 when the value
// names no limit.
Error osResourceLimit(ResourceLimit resourceLimit, int* pLimit)
{
   switch (resourceLimit)
   {
      case MemoryLimit:
         *pLimit = RLIMIT_AS;
         break;
      case FilesLimit:
         *pLimit = RLIMIT_NOFILE;
         break;
      case UserProcessesLimit:
         *pLimit = RLIMIT_NPROC;
         break;
      case StackLimit:
         *pLimit = RLIMIT_STACK;
         break;
      case CoreLimit:
         *pLimit = RLIMIT_CORE;
         break;
      case MemlockLimit:
         *pLimit = RLIMIT_MEMLOCK;
         break;
      case CpuLimit:
         *pLimit = RLIMIT_CPU;
         break;
      case NiceLimit:
         *pLimit = RLIMIT_NICE;
         break;
      default:
         *pLimit = -1;
         return systemError(EINVAL, ERROR_LOCATION);
   }
   return Success();
}

void applyResourceLimit(ResourceLimit resourceLimit, RLimitType value)
{
   // Zero stands for "not set", so a real limit of 0 cannot be requested this way;
   // restrictCoreDumps calls setResourceLimit directly for that.
   if (value == 0)
      return;
   Error error = setResourceLimit(resourceLimit, value);
   if (error)
      log::logError(error);
}

} // anonymous namespace

// ------------------------------------------------------ identity and privileges

bool realUserIsRoot()
{
   return posix::realUserIsRoot();
}

bool effectiveUserIsRoot()
{
   return ::geteuid() == 0;
}

uid_t effectiveUserId()
{
   return ::geteuid();
}

bool currentUserIsPrivileged(unsigned int minimumUserId)
{
   // With a minimum of 1000, effective id 999 counts as privileged and 1000 does not.
   return ::geteuid() < minimumUserId;
}

std::string username()
{
   return getenv("USER");
}

FilePath userHomePath(const std::string& envOverride)
{
   return User::getUserHomePath(envOverride);
}

Error temporarilyDropPriv(const std::string& newUsername)
{
   errno = 0;
   User user;
   Error error = User::getUserFromUsername(newUsername, user);
   if (error)
      return error;
   return posix::temporarilyDropPrivileges(user);
}

Error restorePriv()
{
   return posix::restorePrivileges();
}

Error restoreRoot()
{
   return posix::restoreRoot();
}

// Sets the real, effective and saved ids alike, so that no earlier id remains to switch back to.
// Steps already done are not rolled back: an error from the user id step leaves the groups
// changed.
Error permanentlyDropPriv(const std::string& newUsername)
{
   errno = 0;
   User user;
   Error error = User::getUserFromUsername(newUsername, user);
   if (error)
      return error;

   gid_t gid = user.getGroupId();
   // Replaces the supplementary groups of the previous user. Both group steps must come before
   // setresuid, which gives up the privilege they need.
   if (::initgroups(user.getUsername().c_str(), gid) < 0)
      return systemError(errno, ERROR_LOCATION);
   if (::setresgid(gid, gid, gid) < 0)
      return systemError(errno, ERROR_LOCATION);

   gid_t realGid, effectiveGid, savedGid;
   if (::getresgid(&realGid, &effectiveGid, &savedGid) < 0)
      return systemError(errno, ERROR_LOCATION);
   // The ids are read back and compared instead of relying on the return value alone; a mismatch
   // is reported as EACCES.
   if (realGid != gid || effectiveGid != gid || savedGid != gid)
      return systemError(EACCES, ERROR_LOCATION);

   uid_t uid = user.getUserId();
   if (::setresuid(uid, uid, uid) < 0)
      return systemError(errno, ERROR_LOCATION);

   uid_t realUid, effectiveUid, savedUid;
   if (::getresuid(&realUid, &effectiveUid, &savedUid) < 0)
      return systemError(errno, ERROR_LOCATION);
   if (realUid != uid || effectiveUid != uid || savedUid != uid)
      return systemError(EACCES, ERROR_LOCATION);

   return Success();
}

int setUserId(uid_t uid)
{
   return ::setuid(uid);
}

int setUserIdToRoot()
{
   return ::setuid(0);
}

Error userBelongsToGroup(const User& user, const std::string& groupName, bool* pBelongs)
{
   *pBelongs = false;

   group::Group group;
   Error error = group::groupFromName(groupName, &group);
   if (error)
      return error;

   // The primary group is compared by id, because a group's member list usually does not name the
   // users who have it as their primary group.
   if (user.getGroupId() == group.groupId)
      *pBelongs = true;
   else
      *pBelongs = std::find(group.members.begin(), group.members.end(), user.getUsername()) !=
                  group.members.end();
   return Success();
}

// ------------------------------------------------------ core dumps and limits

Error enableCoreDumps()
{
   return posix::enableCoreDumps();
}

Error restrictCoreDumps()
{
   // Soft and hard limit both become 0, and an unprivileged process cannot raise its hard limit
   // again.
   Error error = setResourceLimit(CoreLimit, 0);
   if (error)
      return error;
   // The flag is needed besides the limit, because the kernel does not enforce the size limit on
   // dumps piped to a handler program.
   if (::prctl(PR_SET_DUMPABLE, 0) == -1)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

void printCoreDumpable(const std::string& context)
{
   RLimitType soft = 0;
   RLimitType hard = 0;
   // getResourceLimit writes its results only on success, so after a failure the report shows both
   // limits as 0.
   Error error = getResourceLimit(CoreLimit, &soft, &hard);
   if (error)
      log::logError(error);

   int dumpable = ::prctl(PR_GET_DUMPABLE);
   if (dumpable == -1)
      log::logError(systemError(errno, ERROR_LOCATION));

   std::ostringstream report;
   // The classic locale groups no digits, so 1048576 is not printed as 1,048,576.
   report.imbue(std::locale::classic());
   report << "Core Dumpable (" << context << ")\n"
          << "  soft limit: " << soft << "\n"
          << "  hard limit: " << hard << "\n"
          << "  pr_get_dumpable: " << dumpable << "\n";
   std::cerr << report.str();
}

Error getResourceLimit(ResourceLimit resourceLimit, RLimitType* pSoft, RLimitType* pHard)
{
   int resource;
   Error error = osResourceLimit(resourceLimit, &resource);
   if (error)
      return error;

   struct rlimit limit;
   if (::getrlimit(resource, &limit) == -1)
      return systemError(errno, ERROR_LOCATION);

   *pSoft = limit.rlim_cur;
   *pHard = limit.rlim_max;
   return Success();
}

Error setResourceLimit(ResourceLimit resourceLimit, RLimitType soft, RLimitType hard)
{
   int resource;
   Error error = osResourceLimit(resourceLimit, &resource);
   if (error)
      return error;

   struct rlimit limit;
   limit.rlim_cur = soft;
   limit.rlim_max = hard;
   if (::setrlimit(resource, &limit) == -1)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

Error setResourceLimit(ResourceLimit resourceLimit, RLimitType limit)
{
   return setResourceLimit(resourceLimit, limit, limit);
}

bool isUnlimited(RLimitType value)
{
   return value == RLIM_INFINITY;
}

// Each failure is logged and the remaining settings are still applied. A zero number, or an
// affinity list with no CPU selected, leaves that setting as it is.
void setProcessLimits(const ProcessLimits& limits)
{
   applyResourceLimit(MemoryLimit, limits.memoryLimitBytes);
   applyResourceLimit(StackLimit, limits.stackLimitBytes);
   applyResourceLimit(UserProcessesLimit, limits.userProcessesLimit);
   applyResourceLimit(CpuLimit, limits.cpuLimitSeconds);
   // Comes before setpriority because it bounds that call for an unprivileged process: niceness
   // may go down to 20 minus the limit, so 25 allows -5.
   applyResourceLimit(NiceLimit, limits.niceLimit);
   applyResourceLimit(FilesLimit, limits.filesLimit);

   if (limits.priority != 0)
   {
      if (::setpriority(PRIO_PROCESS, 0, limits.priority) == -1)
         log::logError(systemError(errno, ERROR_LOCATION));
   }

   if (!cpuAffinityIsEmpty(limits.cpuAffinity))
   {
      Error error = setCpuAffinity(limits.cpuAffinity);
      if (error)
         log::logError(error);
   }
}

// ------------------------------------------------- system and process queries

Error systemInformation(SysInfo* pSysInfo)
{
   long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
   pSysInfo->cores = cores < 0 ? 0 : static_cast<int>(cores);

   struct sysinfo info;
   if (::sysinfo(&info) == -1)
      return systemError(errno, ERROR_LOCATION);

   // The kernel keeps the loads as fixed-point values with 16 fraction bits.
   const float kLoadScale = 1.0f / 65536.0f;
   // A raw load of 98304 gives 98304 / 65536 = 1.5.
   pSysInfo->load1 = static_cast<float>(info.loads[0]) * kLoadScale;
   pSysInfo->load5 = static_cast<float>(info.loads[1]) * kLoadScale;
   pSysInfo->load15 = static_cast<float>(info.loads[2]) * kLoadScale;
   return Success();
}

void setUMask(UMask mask)
{
   switch (mask)
   {
      // This is mask 022: a file created with mode 0666 ends up as 0644.
      case UMaskOthersReadOnly:
         ::umask(S_IWGRP | S_IWOTH);
         break;
      // This is mask 027: mode 0666 becomes 0640 and 0777 becomes 0750.
      case UMaskOthersNoAccess:
         ::umask(S_IWGRP | S_IRWXO);
         break;
      default:
         BOOST_ASSERT(false);
         break;
   }
}

PidType currentProcessId()
{
   return ::getpid();
}

bool isProcessRunning(PidType pid)
{
   // Signal 0 is not delivered; kill only makes its checks. A child that has exited but has not
   // been reaped still counts as running.
   return ::kill(pid, 0) == 0;
}

// The pid keeps the meaning it has for kill: 0 addresses the caller's process group and -1 every
// process it may signal.
Error killProcess(PidType pid, int signal)
{
   if (::kill(pid, signal) == -1)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

Error killProcess(PidType pid)
{
   return killProcess(pid, SIGTERM);
}

// Blocks until the child has ended and reaps it; the exit status is dropped.
Error waitForProcessExit(PidType pid)
{
   while (true)
   {
      int status;
      PidType result = ::waitpid(pid, &status, 0);
      if (result == pid)
         return Success();
      // Another pid can come back only when the argument is 0 or negative, where waitpid accepts
      // any matching child. That child has been reaped by then.
      if (result > 0)
      {
         Error error = systemError(ENOTRECOVERABLE, ERROR_LOCATION);
         error.addProperty("result", safe_convert::numberToString(result, true));
         return error;
      }
      // A signal handler interrupted the wait, which says nothing about the child, so wait again.
      if (errno == EINTR)
         continue;
      // The process was already reaped or is not a child of this one, so there is nothing left to
      // wait for.
      if (errno == ECHILD)
         return Success();
      return systemError(errno, ERROR_LOCATION);
   }
}

Error getIpAddresses(std::vector<posix::IpAddress>& addresses, bool includeIPv6)
{
   return posix::getIpAddresses(addresses, includeIPv6);
}

bool isPermissionDeniedError(const Error& error)
{
   return error == systemError(EACCES, ERROR_LOCATION);
}

void abort()
{
   ::abort();
}

bool stderrIsTerminal()
{
   return ::isatty(STDERR_FILENO) == 1;
}

bool stdoutIsTerminal()
{
   return ::isatty(STDOUT_FILENO) == 1;
}

std::ostream& operator<<(std::ostream& os, const ProcessInfo& info)
{
   os << info.pid << " - " << info.username;
   return os;
}

// ------------------------------------------------------------------- paths

Error realPath(const FilePath& filePath, FilePath* pRealPath)
{
   std::string path = string_utils::utf8ToSystem(filePath.getAbsolutePath());
   // With a null second argument realpath allocates the result, which must be freed below. The
   // path has to exist: a missing component gives ENOENT.
   char* resolved = ::realpath(path.c_str(), nullptr);
   if (resolved == nullptr)
   {
      Error error = systemError(errno, ERROR_LOCATION);
      error.addProperty("path", filePath);
      return error;
   }
   *pRealPath = FilePath(string_utils::systemToUtf8(resolved));
   ::free(resolved);
   return Success();
}

// Passes the path's bytes on as they are, without the UTF-8 conversion of the FilePath overload.
Error realPath(const std::string& path, FilePath* pRealPath)
{
   char* resolved = ::realpath(path.c_str(), nullptr);
   if (resolved == nullptr)
   {
      Error error = systemError(errno, ERROR_LOCATION);
      error.addProperty("path", path);
      return error;
   }
   *pRealPath = FilePath(resolved);
   ::free(resolved);
   return Success();
}

Error executablePath(const char* argv0, FilePath* pExecutablePath)
{
   // The kernel points this link at the running program, so argv0 is not used and neither the
   // working directory nor PATH matters.
   return realPath(FilePath("/proc/self/exe"), pExecutablePath);
}

Error executablePath(int argc, const char* const argv[], FilePath* pExecutablePath)
{
   return executablePath(argv[0], pExecutablePath);
}

Error installPath(const std::string& relativeToExecutable, const char* argv0,
                  FilePath* pInstallPath)
{
   FilePath executable;
   Error error = executablePath(argv0, &executable);
   if (error)
      return error;

   // For /opt/demo/bin/tool and "..", the path is taken from /opt/demo/bin and realPath returns
   // /opt/demo. It fails if the directory does not exist.
   FilePath installDir = executable.getParent().completePath(relativeToExecutable);
   return realPath(installDir.getAbsolutePath(), pInstallPath);
}

FilePath userSettingsPath(const FilePath& userHomeDirectory, const std::string& appName,
                          bool ensureDirectory)
{
   // A default-constructed locale is a copy of the global one, so lowercasing follows that; "Demo"
   // gives ".demo" in the home directory.
   std::locale locale;
   std::string lowerName = appName;
   for (char& c : lowerName)
      c = std::tolower(c, locale);

   FilePath settingsPath = userHomeDirectory.completeChildPath("." + lowerName);
   if (ensureDirectory)
   {
      // A failure is only logged, so the caller gets the path even when the directory could not be
      // created.
      Error error = settingsPath.ensureDirectory();
      if (error)
         log::logError(error, ERROR_LOCATION);
   }
   return settingsPath;
}

bool isReadOnly(const FilePath& filePath)
{
   if (::access(filePath.getAbsolutePath().c_str(), W_OK) == 0)
      return false;
   if (errno == EACCES)
      return true;

   // Other failures, such as a missing file, are logged and count as not read-only.
   Error error = systemError(errno, ERROR_LOCATION);
   error.addProperty("path", filePath);
   log::logError(error);
   return false;
}

bool isHiddenFile(const FilePath& filePath)
{
   std::string filename = filePath.getFilename();
   return !filename.empty() && filename[0] == '.';
}

bool isHiddenFile(const FileInfo& fileInfo)
{
   return isHiddenFile(FilePath(fileInfo.absolutePath()));
}

} // namespace system
} // namespace core
} // namespace tavrind
