/*
 * Tests the helpers that run a test body in a forked process: its changes must stay there, while
 * its failures must come back to the parent as ordinary test failures. The gtest-spi macros catch
 * those expected failures, so they do not fail this suite.
 */
#include <test_support/ForkedChild.hpp>

#include <cstdlib>

#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <test_support/UnprivilegedUser.hpp>

namespace tavrind {
namespace test {
namespace {

TEST(ForkedChildTest, ChildStateDoesNotReachTheParent)
{
   const pid_t parent = ::getpid();
   ::unsetenv("TAVRIND_FORKED_CHILD_TEST");
   EXPECT_TRUE(runInChild([parent] {
      EXPECT_NE(parent, ::getpid());
      ::setenv("TAVRIND_FORKED_CHILD_TEST", "1", 1);
   }));
   EXPECT_EQ(nullptr, ::getenv("TAVRIND_FORKED_CHILD_TEST"));
}

TEST(ForkedChildTest, FailuresInTheChildFailTheParentWithTheirText)
{
   // Each way for a child to go wrong has to give one non-fatal failure in the parent, even when
   // the child's own failure was fatal.
   EXPECT_NONFATAL_FAILURE(runInChild([] { EXPECT_EQ(1, 2) << "marker-expect"; }), "marker-expect");
   EXPECT_NONFATAL_FAILURE(runInChild([] { FAIL() << "marker-fatal"; }), "marker-fatal");
   EXPECT_NONFATAL_FAILURE(runInChild([] { throw std::runtime_error("marker-throw"); }),
                           "marker-throw");
   EXPECT_NONFATAL_FAILURE(runInChild([] { ::_exit(3); }), "exited with status 3");
   EXPECT_NONFATAL_FAILURE(runInChild([] { ::abort(); }), "ended by signal 6");
   // pause waits for a signal, so only the 200 ms limit ends this child.
   EXPECT_NONFATAL_FAILURE(runInChild([] { ::pause(); }, std::chrono::milliseconds(200)),
                           "did not finish within 200 ms");
}

TEST(ForkedChildTest, UnprivilegedChildRunsAsNobody)
{
   runAsUnprivilegedUser([] {
      EXPECT_EQ(kUnprivilegedUserId, ::getuid());
      EXPECT_EQ(kUnprivilegedUserId, ::geteuid());
      EXPECT_EQ(kUnprivilegedGroupId, ::getegid());
      // With size 0, getgroups returns the number of supplementary groups.
      EXPECT_EQ(0, ::getgroups(0, nullptr));
   });
}

} // anonymous namespace
} // namespace test
} // namespace tavrind
