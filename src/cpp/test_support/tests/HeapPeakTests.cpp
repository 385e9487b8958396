#include <test_support/HeapPeak.hpp>

#include <cstddef>
#include <memory>

#include <unistd.h>

#include <gtest/gtest.h>

namespace tavrind {
namespace test {
namespace {

constexpr std::size_t kMebibyte = 1024 * 1024;

// A block with every page written through a volatile pointer, so that the
// allocation is neither left out by the compiler nor left unmapped.
std::unique_ptr<char[]> residentBlock(std::size_t size)
{
   std::unique_ptr<char[]> block(new char[size]);
   volatile char* bytes = block.get();
   const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
   for (std::size_t at = 0; at < size; at += page)
      bytes[at] = 1;
   return block;
}

// Whatever the build counts, a mark taken after the process held far more
// than it does now measures from now: a figure kept from the earlier peak
// would read no growth at all.
TEST(HeapPeakTest, AMarkAfterALargerEarlierPeakStillMeasuresALaterAllocation)
{
   constexpr std::size_t kEarlier = 128 * kMebibyte;
   constexpr std::size_t kLater = 32 * kMebibyte;
   // Allowance for pages that were resident before the mark and are reused.
   constexpr long kLeastGrowthKib = static_cast<long>(kLater * 3 / 4 / 1024);

   {
      const HeapPeak first;
      const std::unique_ptr<char[]> earlier = residentBlock(kEarlier);
      EXPECT_GE(first.growthKib(), static_cast<long>(kEarlier * 3 / 4 / 1024))
         << HeapPeak::measure();
   }

   const HeapPeak second;
   EXPECT_LT(second.growthKib(), kLeastGrowthKib) << HeapPeak::measure();
   const std::unique_ptr<char[]> later = residentBlock(kLater);
   EXPECT_GE(second.growthKib(), kLeastGrowthKib) << HeapPeak::measure();
}

} // namespace
} // namespace test
} // namespace tavrind
