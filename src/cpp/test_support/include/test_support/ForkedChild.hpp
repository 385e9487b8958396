/*
 * ForkedChild.hpp
 *
 * Runs a test case in a forked child process, for cases that change
 * process-wide state (ids, umask, working directory, environment, time zone)
 * or that must not share the test process's state. The calling test waits
 * for the child; what the child records comes back to the parent:
 * assertion failures fail the calling test with their file, line and text,
 * a skip skips it, and an exception, a crash, a non-zero exit or a child that
 * outlives the timeout fail it with a description.
 *
 * Call it from the test's own thread. The child runs only the body (no other
 * thread of the parent exists in it) and ends with _exit, so no static
 * destructor or exit handler of the test process runs there.
 */
#ifndef TEST_SUPPORT_FORKED_CHILD_HPP
#define TEST_SUPPORT_FORKED_CHILD_HPP

#include <chrono>
#include <functional>

namespace tavrind {
namespace test {

// True when the child ran the body to its end without a failure or a skip.
bool runInChild(const std::function<void()>& body,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));

} // namespace test
} // namespace tavrind

#endif
