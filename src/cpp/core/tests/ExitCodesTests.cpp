/*
 * Checks that the failure helpers return exit code 1 whatever they are given, and that they log
 * just the errors worth reporting. A scoped capture collects the log lines for comparison.
 */
#include <core/system/ExitCodes.hpp>

#include <gtest/gtest.h>

#include <shared_core/Error.hpp>

#include <test_support/LogCapture.hpp>

namespace tavrind {
namespace core {
namespace system {
namespace {

TEST(ExitCodesTest, FailingStepsGiveOneAndLogOnlyRealErrors)
{
   test::ScopedLogCapture capture;

   // Even Success gives 1, so a caller must test for an error before calling this.
   EXPECT_EQ(1, logAndFail(Success(), ERROR_LOCATION));
   Error expected = systemError(5, ERROR_LOCATION);
   expected.setExpected();
   EXPECT_EQ(1, logAndFail(expected, ERROR_LOCATION));
   EXPECT_TRUE(capture.lines().empty());

   EXPECT_EQ(1, logAndFail(systemError(2, "missing", ERROR_LOCATION), ERROR_LOCATION));
   EXPECT_EQ(1, logMessageAndFail("start-up failed", ERROR_LOCATION));
   EXPECT_EQ(0, successExitCode());

   std::vector<std::string> lines = capture.lines();
   // The success and the expected error left no line, so only the last two failures are counted.
   ASSERT_EQ(2u, lines.size());
   EXPECT_NE(std::string::npos, lines[0].find("ERROR system error 2 ")) << lines[0];
   EXPECT_NE(std::string::npos, lines[0].find("description: missing")) << lines[0];
   EXPECT_NE(std::string::npos, lines[1].find("ERROR start-up failed")) << lines[1];
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace tavrind
