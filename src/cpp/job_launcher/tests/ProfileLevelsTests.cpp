/*
 * Checks how a setting in a sectioned profile is resolved for a user from the sections for
 * everyone, for groups and for the user alone. getUserGroups picks the profile's groups that the
 * account belongs to, getProfileLevels turns them and the user name into a list of levels, and
 * getParam reads the value through that list. Tests that look up accounts first run the wrapper
 * macro with the passwd and group texts below.
 */
#include <job_launcher/impls/Util.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/ConfigProfile.hpp>
#include <shared_core/system/User.hpp>
#include <test_support/LogCapture.hpp>
#include <test_support/NssWrapper.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace {

using Levels = std::vector<std::pair<unsigned int, std::string>>;

// alice: primary group staff, listed in admins and ops; bob: in no group
// of the profiles below.
const std::string kPasswd = "alice:x:2001:3001:Alice:/home/alice:/bin/sh\n"
                            "bob:x:2002:3009:Bob:/home/bob:/bin/sh\n";
// Neither staff nor bobs lists a member: alice and bob belong to them only through the group ids
// 3001 and 3009 in their passwd entries.
const std::string kGroups = "staff:x:3001:\n"
                            "admins:x:3002:alice\n"
                            "ops:x:3003:carol,alice\n"
                            "bobs:x:3009:\n";

// The section kinds and the parameter are registered before the text is parsed. [*] is level 0,
// [@staff] level 1 and [alice] level 2.
core::ConfigProfile makeProfile(const std::string& text)
{
   core::ConfigProfile profile;
   profile.addSections({{0, "*"}, {1, "@"}, {2, ""}});
   profile.addParams("max-cpus", 0.0);
   core::Error error = profile.parseString(text);
   EXPECT_FALSE(error) << error.asString();
   return profile;
}

core::system::User user(const std::string& name)
{
   core::system::User account;
   core::Error error = core::system::User::getUserFromUsername(name, account);
   EXPECT_FALSE(error) << error.asString();
   return account;
}

double maxCpus(const core::ConfigProfile& profile, const core::system::User& account)
{
   // No profile here sets -1, so a value left unwritten cannot pass for a real result.
   double value = -1;
   core::Error error = profile.getParam(
      "max-cpus", &value, getProfileLevels(getUserGroups(profile, account), account.getUsername()));
   EXPECT_FALSE(error) << error.asString();
   return value;
}

// The user comes before the groups in the list yet overrides them, so the level number, not the
// position, decides between user and group.
TEST(ProfileLevelsTest, LevelsStartWithAllUsersAndTheUser)
{
   EXPECT_EQ((Levels{{0, ""}, {2, "alice"}}), getProfileLevels({}, "alice"));
   EXPECT_EQ((Levels{{0, ""}, {2, "alice"}, {1, "staff"}, {1, "admins"}}),
             getProfileLevels({"staff", "admins"}, "alice"));
}

TEST(ProfileLevelsTest, GroupsInFileOrderThroughPrimaryAndMemberGroups)
{
   TAVRIND_RUN_WITH_NSS_WRAPPER(kPasswd, kGroups);

   // Alice has groups, but the result is drawn from the profile's group sections, and this profile
   // has none.
   core::ConfigProfile noGroups = makeProfile("[*]\nmax-cpus=1\n[alice]\nmax-cpus=2\n");
   EXPECT_TRUE(getUserGroups(noGroups, user("alice")).empty());

   // The file lists ops before staff; alice's own memberships list staff first.
   // (The INI reader drops a section without keys.)
   core::ConfigProfile profile = makeProfile(
      "[@ops]\nmax-cpus=1\n[@bobs]\nmax-cpus=1\n[@staff]\nmax-cpus=1\n[@admins]\nmax-cpus=1\n");
   EXPECT_EQ((std::vector<std::string>{"ops", "staff", "admins"}),
             getUserGroups(profile, user("alice")));
   EXPECT_EQ(std::vector<std::string>{"bobs"}, getUserGroups(profile, user("bob")));
}

TEST(ProfileLevelsTest, AGroupThatDoesNotExistIsLoggedAndLeftOut)
{
   TAVRIND_RUN_WITH_NSS_WRAPPER(kPasswd, kGroups);

   test::ScopedLogCapture log(core::log::LogLevel::ERROR);
   core::ConfigProfile profile = makeProfile("[@ghosts]\nmax-cpus=1\n[@admins]\nmax-cpus=2\n");
   EXPECT_EQ(std::vector<std::string>{"admins"}, getUserGroups(profile, user("alice")));
   // An exact count also proves that the existing group admins logs nothing.
   ASSERT_EQ(1u, log.lines().size());
   EXPECT_TRUE(log.contains("Cannot not query group information for group ghosts"));

   // Nothing is cached: the next call looks the group up, and logs, again.
   getUserGroups(profile, user("alice"));
   EXPECT_EQ(2u, log.lines().size());
}

TEST(ProfileLevelsTest, LaterGroupSectionsAndThenTheUserWin)
{
   TAVRIND_RUN_WITH_NSS_WRAPPER(kPasswd, kGroups);

   core::ConfigProfile groupsOnly =
      makeProfile("[*]\nmax-cpus=1\n[@staff]\nmax-cpus=4\n[@admins]\nmax-cpus=8\n");
   // For alice, 1 gives way to staff's 4 and then to admins' 8. Bob's group has no section, so he
   // keeps 1.
   EXPECT_EQ(8.0, maxCpus(groupsOnly, user("alice")));
   EXPECT_EQ(1.0, maxCpus(groupsOnly, user("bob")));

   // The user's section wins wherever it stands in the file.
   core::ConfigProfile withUser = makeProfile(
      "[alice]\nmax-cpus=2\n[@admins]\nmax-cpus=8\n[*]\nmax-cpus=1\n[@staff]\nmax-cpus=4\n");
   // The 2 is neither the largest value nor the last in the file, which rules out both as the
   // reason it wins.
   EXPECT_EQ(2.0, maxCpus(withUser, user("alice")));
   EXPECT_EQ(1.0, maxCpus(withUser, user("bob")));
}

} // anonymous namespace
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
