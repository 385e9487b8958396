/*
 * ChildIdentity.hpp
 *
 * The account a forked child switches to, looked up in the parent so that
 * the child only makes async-signal-safe calls: the user id, the group id
 * and the supplementary groups. Internal to the child-process code; a plain
 * value built before fork and only read after it.
 */
#ifndef CORE_SYSTEM_CHILD_IDENTITY_HPP
#define CORE_SYSTEM_CHILD_IDENTITY_HPP

#include <vector>

#include <sys/types.h>

namespace tavrind {
namespace core {

class Error;

namespace system {

class User;

struct ChildIdentity
{
   uid_t uid = 0;
   gid_t gid = 0;
   std::vector<gid_t> groups;
};

// The account's ids and groups (its primary group and every group listing it).
Error prepareChildIdentity(const User& user, ChildIdentity* pIdentity);

// In the child: regains root when only the effective user was lowered, then
// sets the groups, the group id and last the user id, each checked, so the
// child never runs with a mix of the two accounts. A child that already is
// the (unprivileged) account changes nothing. 0, or -1 with errno set.
// Async-signal-safe.
int switchToChildIdentity(const ChildIdentity& identity);

} // namespace system
} // namespace core
} // namespace tavrind

#endif
