/*
 * Runs a test body in a child process that has given up root's groups, group id and user id, so
 * the calling process keeps its own. Without root the test is marked skipped and the body does not
 * run.
 */
#include <test_support/UnprivilegedUser.hpp>

#include <cerrno>
#include <cstring>

#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <test_support/ForkedChild.hpp>

namespace tavrind {
namespace test {

bool runAsUnprivilegedUser(const std::function<void()>& body, std::chrono::milliseconds timeout)
{
   if (::geteuid() != 0)
   {
      // GTEST_SKIP returns from the enclosing function without a value, so it needs a void lambda
      // inside this bool function.
      [] { GTEST_SKIP() << "Only root can run a case as an unprivileged account"; }();
      return false;
   }

   return runInChild(
      [&body] {
         // Groups first: once the user id is dropped they cannot be changed.
         if (::setgroups(0, nullptr) != 0 ||
             ::setresgid(kUnprivilegedGroupId, kUnprivilegedGroupId, kUnprivilegedGroupId) != 0 ||
             ::setresuid(kUnprivilegedUserId, kUnprivilegedUserId, kUnprivilegedUserId) != 0)
         {
            GTEST_SKIP() << "Cannot switch to the unprivileged account: " << std::strerror(errno);
         }
         body();
      },
      timeout);
}

} // namespace test
} // namespace tavrind
