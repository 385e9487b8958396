#include <shared_core/system/HeapMemory.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace system {
namespace {

TEST(HeapMemoryTest, ReleasesAskedForFromManyThreadsReturnAtOnce)
{
   // Each thread frees a large block and asks for the release; no request
   // waits for the trimming thread, however many come at once.
   const auto start = std::chrono::steady_clock::now();
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; ++t)
   {
      threads.emplace_back([] {
         for (int i = 0; i < 50; ++i)
         {
            std::string block(std::size_t(1) << 20, 'x');
            block.clear();
            block.shrink_to_fit();
            releaseFreedMemorySoon();
         }
      });
   }
   for (std::thread& thread : threads)
      thread.join();
   releaseFreedMemory();
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace tavrind
