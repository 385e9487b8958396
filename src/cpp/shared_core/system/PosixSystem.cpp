#include <shared_core/system/PosixSystem.hpp>

#include <arpa/inet.h>
#include <grp.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/User.hpp>

namespace tavrind {
namespace core {
namespace system {

std::string getEnvironmentVariable(const std::string& name)
{
   // The process's one environment table; the check belongs at the callers.
   const char* value = ::getenv(name.c_str()); // NOLINT(concurrency-mt-unsafe)
   return value ? std::string(value) : std::string();
}

namespace posix {

namespace {

const std::size_t kDefaultLookUpBufferSize = 4096;
const std::size_t kMaxLookUpBufferSize = std::size_t{64} * 1024 * 1024;

// The effective user id the process had before its last successful drop.
uid_t s_savedUserId = 0;

// Regains root and the groups of the account uid; succeeds only when uid
// gives root.
Error restorePrivilegesImpl(uid_t uid)
{
   errno = 0;

   if (::seteuid(uid) < 0)
      return systemError(errno, ERROR_LOCATION);
   if (::geteuid() != 0)
      return systemError(EACCES, ERROR_LOCATION);

   // The reentrant look-up reports a missing account as "User not found."
   // rather than the code 0 that getpwuid would leave in errno.
   User account;
   Error error = User::getUserFromUserId(uid, account);
   if (error)
      return error;

   if (::initgroups(account.getUsername().c_str(), account.getGroupId()) < 0)
      return systemError(errno, ERROR_LOCATION);
   if (::setegid(account.getGroupId()) < 0)
      return systemError(errno, ERROR_LOCATION);
   if (::getegid() != account.getGroupId())
      return systemError(EACCES, ERROR_LOCATION);

   return Success();
}

} // anonymous namespace

bool realUserIsRoot()
{
   return ::getuid() == 0;
}

Error enableCoreDumps()
{
   if (::prctl(PR_SET_DUMPABLE, 1) == -1)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

Error temporarilyDropPrivileges(const User& user)
{
   errno = 0;

   if (::initgroups(user.getUsername().c_str(), user.getGroupId()) < 0)
      return systemError(errno, ERROR_LOCATION);

   // Recording the current effective group as the saved set-group-id keeps
   // the way back open.
   if (::setregid(::getgid(), ::getegid()) < 0)
      return systemError(errno, ERROR_LOCATION);
   if (::setegid(user.getGroupId()) < 0)
      return systemError(errno, ERROR_LOCATION);
   if (::getegid() != user.getGroupId())
      return systemError(EACCES, ERROR_LOCATION);

   uid_t previousUserId = ::geteuid();
   if (::setreuid(::getuid(), previousUserId) < 0)
      return systemError(errno, ERROR_LOCATION);
   if (::seteuid(user.getUserId()) < 0)
      return systemError(errno, ERROR_LOCATION);
   if (::geteuid() != user.getUserId())
      return systemError(EACCES, ERROR_LOCATION);

   s_savedUserId = previousUserId;
   return Success();
}

Error restoreRoot()
{
   return restorePrivilegesImpl(0);
}

Error restorePrivileges()
{
   return restorePrivilegesImpl(s_savedUserId);
}

int lookUpWithGrowingBuffer(int sysconfName, std::vector<char>* buffer,
                            const std::function<int(char* data, std::size_t size)>& lookUp)
{
   long suggested = ::sysconf(sysconfName);
   std::size_t size =
      suggested > 0 ? static_cast<std::size_t>(suggested) : kDefaultLookUpBufferSize;
   for (;;)
   {
      buffer->assign(size, 0);
      errno = 0;
      int result = lookUp(buffer->data(), buffer->size());
      // Some NSS back ends answer -1 and leave the error number in errno.
      if (result == -1 && errno != 0)
         result = errno;
      if (result != ERANGE || size > kMaxLookUpBufferSize / 2)
         return result;
      size *= 2;
   }
}

Error ignoreSignal(int signal)
{
   struct sigaction action;
   action.sa_handler = SIG_IGN;
   ::sigemptyset(&action.sa_mask);
   action.sa_flags = 0;
   if (::sigaction(signal, &action, nullptr) < 0)
   {
      Error error = systemError(errno, ERROR_LOCATION);
      error.addProperty("signal", safe_convert::numberToString(signal, true));
      return error;
   }
   return Success();
}

Error getIpAddresses(std::vector<IpAddress>& addresses, bool includeIPv6)
{
   ifaddrs* pList = nullptr;
   if (::getifaddrs(&pList) == -1)
      return systemError(errno, ERROR_LOCATION);

   for (ifaddrs* pEntry = pList; pEntry != nullptr; pEntry = pEntry->ifa_next)
   {
      if (pEntry->ifa_addr == nullptr)
         continue;

      int family = pEntry->ifa_addr->sa_family;
      if (family != AF_INET && !(includeIPv6 && family == AF_INET6))
         continue;

      socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      char host[NI_MAXHOST];
      errno = 0;
      int result =
         ::getnameinfo(pEntry->ifa_addr, length, host, NI_MAXHOST, nullptr, 0, NI_NUMERICHOST);
      if (result != 0)
      {
         // getnameinfo reports through its result; errno holds the cause only
         // for EAI_SYSTEM, and an error of code 0 would not be logged at all.
         Error error =
            (result == EAI_SYSTEM && errno != 0)
               ? systemError(errno, ERROR_LOCATION)
               : systemCallError("getnameinfo", result, ::gai_strerror(result), ERROR_LOCATION);
         log::logError(error);
         continue;
      }

      addresses.push_back(IpAddress{pEntry->ifa_name, host});
   }

   ::freeifaddrs(pList);
   return Success();
}

} // namespace posix
} // namespace system
} // namespace core
} // namespace tavrind
