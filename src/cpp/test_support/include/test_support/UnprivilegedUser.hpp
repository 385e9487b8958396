/*
 * UnprivilegedUser.hpp
 *
 * Runs a test case as an unprivileged account, for permission-denied cases:
 * the tests run as root in CI and root bypasses file permissions. The body
 * runs in a forked child (see ForkedChild.hpp) whose real, effective and
 * saved user and group ids are those of "nobody" (65534), with no
 * supplementary groups. Files the body must reach have to be readable or
 * searchable by that account (a TempDir is private to root until chmod'ed).
 *
 * When the test process is not root the test is skipped: it cannot change
 * its ids. Put every check of such a case inside the body.
 */
#ifndef TEST_SUPPORT_UNPRIVILEGED_USER_HPP
#define TEST_SUPPORT_UNPRIVILEGED_USER_HPP

#include <chrono>
#include <functional>

#include <sys/types.h>

namespace tavrind {
namespace test {

constexpr uid_t kUnprivilegedUserId = 65534;
constexpr gid_t kUnprivilegedGroupId = 65534;

// True when the child ran the body to its end without a failure or a skip.
bool runAsUnprivilegedUser(const std::function<void()>& body,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60));

} // namespace test
} // namespace tavrind

#endif
