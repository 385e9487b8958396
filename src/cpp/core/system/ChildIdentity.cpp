/*
 * Collects an account's ids and groups before a fork and applies them in the child. The lookup may
 * allocate memory, which is not allowed in a forked child of a threaded program, so the second
 * step works only on the finished value.
 */
#include "ChildIdentity.hpp"

#include <grp.h>
#include <unistd.h>

#include <cerrno>

#include <shared_core/Error.hpp>
#include <shared_core/system/User.hpp>

namespace tavrind {
namespace core {
namespace system {

Error prepareChildIdentity(const User& user, ChildIdentity* pIdentity)
{
   pIdentity->uid = user.getUserId();
   pIdentity->gid = user.getGroupId();

   int count = 32;
   for (int attempt = 0; attempt < 16; ++attempt)
   {
      // An account with 50 groups fails with room for 32, reports 50 and fits on the second
      // attempt.
      pIdentity->groups.resize(static_cast<std::size_t>(count));
      int found = count;
      if (::getgrouplist(user.getUsername().c_str(), pIdentity->gid, pIdentity->groups.data(),
                         &found) >= 0)
      {
         pIdentity->groups.resize(static_cast<std::size_t>(found));
         return Success();
      }
      // found now holds the number needed.
      count = found > count ? found : count * 2;
   }
   Error error = systemError(ERANGE, ERROR_LOCATION);
   error.addProperty("user", user.getUsername());
   return error;
}

int switchToChildIdentity(const ChildIdentity& identity)
{
   if (::geteuid() != 0 && ::getuid() == 0 && ::setuid(0) != 0)
      return -1;

   if (::geteuid() != 0)
   {
      // Without root the only account left to be is the own one.
      if (identity.uid == ::geteuid() && identity.gid == ::getegid())
         return 0;
      errno = EPERM;
      return -1;
   }

   // Groups come first because setting them needs root, which setuid gives up.
   if (::setgroups(identity.groups.size(), identity.groups.data()) != 0)
      return -1;
   if (::setgid(identity.gid) != 0)
      return -1;
   if (identity.uid != 0 && ::setuid(identity.uid) != 0)
      return -1;
   return 0;
}

} // namespace system
} // namespace core
} // namespace tavrind
