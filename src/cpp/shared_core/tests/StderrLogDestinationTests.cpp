/*
 * Checks that a destination at INFO level writes INFO and ERROR lines unchanged to standard error,
 * adds no newline and drops DEBUG lines.
 */
#include <shared_core/StderrLogDestination.hpp>

#include <gtest/gtest.h>

#include <test_support/StderrCapture.hpp>

namespace tavrind {
namespace core {
namespace log {
namespace {

TEST(StderrLogDestinationTest, WritesLinesUpToItsLevelByteForByte)
{
   StderrLogDestination destination(LogLevel::INFO);
   EXPECT_EQ(0u, destination.getId());

   // The explicit length is needed: built from the bare literal, the string would end at the
   // embedded NUL.
   const std::string line = std::string("01 Jan 2024 00:00:00 [p] INFO a;b\twith\0nul\n", 44);
   const std::string written = test::captureStderr([&] {
      destination.writeLog(LogLevel::INFO, line);
      destination.writeLog(LogLevel::DEBUG, "ignored\n");
      destination.writeLog(LogLevel::ERROR, "no newline added");
      destination.refresh();
   });
   EXPECT_EQ(line + "no newline added", written);
}

} // anonymous namespace
} // namespace log
} // namespace core
} // namespace tavrind
