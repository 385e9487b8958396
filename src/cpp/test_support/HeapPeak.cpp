#include <test_support/HeapPeak.hpp>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRIND_TEST_HEAP_HOOKS 1
// The sanitizers' allocator interface (sanitizer/allocator_interface.h,
// which not every compiler installs).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloced)(const volatile void*, std::size_t),
                                              void (*freed)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* block);
}
#endif

namespace tavrind {
namespace test {
namespace {

#if defined(TAVRIND_TEST_HEAP_HOOKS)

// The bytes allocated less those freed since the hooks were installed, and
// the most of it since the last mark.
std::atomic<long long> heapHeld{0};
std::atomic<long long> heapPeak{0};

void countAllocation(const volatile void*, std::size_t size)
{
   const long long held =
      heapHeld.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
   long long peak = heapPeak.load();
   while (held > peak && !heapPeak.compare_exchange_weak(peak, held))
   {}
}

// Called before the block is given back, while its size is still known.
void countFree(const volatile void* block)
{
   heapHeld.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(block)));
}

long long markHeld()
{
   static std::once_flag installed;
   std::call_once(installed, [] {
      (void)__sanitizer_install_malloc_and_free_hooks(countAllocation, countFree);
   });
   const long long held = heapHeld.load();
   heapPeak.store(held);
   return held;
}

long long peakHeld()
{
   return heapPeak.load();
}

#else

long long residentPeakBytes()
{
   std::ifstream status("/proc/self/status");
   std::string line;
   while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0)
         return std::atoll(line.c_str() + 6) * 1024;
   return 0;
}

// The kernel keeps the peak for the process's whole life: after an earlier,
// larger peak a mark would read no growth at all, whatever follows. "5" in
// clear_refs sets the peak back to the resident size of the moment.
long long markHeld()
{
   std::ofstream clearRefs("/proc/self/clear_refs");
   clearRefs << "5";
   clearRefs.close();
   if (clearRefs.fail())
      ADD_FAILURE() << "the peak resident size cannot be restarted through "
                       "/proc/self/clear_refs, so no growth from a mark can be measured";
   return residentPeakBytes();
}

long long peakHeld()
{
   return residentPeakBytes();
}

#endif

} // namespace

HeapPeak::HeapPeak() : start_(markHeld()) {}

long HeapPeak::growthKib() const
{
   return static_cast<long>((peakHeld() - start_) / 1024);
}

const char* HeapPeak::measure()
{
#if defined(TAVRIND_TEST_HEAP_HOOKS)
   return "heap";
#else
   return "peak resident size";
#endif
}

} // namespace test
} // namespace tavrind
