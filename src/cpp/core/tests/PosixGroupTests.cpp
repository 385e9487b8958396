/*
 * Checks group look-ups, a user's group list and membership tests against made-up accounts.
 * kPasswd and groupText() supply the account and group texts, which each test hands to
 * TAVRIND_RUN_WITH_NSS_WRAPPER before its first look-up; the ids and names in the expectations
 * refer to those texts. Beyond plain look-ups the tests cover entries too big for the first
 * buffer, a user in more than a hundred groups, and the code and property that a failed look-up
 * carries.
 */
#include <core/system/PosixGroup.hpp>

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/system/PosixSystem.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/system/User.hpp>
#include <test_support/NssWrapper.hpp>

namespace tavrind {
namespace core {
namespace system {
namespace {

// The fourth column is the primary group id: alice 3001, bob 3002, many 5000. groupText() has a
// group for each of these ids, and none of the three lists its user as a member.
const std::string kPasswd = "alice:x:2001:3001::/home/alice:/bin/sh\n"
                            "bob:x:2002:3002::/home/bob:/bin/sh\n"
                            "many:x:2100:5000::/home/many:/bin/sh\n";

const int kManyGroupCount = 150;

// A member list longer than the buffer size the system suggests, so the
// look-up has to grow its buffer.
std::vector<std::string> bigMembers()
{
   // sysconf gives -1 when the system suggests no size, hence the fixed fallback. With its comma a
   // name takes about 20 bytes, so a suggestion of 1024 asks for 3072 bytes and gives 154 names,
   // some 2970 bytes and well past the suggestion.
   long suggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
   std::size_t bytes = suggested > 0 ? static_cast<std::size_t>(suggested) * 3 : 16384;
   std::vector<std::string> members;
   for (std::size_t total = 0; total < bytes; total += 20)
      members.push_back("member-" + std::to_string(members.size()) + "-xxxxxxxx");
   return members;
}

std::string groupText()
{
   std::string text = "alices:x:3001:\n"
                      "bobs:x:3002:\n"
                      "shared:x:3100:bob,carol\n"
                      "caseonly:x:3101:Alice,BOB\n"
                      "manyprimary:x:5000:\n";
   std::string big = "big:x:3200:";
   std::vector<std::string> members = bigMembers();
   for (std::size_t i = 0; i < members.size(); ++i)
      big += (i == 0 ? "" : ",") + members[i];
   text += big + "\n";
   // Gives many1 the id 5001 and many150 the id 5150, each listing the user many, so a group's
   // name can be worked out from its id.
   for (int i = 1; i <= kManyGroupCount; ++i)
      text += "many" + std::to_string(i) + ":x:" + std::to_string(5000 + i) + ":many\n";
   return text;
}

TEST(PosixGroupTest, LookUpsByIdAndNameReadTheWholeEntry)
{
   TAVRIND_RUN_WITH_NSS_WRAPPER(kPasswd, groupText());

   group::Group byId, byName;
   ASSERT_FALSE(group::groupFromId(3100, &byId));
   ASSERT_FALSE(group::groupFromName("shared", &byName));
   for (const group::Group* pGroup : {&byId, &byName})
   {
      EXPECT_EQ(3100u, pGroup->groupId);
      EXPECT_EQ("shared", pGroup->name);
      EXPECT_EQ(std::vector<std::string>({"bob", "carol"}), pGroup->members);
   }

   // A primary group lists no members of its own.
   group::Group primary;
   ASSERT_FALSE(group::groupFromName("alices", &primary));
   EXPECT_TRUE(primary.members.empty());
}

TEST(PosixGroupTest, EntryLargerThanTheFirstBufferIsReadWhole)
{
   TAVRIND_RUN_WITH_NSS_WRAPPER(kPasswd, groupText());

   group::Group big;
   ASSERT_FALSE(group::groupFromName("big", &big));
   EXPECT_EQ(3200u, big.groupId);
   EXPECT_EQ(bigMembers(), big.members);

   group::Group bigById;
   ASSERT_FALSE(group::groupFromId(3200, &bigById));
   EXPECT_EQ(bigMembers().size(), bigById.members.size());
}

TEST(PosixGroupTest, MissingGroupsGiveAccessDeniedWithTheKey)
{
   TAVRIND_RUN_WITH_NSS_WRAPPER(kPasswd, groupText());

   // Keeps its name through all three failing calls, which shows that a failed look-up leaves the
   // output alone.
   group::Group untouched;
   untouched.name = "before";

   Error error = group::groupFromName("no-such-group", &untouched);
   EXPECT_EQ(EACCES, error.getCode());
   EXPECT_EQ("system", error.getName());
   EXPECT_EQ("no-such-group", error.getProperty("group-value"));

   error = group::groupFromId(4999, &untouched);
   EXPECT_EQ(EACCES, error.getCode());
   EXPECT_EQ("4999", error.getProperty("group-value"));

   // The look-up is exact and case-sensitive.
   error = group::groupFromName("Shared", &untouched);
   EXPECT_EQ(EACCES, error.getCode());

   EXPECT_EQ("before", untouched.name);
}

TEST(PosixGroupTest, UserInMoreThanAHundredGroupsGetsAllOfThemInTheSystemsOrder)
{
   TAVRIND_RUN_WITH_NSS_WRAPPER(kPasswd, groupText());

   // getgrouplist returns -1 when the array is too small; 160 slots hold the 151 groups expected,
   // 150 listed ones plus the primary 5000. It sets count to the number found, and using its
   // result as the expected list fixes the order without assuming one.
   std::vector<gid_t> expected(kManyGroupCount + 10);
   int count = static_cast<int>(expected.size());
   ASSERT_NE(-1, ::getgrouplist("many", 5000, expected.data(), &count));
   expected.resize(count);
   ASSERT_EQ(kManyGroupCount + 1, count);

   // An entry that is already there shows that userGroups appends instead of replacing, hence the
   // + 1 in the size and the index below.
   std::vector<group::Group> groups = {group::Group()};
   groups.front().name = "earlier";
   ASSERT_FALSE(group::userGroups("many", &groups));

   ASSERT_EQ(expected.size() + 1, groups.size());
   EXPECT_EQ("earlier", groups.front().name);
   bool hasPrimary = false;
   for (std::size_t i = 0; i < expected.size(); ++i)
   {
      const group::Group& group = groups[i + 1];
      EXPECT_EQ(expected[i], group.groupId);
      if (group.groupId == 5000)
      {
         hasPrimary = true;
         EXPECT_EQ("manyprimary", group.name);
      }
      else
      {
         EXPECT_EQ("many" + std::to_string(group.groupId - 5000), group.name);
      }
   }
   EXPECT_TRUE(hasPrimary);
}

TEST(PosixGroupTest, GroupsOfAnUnknownUserAreTheUserLookUpsError)
{
   TAVRIND_RUN_WITH_NSS_WRAPPER(kPasswd, groupText());

   std::vector<group::Group> groups;
   Error error = group::userGroups("nobody-here", &groups);
   // The failure is that of finding the user, so it is ENOENT with user-value, unlike the EACCES
   // with group-value of a missing group.
   EXPECT_EQ(ENOENT, error.getCode());
   EXPECT_EQ("nobody-here", error.getProperty("user-value"));
   EXPECT_TRUE(groups.empty());
}

TEST(PosixGroupTest, MembershipCountsThePrimaryGroupAndExactMemberNames)
{
   TAVRIND_RUN_WITH_NSS_WRAPPER(kPasswd, groupText());

   User alice, bob;
   ASSERT_FALSE(User::getUserFromUsername("alice", alice));
   ASSERT_FALSE(User::getUserFromUsername("bob", bob));

   struct Case
   {
      // A reference, so alice and bob have to outlive the cases.
      const User& user;
      const char* group;
      bool belongs;
   };
   const Case cases[] = {
      {alice, "alices", true},    // primary group, no members listed
      {bob, "shared", true},      // listed member, other primary group
      {alice, "shared", false},   // neither
      {alice, "caseonly", false}, // listed only as "Alice"
      {bob, "caseonly", false},   // listed only as "BOB"
      {bob, "alices", false},
   };
   for (const Case& c : cases)
   {
      // Starts as the opposite of the expected answer, so a call that succeeds without writing it
      // fails the check.
      bool belongs = !c.belongs;
      ASSERT_FALSE(userBelongsToGroup(c.user, c.group, &belongs))
         << c.user.getUsername() << " " << c.group;
      EXPECT_EQ(c.belongs, belongs) << c.user.getUsername() << " " << c.group;
   }

   // Preset to true because a failed look-up has to answer false and not just leave the value as
   // it was.
   bool belongs = true;
   Error error = userBelongsToGroup(alice, "no-such-group", &belongs);
   EXPECT_EQ(EACCES, error.getCode());
   EXPECT_EQ("no-such-group", error.getProperty("group-value"));
   EXPECT_FALSE(belongs);
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace tavrind
