/*
 * Exercises the functions that act on the calling process: its variables, its PATH, its exited
 * children and its descriptors. Cases that change the environment run through runInChild, and two
 * of them point environ at a local array so that the expected list is exact. Unqualified getenv,
 * setenv and unsetenv are the functions under test, while those written with a leading :: come
 * from the C library and set up or cross-check the state.
 */
#include <core/system/Environment.hpp>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <test_support/ForkedChild.hpp>

#include <gtest/gtest.h>

extern char** environ;

namespace tavrind {
namespace core {
namespace system {
namespace {

// Every case changes the process environment, so each runs in a child.

TEST(EnvironmentTest, GetSetUnset)
{
   EXPECT_TRUE(test::runInChild([] {
      ::unsetenv("TV_TEST_VAR");
      EXPECT_EQ("", getenv("TV_TEST_VAR"));

      setenv("TV_TEST_VAR", "");
      // The function under test answers "" for an unset variable too, so only the C library's
      // pointer shows that the empty value was really stored.
      EXPECT_NE(nullptr, ::getenv("TV_TEST_VAR"));
      EXPECT_EQ("", getenv("TV_TEST_VAR"));

      setenv("TV_TEST_VAR", "one");
      setenv("TV_TEST_VAR", "two=2");
      EXPECT_EQ("two=2", getenv("TV_TEST_VAR"));

      unsetenv("TV_TEST_VAR");
      EXPECT_EQ(nullptr, ::getenv("TV_TEST_VAR"));
   }));
}

TEST(EnvironmentTest, EnvironmentAppendsEntriesInProcessOrder)
{
   EXPECT_TRUE(test::runInChild([] {
      // environ takes writable char pointers and ends at a null one. The arrays must stay alive
      // for as long as the child reads its environment.
      char a[] = "TV_A=b=c";
      char empty[] = "TV_EMPTY=";
      char noEquals[] = "TV_NO_EQUALS";
      char home[] = "HOME=/process/home";
      char* entries[] = {a, noEquals, empty, home, nullptr};
      environ = entries;

      Options env = {{"HOME", "/older"}};
      environment(&env);
      // TV_A is split at its first equals sign only, giving "b=c", and the entry without one is
      // skipped. HOME is appended without merging, so the older value stays in front and wins the
      // lookup.
      EXPECT_EQ(
         (Options{
            {"HOME", "/older"}, {"TV_A", "b=c"}, {"TV_EMPTY", ""}, {"HOME", "/process/home"}}),
         env);
      EXPECT_EQ("/older", getenv(env, "HOME"));
   }));
}

TEST(EnvironmentTest, EnvironmentWithOverridesReplacesInPlaceAndAppends)
{
   EXPECT_TRUE(test::runInChild([] {
      char a[] = "A=1";
      char b[] = "B=2";
      char* entries[] = {a, b, nullptr};
      environ = entries;

      Options env;
      environmentWithOverrides({{"A", "9"}, {"C", "3"}}, &env);
      EXPECT_EQ((Options{{"A", "9"}, {"B", "2"}, {"C", "3"}}), env);
   }));
}

TEST(EnvironmentTest, AddToSystemPath)
{
   EXPECT_TRUE(test::runInChild([] {
      ::unsetenv("PATH");
      addToSystemPath("/opt/bin", false);
      EXPECT_EQ("/opt/bin", getenv("PATH"));

      addToSystemPath("/first", true);
      addToSystemPath("/last", false);
      EXPECT_EQ("/first:/opt/bin:/last", getenv("PATH"));
   }));
}

TEST(EnvironmentTest, SigchldHandlerReapsEveryExitedChildAndKeepsErrno)
{
   EXPECT_TRUE(test::runInChild([] {
      pid_t children[3];
      for (pid_t& child : children)
      {
         child = ::fork();
         ASSERT_GE(child, 0);
         if (child == 0)
            ::_exit(0);
      }
      // Wait until all three have exited without reaping them.
      for (pid_t child : children)
      {
         siginfo_t info;
         ASSERT_EQ(0, ::waitid(P_PID, child, &info, WEXITED | WNOWAIT));
      }

      errno = EDOM;
      // One call has to reap all three children, because pending signals of the same kind are not
      // queued and several exits may arrive as one SIGCHLD. The handler can interrupt any code, so
      // errno must survive it.
      detail::sigchldHandler(SIGCHLD);
      EXPECT_EQ(EDOM, errno);

      // ECHILD means that no child is left at all; an unreaped one would have its process id
      // returned here.
      EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));
      EXPECT_EQ(ECHILD, errno);
   }));
}

TEST(EnvironmentTest, CloseWithRetryClosesDescriptor)
{
   int fds[2];
   ASSERT_EQ(0, ::pipe(fds));
   detail::closeWithRetry(fds[0]);
   detail::closeWithRetry(fds[1]);
   EXPECT_EQ(-1, ::fcntl(fds[0], F_GETFD));
   EXPECT_EQ(-1, ::fcntl(fds[1], F_GETFD));
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace tavrind
