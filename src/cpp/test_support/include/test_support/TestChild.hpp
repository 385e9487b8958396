/*
 * TestChild.hpp
 *
 * A forked child of the test process for tests that need another process to
 * look at or to signal: it runs a body (which may report ints to the parent
 * through the descriptor it is given, or exec a program) and then sleeps
 * until it is killed. The destructor kills and reaps it, so no child or
 * zombie outlives the test. Used by the test's own thread.
 */
#ifndef TEST_SUPPORT_TEST_CHILD_HPP
#define TEST_SUPPORT_TEST_CHILD_HPP

#include <chrono>
#include <functional>

#include <sys/types.h>

namespace tavrind {
namespace test {

class TestChild
{
public:
   explicit TestChild(const std::function<void(int)>& body);
   ~TestChild();
   TestChild(const TestChild&) = delete;
   TestChild& operator=(const TestChild&) = delete;

   pid_t pid() const { return pid_; }

   // The next int the body reported; -1 when the pipe closed first or
   // nothing came within the timeout.
   int read(std::chrono::milliseconds timeout = std::chrono::seconds(30));

   // Waits until the child has run exec (its close-on-exec pipe closes),
   // at most for the timeout; false when it did not.
   bool waitForExec(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
   bool waitReadable(std::chrono::steady_clock::time_point deadline);

   pid_t pid_ = -1;
   int fd_ = -1;
};

// Writes value to the descriptor a TestChild body was given.
void report(int fd, int value);

} // namespace test
} // namespace tavrind

#endif
