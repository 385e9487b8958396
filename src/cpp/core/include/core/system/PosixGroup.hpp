/*
 * PosixGroup.hpp
 *
 * Entries of the system's group database: a group by id or by name and the
 * groups of a user. Every call owns its buffers and uses only the reentrant
 * system routines, so any thread may call them at any time.
 */
#ifndef CORE_SYSTEM_POSIX_GROUP_HPP
#define CORE_SYSTEM_POSIX_GROUP_HPP

#include <string>
#include <vector>

#include <sys/types.h>

namespace tavrind {
namespace core {

class Error;

namespace system {
namespace group {

// One entry of the group database (the password field is not kept).
struct Group
{
   // Meaningless until a look-up fills it.
   gid_t groupId = 0;
   std::string name;
   // The members the entry lists, in its order. An account whose primary
   // group this is is not added.
   std::vector<std::string> members;
};

// A group that does not exist gives EACCES; every failure carries the key as
// "group-value". pGroup is written only on success.
Error groupFromId(gid_t gid, Group* pGroup);
Error groupFromName(const std::string& name, Group* pGroup);

// Appends one Group per group of the user, primary group included, in the
// order the system reports them. The first group that cannot be looked up
// ends the call; the groups appended before it stay.
Error userGroups(const std::string& username, std::vector<Group>* pGroups);

} // namespace group
} // namespace system
} // namespace core
} // namespace tavrind

#endif
