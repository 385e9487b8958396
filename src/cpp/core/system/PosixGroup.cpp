/*
 * Reads the system's group database. groupFromId and groupFromName each hand their reentrant
 * lookup function to groupFrom, which copies the record it finds into a Group. userGroups collects
 * the ids of a user's groups and resolves them one by one through groupFromId.
 */
#include <core/system/PosixGroup.hpp>

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <shared_core/Error.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/PosixSystem.hpp>
#include <shared_core/system/User.hpp>

namespace tavrind {
namespace core {
namespace system {
namespace group {

namespace {

const std::size_t kInitialGroupCount = 100;

template<typename T>
using GetGroupFunc = int (*)(T, ::group*, char*, std::size_t, ::group**);

template<typename T>
Error groupFrom(GetGroupFunc<T> getGroup, T key, Group* pGroup)
{
   // The strings in the record point into this buffer, so it must live until the copies below are
   // made.
   std::vector<char> buffer;
   ::group record;
   ::group* pResult = nullptr;
   int result = posix::lookUpWithGrowingBuffer(
      _SC_GETGR_R_SIZE_MAX, &buffer,
      [&](char* data, std::size_t size) { return getGroup(key, &record, data, size, &pResult); });

   if (pResult == nullptr)
   {
      // glibc reports a missing entry with 0, other NSS back ends with ENOENT.
      bool notFound = result == 0 || result == ENOENT;
      Error error = systemError(notFound ? EACCES : result, ERROR_LOCATION);
      error.addProperty("group-value", safe_convert::numberToString(key, true));
      return error;
   }

   pGroup->groupId = pResult->gr_gid;
   pGroup->name = pResult->gr_name;
   // The list ends with a null pointer. Names are appended, so a Group that already has members
   // keeps them.
   for (char** pMember = pResult->gr_mem; *pMember != nullptr; ++pMember)
      pGroup->members.push_back(*pMember);
   return Success();
}

} // anonymous namespace

Error groupFromId(gid_t gid, Group* pGroup)
{
   return groupFrom<gid_t>(::getgrgid_r, gid, pGroup);
}

Error groupFromName(const std::string& name, Group* pGroup)
{
   return groupFrom<const char*>(::getgrnam_r, name.c_str(), pGroup);
}

Error userGroups(const std::string& username, std::vector<Group>* pGroups)
{
   User user;
   Error error = User::getUserFromUsername(username, user);
   if (error)
      return error;

   std::vector<gid_t> groupIds(kInitialGroupCount);
   int count = static_cast<int>(groupIds.size());
   // When the array is too small, getgrouplist returns -1 and puts the needed number in count:
   // with 130 groups the first call fails, the array grows to 130 and the next call succeeds. With
   // 3 groups count drops to 3 while the array keeps its 100 elements, so the loop below must stop
   // at count.
   while (::getgrouplist(username.c_str(), user.getGroupId(), groupIds.data(), &count) == -1)
      groupIds.resize(count);

   for (int i = 0; i < count; ++i)
   {
      Group group;
      error = groupFromId(groupIds[i], &group);
      if (error)
         return error;
      pGroups->push_back(group);
   }
   return Success();
}

} // namespace group
} // namespace system
} // namespace core
} // namespace tavrind
