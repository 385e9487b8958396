/*
 * Checks the CPU affinity calls against the kernel's own mask, read directly with
 * sched_getaffinity. A CpuAffinity is a list of flags indexed by CPU number. The mask saved by the
 * fixture says which CPUs the thread may use, so tests that narrow the affinity pick their CPU
 * from it.
 */
#include <core/system/PosixSched.hpp>

#include <cerrno>

#include <sched.h>

#include <shared_core/Error.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace system {
namespace {

// Keeps the thread's kernel mask as it was before the test and puts it back.
class CpuAffinityTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      CPU_ZERO(&saved_);
      ASSERT_EQ(0, ::sched_getaffinity(0, sizeof(saved_), &saved_));
   }

   // Also runs after a fatal assertion in a test, so a narrowed mask does not carry over to later
   // tests.
   void TearDown() override { EXPECT_EQ(0, ::sched_setaffinity(0, sizeof(saved_), &saved_)); }

   int firstAllowedCpu() const
   {
      for (int i = 0; i < CPU_SETSIZE; ++i)
      {
         if (CPU_ISSET(i, &saved_))
            return i;
      }
      return -1;
   }

   cpu_set_t saved_;
};

TEST_F(CpuAffinityTest, EmptyAffinityHasOneFlagPerOnlineCpu)
{
   CpuAffinity cpus = makeEmptyCpuAffinity();
   EXPECT_EQ(static_cast<std::size_t>(onlineCpuCount()), cpus.size());
   EXPECT_GT(onlineCpuCount(), 0);
   EXPECT_TRUE(cpuAffinityIsEmpty(cpus));
   EXPECT_TRUE(cpuAffinityIsEmpty(CpuAffinity()));
   EXPECT_FALSE(cpuAffinityIsEmpty(CpuAffinity{false, false, true}));
}

TEST_F(CpuAffinityTest, GetMatchesKernelMask)
{
   CpuAffinity cpus;
   ASSERT_FALSE(getCpuAffinity(&cpus));
   ASSERT_EQ(static_cast<std::size_t>(onlineCpuCount()), cpus.size());
   for (std::size_t i = 0; i < cpus.size(); ++i)
      EXPECT_EQ(static_cast<bool>(CPU_ISSET(i, &saved_)), cpus[i]) << "cpu " << i;
}

TEST_F(CpuAffinityTest, SetSingleCpuThenGetGivesOnlyThatCpu)
{
   int cpu = firstAllowedCpu();
   ASSERT_GE(cpu, 0);
   // wanted has one flag per online CPU, so the CPU number has to be below that count to index it.
   ASSERT_LT(cpu, onlineCpuCount());

   CpuAffinity wanted = makeEmptyCpuAffinity();
   wanted[cpu] = true;
   ASSERT_FALSE(setCpuAffinity(wanted));

   // Two set flags at the start show that the call replaces old contents.
   CpuAffinity actual = {true, true};
   ASSERT_FALSE(getCpuAffinity(&actual));
   EXPECT_EQ(wanted, actual);
}

TEST_F(CpuAffinityTest, FlagsFrom1024OnAreIgnored)
{
   int cpu = firstAllowedCpu();
   ASSERT_GE(cpu, 0);

   // Flags 1024 to 1099 stay true and have to be dropped, so the kernel mask ends up with just
   // cpu.
   CpuAffinity wanted(1100, true);
   for (int i = 0; i < 1024; ++i)
      wanted[i] = (i == cpu);
   ASSERT_FALSE(setCpuAffinity(wanted));

   cpu_set_t kernel;
   CPU_ZERO(&kernel);
   ASSERT_EQ(0, ::sched_getaffinity(0, sizeof(kernel), &kernel));
   EXPECT_EQ(1, CPU_COUNT(&kernel));
   EXPECT_TRUE(CPU_ISSET(cpu, &kernel));
}

TEST_F(CpuAffinityTest, EmptySetIsRefusedWithSystemError)
{
   // The kernel refuses a mask without any CPU with EINVAL and keeps the old one.
   Error error = setCpuAffinity(makeEmptyCpuAffinity());
   EXPECT_EQ(EINVAL, error.getCode());
   EXPECT_EQ("system", error.getName());

   cpu_set_t kernel;
   CPU_ZERO(&kernel);
   ASSERT_EQ(0, ::sched_getaffinity(0, sizeof(kernel), &kernel));
   EXPECT_TRUE(CPU_EQUAL(&kernel, &saved_));
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace tavrind
