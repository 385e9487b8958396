/*
 * Runs two tables of quantity texts through the CPU and the memory readers. cpuUsagePercent() has
 * no way to report a failure, so a malformed text counts as 0 there, while memoryUsageMebibytes()
 * returns false.
 */
#include "objects/ResourceUsage.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

TEST(ResourceUsageTest, CpuIsReadAsPercentOfOneCore)
{
   struct Case
   {
      std::string cpu;
      double percent;
   };
   // A whole core is 100 percent, so "1500000n" is 0.0015 of a core and gives 0.15. A suffix
   // without a number and a number with two points both give 0.
   const std::vector<Case> cases = {
      {"250m", 25.0},
      {"2", 200.0},
      {"0.5", 50.0},
      {"1500000n", 0.15},
      {"424260084n", 42.4260084},
      {"2500u", 0.25},
      {"0", 0.0},
      {"", 0.0},
      {"abc", 0.0},
      {"m", 0.0},
      {"12x", 0.0},
      {"1.5.0m", 0.0},
   };
   for (const Case& testCase : cases)
      EXPECT_DOUBLE_EQ(testCase.percent, cpuUsagePercent(testCase.cpu)) << testCase.cpu;
}

TEST(ResourceUsageTest, MemoryIsReadInMebibytes)
{
   struct Case
   {
      std::string memory;
      bool parsed;
      double mebibytes;
   };
   // "1G" is decimal: 1000000000 / 1048576 is 953.67431640625.
   const std::vector<Case> cases = {
      {"262144Ki", true, 256.0}, {"1073741824", true, 1024.0}, {"1G", true, 953.67431640625},
      {"100Mi", true, 100.0},    {"2Ti", true, 2097152.0},     {"35152Ki", true, 34.328125},
      {"1.5Gi", false, 0.0},     {"512k", false, 0.0},         {"", false, 0.0},
      {"Mi", false, 0.0},        {"12 Mi", false, 0.0},
   };
   for (const Case& testCase : cases)
   {
      // No case expects -1, so a reader that returns true without writing the result fails.
      double mebibytes = -1.0;
      EXPECT_EQ(testCase.parsed, memoryUsageMebibytes(testCase.memory, &mebibytes))
         << testCase.memory;
      if (testCase.parsed)
      {
         EXPECT_DOUBLE_EQ(testCase.mebibytes, mebibytes) << testCase.memory;
      }
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
