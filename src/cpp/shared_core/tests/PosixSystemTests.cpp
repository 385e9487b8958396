/*
 * Checks the process-level helpers for the environment, effective ids, signals, core dumps and
 * network addresses against what the system reports afterwards. Work that changes the process runs
 * in a child, through runInChild or the account wrapper, so that the next test starts from an
 * unchanged process. The id tests need root and skip without it; those that look up accounts use
 * the small passwd and group texts below, so the expected ids don't depend on the machine.
 */
#include <shared_core/system/PosixSystem.hpp>

#include <arpa/inet.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/Error.hpp>
#include <shared_core/system/User.hpp>
#include <test_support/ForkedChild.hpp>
#include <test_support/NssWrapper.hpp>

namespace tavrind {
namespace core {
namespace system {
namespace posix {
namespace {

// Asks for the number of groups first, then fills a list of that size and trims it to what the
// second call returned. Sorting makes the result comparable, since getgroups promises no order.
std::vector<gid_t> supplementaryGroups()
{
   std::vector<gid_t> groups(::getgroups(0, nullptr));
   groups.resize(::getgroups(groups.size(), groups.data()));
   std::sort(groups.begin(), groups.end());
   return groups;
}

const std::string kRootEntry = "root:x:0:0:root:/root:/bin/sh\n";
const std::string kWorkerEntry = "worker:x:2001:3001::/home/worker:/bin/sh\n";
// Worker has 3001 as primary group from its passwd entry and is listed as a member of 3005, so its
// full group list is 3001 and 3005; root is only in 0.
const std::string kGroups = "root:x:0:\n"
                            "workers:x:3001:\n"
                            "extra:x:3005:someone,worker\n";

TEST(PosixSystemTest, UnsetAndEmptyVariablesBothReadAsEmpty)
{
   test::runInChild([] {
      ::unsetenv("TAVRIND_TEST_VARIABLE");
      EXPECT_EQ("", getEnvironmentVariable("TAVRIND_TEST_VARIABLE"));
      ::setenv("TAVRIND_TEST_VARIABLE", "", 1);
      EXPECT_EQ("", getEnvironmentVariable("TAVRIND_TEST_VARIABLE"));
      ::setenv("TAVRIND_TEST_VARIABLE", "a value", 1);
      EXPECT_EQ("a value", getEnvironmentVariable("TAVRIND_TEST_VARIABLE"));
   });
}

TEST(PosixSystemTest, DropKeepsTheRealIdsAndRestoreBringsBackRootAndItsGroups)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "changing to another account needs root";
   // The child that the wrapper starts is the process whose ids change.
   TAVRIND_RUN_WITH_NSS_WRAPPER(kRootEntry + kWorkerEntry, kGroups);

   User worker;
   ASSERT_FALSE(User::getUserFromUsername("worker", worker));
   ASSERT_FALSE(temporarilyDropPrivileges(worker));

   EXPECT_EQ(2001u, ::geteuid());
   EXPECT_EQ(3001u, ::getegid());
   // Only the effective ids moved; the real ids stay 0, which lets the process become root again
   // later.
   EXPECT_EQ(0u, ::getuid());
   EXPECT_EQ(0u, ::getgid());
   EXPECT_TRUE(realUserIsRoot());
   EXPECT_EQ(std::vector<gid_t>({3001, 3005}), supplementaryGroups());

   ASSERT_FALSE(restorePrivileges());
   EXPECT_EQ(0u, ::geteuid());
   EXPECT_EQ(0u, ::getegid());
   // Restoring the ids alone would leave 3001 and 3005 in the list; root's own entries give just
   // 0.
   EXPECT_EQ(std::vector<gid_t>({0}), supplementaryGroups());

   // A second round trip through restoreRoot.
   ASSERT_FALSE(temporarilyDropPrivileges(worker));
   ASSERT_FALSE(restoreRoot());
   EXPECT_EQ(0u, ::geteuid());
   EXPECT_EQ(0u, ::getegid());
}

TEST(PosixSystemTest, RestoreWithoutAnEarlierDropRestoresRoot)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root";
   TAVRIND_RUN_WITH_NSS_WRAPPER(kRootEntry, kGroups);

   ASSERT_FALSE(restorePrivileges());
   EXPECT_EQ(0u, ::geteuid());
   EXPECT_EQ(0u, ::getegid());
   EXPECT_EQ(std::vector<gid_t>({0}), supplementaryGroups());
}

TEST(PosixSystemTest, RestoringToAnIdWithoutAccountIsNotFoundNotSuccess)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root";
   // No passwd entry for uid 0.
   TAVRIND_RUN_WITH_NSS_WRAPPER(kWorkerEntry, kGroups);

