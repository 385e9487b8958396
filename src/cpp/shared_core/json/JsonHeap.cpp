#include <shared_core/json/JsonHeap.hpp>

#include <malloc.h>

namespace tavrind {
namespace core {
namespace json {

void prepareHeapForDocuments()
{
   // Called once, before the program's threads start.
   // NOLINTNEXTLINE(concurrency-mt-unsafe)
   ::mallopt(M_MXFAST, 0);
   // NOLINTNEXTLINE(concurrency-mt-unsafe)
   ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeHeapBytes));
   // NOLINTNEXTLINE(concurrency-mt-unsafe)
   ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargestHeapBlockBytes));
}

} // namespace json
} // namespace core
} // namespace tavrind
