/*
 * AssertionWatch.hpp
 *
 * In the test executables a failed BOOST_ASSERT fails the running test. The
 * program reports the assertion as it always does, as one WARNING line
 * "ASSERTION FAILED: ..." through the logger, and goes on; the test main
 * installs a log destination that turns such a line into a test failure, on
 * whichever thread it was logged.
 *
 * A test that provokes assertions on purpose holds an ExpectedAssertions
 * while it does: the lines are then counted instead. Any thread may assert;
 * the counts are atomic.
 */
#ifndef TEST_SUPPORT_ASSERTION_WATCH_HPP
#define TEST_SUPPORT_ASSERTION_WATCH_HPP

namespace tavrind {
namespace test {

// Registers the watching destination with the process-wide logger; the
// test main calls it once before the tests run.
void installAssertionWatch();

class ExpectedAssertions
{
public:
   ExpectedAssertions();
   ~ExpectedAssertions();
   ExpectedAssertions(const ExpectedAssertions&) = delete;
   ExpectedAssertions& operator=(const ExpectedAssertions&) = delete;

   // Failed assertions seen since this one was made (also those counted for
   // another ExpectedAssertions alive at the same time).
   int count() const;

private:
   const int start_;
};

} // namespace test
} // namespace tavrind

#endif