   User worker;
   ASSERT_FALSE(User::getUserFromUsername("worker", worker));
   ASSERT_FALSE(temporarilyDropPrivileges(worker));

   Error error = restoreRoot();
   ASSERT_TRUE(error);
   EXPECT_EQ(ENOENT, error.getCode());
   EXPECT_EQ("User not found.", error.getProperty("description"));
   // The lookup error does not mean the switch was left out: the effective uid is already 0 when
   // ENOENT is returned.
   EXPECT_EQ(0u, ::geteuid());
}

TEST(PosixSystemTest, ProcessWithoutAWayBackCannotRestoreRoot)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root";
   test::runInChild([] {
      // Groups go first, then the group ids, then the user ids, because giving up uid 0 also takes
      // away the right to change the others. Setting the saved ids too leaves no root id to return
      // to.
      ASSERT_EQ(0, ::setgroups(0, nullptr));
      ASSERT_EQ(0, ::setresgid(3001, 3001, 3001));
      ASSERT_EQ(0, ::setresuid(2001, 2001, 2001));

      Error error = restoreRoot();
      EXPECT_EQ(EPERM, error.getCode());
      error = restorePrivileges();
      EXPECT_EQ(EPERM, error.getCode());
      EXPECT_EQ(2001u, ::geteuid());
   });
}

TEST(PosixSystemTest, IgnoredSignalNoLongerEndsTheProcess)
{
   test::runInChild([] {
      ASSERT_FALSE(ignoreSignal(SIGUSR1));
      ::raise(SIGUSR1);
      struct sigaction action;
      ASSERT_EQ(0, ::sigaction(SIGUSR1, nullptr, &action));
      EXPECT_EQ(SIG_IGN, action.sa_handler);
   });
}

TEST(PosixSystemTest, SignalThatCannotBeIgnoredGivesTheErrnoAndTheSignal)
{
   // 0, 9999 and -3 are not valid signal numbers, and the system lets no process ignore SIGKILL or
   // SIGSTOP, so each gives EINVAL.
   for (int signal : {0, SIGKILL, SIGSTOP, 9999, -3})
   {
      Error error = ignoreSignal(signal);
      EXPECT_EQ(EINVAL, error.getCode()) << signal;
      EXPECT_EQ(std::to_string(signal), error.getProperty("signal")) << signal;
   }
}

TEST(PosixSystemTest, CoreDumpsCanBeSwitchedOn)
{
   test::runInChild([] {
      // Starts from a process that may not dump, so the 1 read back can only come from the call
      // under test.
      ASSERT_EQ(0, ::prctl(PR_SET_DUMPABLE, 0));
      ASSERT_FALSE(enableCoreDumps());
      EXPECT_EQ(1, ::prctl(PR_GET_DUMPABLE));
   });
}

bool isAddressOfFamily(const IpAddress& address, int family)
{
   // Link-local IPv6 addresses carry their interface after a "%".
   std::string text = address.address.substr(0, address.address.find('%'));
   unsigned char buffer[sizeof(in6_addr)];
   return ::inet_pton(family, text.c_str(), buffer) == 1;
}

TEST(PosixSystemTest, IpAddressesAreAppendedWithIPv6OnlyWhenAsked)
{
   // The entry put in beforehand shows that the call appends; it is removed before the address
   // checks because "entry" is no address.
   std::vector<IpAddress> ipv4 = {{"earlier", "entry"}};
   ASSERT_FALSE(getIpAddresses(ipv4, false));
   ASSERT_GE(ipv4.size(), 1u);
   EXPECT_EQ("earlier", ipv4.front().name);
   ipv4.erase(ipv4.begin());
   for (const IpAddress& address : ipv4)
   {
      EXPECT_FALSE(address.name.empty());
      EXPECT_TRUE(isAddressOfFamily(address, AF_INET)) << address.address;
   }

   std::vector<IpAddress> all;
   ASSERT_FALSE(getIpAddresses(all, true));
   std::vector<IpAddress> allIpv4;
   for (const IpAddress& address : all)
   {
      bool isIpv4 = isAddressOfFamily(address, AF_INET);
      EXPECT_TRUE(isIpv4 || isAddressOfFamily(address, AF_INET6)) << address.address;
      if (isIpv4)
         allIpv4.push_back(address);
   }

   // The IPv4 entries stand in the same order in both lists.
   ASSERT_EQ(ipv4.size(), allIpv4.size());
   for (std::size_t i = 0; i < ipv4.size(); ++i)
   {
      EXPECT_EQ(ipv4[i].name, allIpv4[i].name);
      EXPECT_EQ(ipv4[i].address, allIpv4[i].address);
   }
}

} // anonymous namespace
} // namespace posix
} // namespace system
} // namespace core
} // namespace tavrind
