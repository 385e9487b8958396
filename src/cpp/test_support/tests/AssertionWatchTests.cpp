/*
 * Checks that failed Boost assertions fail the running test from any thread, that an
 * ExpectedAssertions scope counts them instead, and that other log messages do no harm.
 */
#include <test_support/AssertionWatch.hpp>

#include <thread>

#include <boost/assert.hpp>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <test_support/LogCapture.hpp>

namespace tavrind {
namespace test {
namespace {

TEST(AssertionWatch, AFailedAssertionFailsTheRunningTestOnAnyThread)
{
   EXPECT_NONFATAL_FAILURE(BOOST_ASSERT(1 + 1 == 3), "ASSERTION FAILED: 1 + 1 == 3");
   // The plain macro catches only the current thread's failures, hence this variant; the join
   // makes the failure happen inside it.
   EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      std::thread([] { BOOST_ASSERT_MSG(false, "off the main thread"); }).join(),
      "ASSERTION FAILED: false - off the main thread");
}

TEST(AssertionWatch, ExpectedAssertionsAreCountedAndStillLogged)
{
   ScopedLogCapture capture(core::log::LogLevel::WARNING);
   {
      ExpectedAssertions expected;
      BOOST_ASSERT(false);
      std::thread([] { BOOST_ASSERT(false); }).join();
      EXPECT_EQ(2, expected.count());
   }
   // Expected assertions still reach the log, one line each.
   EXPECT_EQ(2u, capture.lines().size());

   // Once the scope has ended, an assertion fails the test again.
   EXPECT_NONFATAL_FAILURE(BOOST_ASSERT(false), "ASSERTION FAILED: false");
}

TEST(AssertionWatch, OtherWarningsPass)
{
   // The first message has the marker in mid-text, the second at another level; neither may fail
   // this test.
   core::log::logWarningMessage("nothing ASSERTION FAILED: here, it is only text");
   core::log::logErrorMessage("ASSERTION FAILED: at another level");
}

} // anonymous namespace
} // namespace test
} // namespace tavrind
