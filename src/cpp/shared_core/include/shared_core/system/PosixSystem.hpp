/*
 * PosixSystem.hpp
 *
 * The few POSIX process functions that the foundation needs and the system
 * services wrap: one environment variable, the root test, core dumps,
 * lowering the effective user and group to an account and raising them back,
 * ignoring a signal and listing the host's IP addresses.
 *
 * Ids, signal dispositions and the dumpable flag belong to the whole
 * process: callers serialise privilege changes themselves. No function
 * throws; failures are system errors of the failing call's errno.
 */
#ifndef SHARED_CORE_SYSTEM_POSIX_SYSTEM_HPP
#define SHARED_CORE_SYSTEM_POSIX_SYSTEM_HPP

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tavrind {
namespace core {

class Error;

namespace system {

class User;

// The value of the variable; "" when it is unset or set to "".
std::string getEnvironmentVariable(const std::string& name);

namespace posix {

// One address of a network interface.
struct IpAddress
{
   // The interface's name as the system reports it.
   std::string name;
   // The numeric host text of the address.
   std::string address;
};

// The real user id is 0.
bool realUserIsRoot();

Error enableCoreDumps();

// Changes the effective user and group (and the supplementary groups) to the
// account's and keeps the real ids, so that restorePrivileges or restoreRoot
// can undo it. A failed step leaves the steps before it done.
Error temporarilyDropPrivileges(const User& user);

// Makes root the effective user again, with root's groups.
Error restoreRoot();

// Makes the effective user the one the process had before its last
// successful temporarilyDropPrivileges (root when there was none); succeeds
// only when that gives root.
Error restorePrivileges();

// Runs a reentrant account look-up (getpwnam_r, getgrgid_r and their kin)
// with a zero-filled buffer that starts at the size sysconf suggests for
// sysconfName (4096 bytes when it suggests none) and doubles while the call
// answers ERANGE, up to 64 MiB: a long entry (a GECOS field from a
// directory service, a group with many members) is read whole. Returns the
// last call's result, with a -1 of a back end that sets errno replaced by
// errno. The buffer holds the entry's texts afterwards.
int lookUpWithGrowingBuffer(int sysconfName, std::vector<char>* buffer,
                            const std::function<int(char* data, std::size_t size)>& lookUp);

// Sets the disposition of the signal to ignore; a failure carries "signal".
Error ignoreSignal(int signal);

// Appends the host's IPv4 addresses, and IPv6 ones too when asked, in the
// order of the interface list. An address that cannot be turned into text is
// logged and skipped.
Error getIpAddresses(std::vector<IpAddress>& addresses, bool includeIPv6);

} // namespace posix
} // namespace system
} // namespace core
} // namespace tavrind

#endif
