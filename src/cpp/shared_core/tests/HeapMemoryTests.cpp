#include <shared_core/system/HeapMemory.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

// The C library's own allocator. The trim works on its heap, which under a
// sanitizer serves nothing else: the sanitizer's allocator stands in for
// malloc.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* block);

namespace tavrind {
namespace core {
namespace system {
namespace {

TEST(HeapMemoryTest, ReleasesAskedForFromManyThreadsAtOnceAreAllServed)
{
   // Each thread frees a large block and asks for the release; the requests
   // that come while one waits join it, and none is left unserved. (How long
   // they take is no measure here: a loaded machine takes any time.)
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
   waitForRequestedReleases();
   releaseFreedMemory();
}

// How many pages wholly inside the blocks are in memory, leaving out the
// first bytes of each, where a freed block keeps the heap's links.
std::size_t residentPages(const std::vector<char*>& blocks, std::size_t blockSize)
{
   const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
   const std::size_t links = 64;
   std::size_t resident = 0;
   for (char* block : blocks)
   {
      const std::uintptr_t start =
         (reinterpret_cast<std::uintptr_t>(block) + links + page - 1) / page * page;
      const std::uintptr_t end =
         (reinterpret_cast<std::uintptr_t>(block) + blockSize) / page * page;
      std::vector<unsigned char> pages((end - start) / page);
      if (pages.empty() ||
          ::mincore(reinterpret_cast<void*>(start), end - start, pages.data()) != 0)
         continue;
      for (unsigned char state : pages)
         resident += state & 1;
   }
   return resident;
}

TEST(HeapMemoryTest, TheTrimmingThreadGivesFreedPagesBack)
{
   // Every other block is freed: holes in the middle of the heap, which no
   // free gives back by itself (only the heap's top shrinks on free), and
   // together more free memory than the trim is worth starting for. A block
   // stays below the size the heap hands to a mapping of its own.
   const std::size_t blockSize = 96 * 1024;
   const std::size_t holes = 400;
   std::vector<char*> kept;
   std::vector<char*> freed;
   for (std::size_t i = 0; i < 2 * holes; ++i)
   {
      char* block = static_cast<char*>(__libc_malloc(blockSize));
      ASSERT_NE(nullptr, block);
      std::memset(block, 1, blockSize);
      (i % 2 == 0 ? freed : kept).push_back(block);
   }
   for (char* block : freed)
      __libc_free(block);
   const std::size_t before = residentPages(freed, blockSize);

   releaseFreedMemorySoon();
   waitForRequestedReleases();
   const std::size_t after = residentPages(freed, blockSize);
   for (char* block : kept)
      __libc_free(block);

   EXPECT_GT(before, holes * 16) << "the freed blocks should still be in memory before the trim";
   EXPECT_EQ(0u, after) << before << " pages before the trim";
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace tavrind
