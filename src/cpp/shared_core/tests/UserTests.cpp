/*
 * Checks the User value type and its account lookups. A User is all users, empty or a real
 * account, and equality looks at that kind before the user id. The lookup tests run against a
 * passwd text given to the wrapper instead of the machine's accounts, and a lookup that finds no
 * account must return ENOENT and leave the output as it was. The home path test changes
 * environment variables and therefore runs in a child.
 */
#include <shared_core/system/User.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <test_support/ForkedChild.hpp>
#include <test_support/NssWrapper.hpp>
#include <test_support/TempDir.hpp>

namespace tavrind {
namespace core {
namespace system {
namespace {

// alias-of-alice shares uid 2001 with alice but differs in group, home and shell, which lets the
// equality test show that only the id counts between accounts.
const std::string kPasswd = "alice:x:2001:3001:Alice:/home/alice:/bin/bash\n"
                            "bob:x:2002:3002:Bob:/srv/bob:/bin/sh\n"
                            "alias-of-alice:x:2001:3009::/home/other:/bin/false\n";

TEST(UserTest, DefaultValueIsAllUsersAndFlagMakesEmpty)
{
   User allUsers;
   EXPECT_TRUE(allUsers.isAllUsers());
   EXPECT_FALSE(allUsers.isEmpty());
   EXPECT_FALSE(allUsers.exists());
   EXPECT_EQ("*", allUsers.getUsername());
   // 4294967295 is the largest 32-bit unsigned value, the same as -1 converted to that type; the
   // empty value carries it as well.
   EXPECT_EQ(4294967295u, allUsers.getUserId());
   EXPECT_EQ(4294967295u, allUsers.getGroupId());
   EXPECT_TRUE(allUsers.getHomePath().isEmpty());
   EXPECT_EQ("", allUsers.getShell());

   User empty(true);
   EXPECT_TRUE(empty.isEmpty());
   EXPECT_FALSE(empty.isAllUsers());
   EXPECT_FALSE(empty.exists());
   EXPECT_EQ(4294967295u, empty.getUserId());
}

TEST(UserTest, EqualityComparesKindsThenUserIds)
{
   TAVRIND_RUN_WITH_NSS_WRAPPER(kPasswd, "");

   User alice, bob, aliasOfAlice;
   ASSERT_FALSE(User::getUserFromUsername("alice", alice));
   ASSERT_FALSE(User::getUserFromUsername("bob", bob));
   ASSERT_FALSE(User::getUserFromUsername("alias-of-alice", aliasOfAlice));

   struct Case
   {
      const char* what;
      User left;
      User right;
      bool equal;
   };
   const Case cases[] = {
      {"same id, other name, group and home", alice, aliasOfAlice, true},
      {"different ids", alice, bob, false},
      {"two empty values", User(true), User(true), true},
      {"empty against all users", User(true), User(), false},
      {"empty against an account", User(true), alice, false},
      {"two all-users values", User(), User(), true},
      {"all users against an account", User(), alice, false},
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(c.equal, c.left == c.right) << c.what;
      EXPECT_EQ(c.equal, c.right == c.left) << c.what;
      EXPECT_EQ(!c.equal, c.left != c.right) << c.what;
   }
}

TEST(UserTest, CopiesAreDeepAndSelfAssignmentKeepsTheValue)
{
   TAVRIND_RUN_WITH_NSS_WRAPPER(kPasswd, "");

   User alice;
   ASSERT_FALSE(User::getUserFromUsername("alice", alice));
   User copy(alice);
   // Starts as the empty value, so the assignment has to replace the kind as well as the fields.
   User assigned(true);
   assigned = alice;

   // Changing the original must not reach the copies.
   ASSERT_FALSE(User::getUserFromUsername("bob", alice));
   for (const User* pUser : {&copy, &assigned})
   {
      EXPECT_EQ("alice", pUser->getUsername());
      EXPECT_EQ(2001u, pUser->getUserId());
      EXPECT_EQ("/home/alice", pUser->getHomePath().getAbsolutePath());
   }

   // The second name makes source and target of the assignment the same object; an assignment that
   // cleared its target first would lose the value.
   User& self = copy;
   copy = self;
   EXPECT_EQ("alice", copy.getUsername());
   EXPECT_EQ("/bin/bash", copy.getShell());
}

TEST(UserTest, LookUpsFillEveryFieldFromThePasswdEntry)
{
   TAVRIND_RUN_WITH_NSS_WRAPPER(kPasswd, "");

   User byName, byId;
   ASSERT_FALSE(User::getUserFromUsername("bob", byName));
   ASSERT_FALSE(User::getUserFromUserId(2002, byId));
   for (const User* pUser : {&byName, &byId})
   {
      EXPECT_TRUE(pUser->exists());
      EXPECT_EQ(2002u, pUser->getUserId());
      EXPECT_EQ(3002u, pUser->getGroupId());
      EXPECT_EQ("bob", pUser->getUsername());
      EXPECT_EQ("/srv/bob", pUser->getHomePath().getAbsolutePath());
      EXPECT_EQ("/bin/sh", pUser->getShell());
   }
}

TEST(UserTest, CurrentUserIsTheEffectiveUsersAccount)
{
   // The entry is built from the uid the test runs under: with uid 1000 it begins
   // tester:x:1000:4242. The expected group is 4242 because it comes from the entry, not from the
   // process's own group.
   std::string id = std::to_string(::geteuid());
   TAVRIND_RUN_WITH_NSS_WRAPPER(kPasswd + "tester:x:" + id + ":4242::/home/tester:/bin/sh\n", "");

   User current;
   ASSERT_FALSE(User::getCurrentUser(current));
   EXPECT_EQ("tester", current.getUsername());
   EXPECT_EQ(::geteuid(), current.getUserId());
   EXPECT_EQ(4242u, current.getGroupId());
}

TEST(UserTest, MissingAccountsGiveNotFoundAndLeaveOutAlone)
{
   TAVRIND_RUN_WITH_NSS_WRAPPER(kPasswd, "");

   User alice;
   ASSERT_FALSE(User::getUserFromUsername("alice", alice));

   struct Case
   {
      const char* what;
      std::function<Error(User&)> lookUp;
      // The key as text, as the error must carry it: id 77777 becomes "77777".
      const char* userValue;
   };
   const Case cases[] = {
      {"unknown name", [](User& u) { return User::getUserFromUsername("nobody-here", u); },
       "nobody-here"},
      {"unknown id", [](User& u) { return User::getUserFromUserId(77777, u); }, "77777"},
      // "*" is an account name like any other here, not the all-users value.
      {"the all-users name", [](User& u) { return User::getUserFromUsername("*", u); }, "*"},
   };
   for (const Case& c : cases)
   {
      // Filled with alice beforehand, so that a lookup that cleared or half wrote its output
      // before failing would be noticed.
      User out = alice;
      Error error = c.lookUp(out);
      ASSERT_TRUE(error) << c.what;
      EXPECT_EQ(ENOENT, error.getCode()) << c.what;
      EXPECT_EQ("system", error.getName()) << c.what;
      EXPECT_EQ("User not found.", error.getProperty("description")) << c.what;
      EXPECT_EQ(c.userValue, error.getProperty("user-value")) << c.what;
      EXPECT_EQ("alice", out.getUsername()) << c.what;
      EXPECT_EQ(2001u, out.getUserId()) << c.what;
   }
}

// A long GECOS field, common with directory services, makes the entry
// larger than the buffer the system suggests; it is still read whole.
TEST(UserTest, EntryLongerThanTheSuggestedBufferIsReadWhole)
{
   long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
   // Five times the suggested size cannot fit a buffer of that size; with a suggestion of 1024 the
   // field has 5120 characters. sysconf returns -1 when it has no suggestion, and then 20000 is
   // used.
   std::string gecos(suggested > 0 ? 5 * suggested : 20000, 'g');
   TAVRIND_RUN_WITH_NSS_WRAPPER("big:x:2100:2101:" + gecos + ":/home/big:/bin/big-shell\n", "");

   User byName(true), byId(true);
   ASSERT_FALSE(User::getUserFromUsername("big", byName));
   ASSERT_FALSE(User::getUserFromUserId(2100, byId));
   for (const User* pUser : {&byName, &byId})
   {
      EXPECT_EQ("big", pUser->getUsername());
      EXPECT_EQ(2100u, pUser->getUserId());
      EXPECT_EQ(2101u, pUser->getGroupId());
      EXPECT_EQ("/home/big", pUser->getHomePath().getAbsolutePath());
      EXPECT_EQ("/bin/big-shell", pUser->getShell());
   }
}

TEST(UserTest, HomePathComesFromTheFirstOverrideThatNamesAnExistingPath)
{
   test::runInChild([] {
      test::TempDir dir;
      // Only the name is made, no file, so the variable that holds it is set but points to
      // nothing.
      std::string missing = dir.file("missing");
      ::setenv("HOME", "/home/from-env", 1);
      ::unsetenv("TAVRIND_HOME_A");
      ::setenv("TAVRIND_HOME_EMPTY", "", 1);
      ::setenv("TAVRIND_HOME_B", dir.path().c_str(), 1);
      ::setenv("TAVRIND_HOME_MISSING", missing.c_str(), 1);

      struct Case
      {
         const char* envOverride;
         std::string expected;
      };
      // Names are separated by "|" and tried in turn. An unset variable, an empty one, an empty
      // name between two bars and a path that does not exist are each passed over; if none is
      // left, HOME decides. /home/from-env is expected although the test does not create it.
      const Case cases[] = {
         {"", "/home/from-env"},
         {"TAVRIND_HOME_A|TAVRIND_HOME_B", dir.path()},
         {"TAVRIND_HOME_EMPTY||TAVRIND_HOME_B", dir.path()},
         {"TAVRIND_HOME_MISSING|TAVRIND_HOME_B", dir.path()},
         {"TAVRIND_HOME_A|TAVRIND_HOME_MISSING", "/home/from-env"},
      };
      for (const Case& c : cases)
         EXPECT_EQ(c.expected, User::getUserHomePath(c.envOverride).getAbsolutePath())
            << c.envOverride;

      ::unsetenv("HOME");
      // With no usable override and no HOME the result is an empty path.
      EXPECT_TRUE(User::getUserHomePath("TAVRIND_HOME_A").isEmpty());
   });
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace tavrind
