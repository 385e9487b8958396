#include <shared_core/system/HeapMemory.hpp>

#include <malloc.h>

#include <algorithm>
#include <climits>

namespace tavrind {
namespace core {
namespace system {

void limitHeapArenas(std::size_t count)
{
   const std::size_t bounded = std::min<std::size_t>(std::max<std::size_t>(count, 1), INT_MAX);
   // Called at start, before the worker threads exist.
   // NOLINTNEXTLINE(concurrency-mt-unsafe)
   ::mallopt(M_ARENA_MAX, static_cast<int>(bounded));
}

void releaseFreedMemory()
{
   ::malloc_trim(0);
}

} // namespace system
} // namespace core
} // namespace tavrind
