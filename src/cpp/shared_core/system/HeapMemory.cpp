#include <shared_core/system/HeapMemory.hpp>

#include <shared_core/json/JsonHeap.hpp>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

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

namespace {

// Free memory in the heap below which the trimming thread leaves it be.
constexpr std::size_t kWorthReleasingBytes = json::kKeptFreeHeapBytes / 2;

// How long a request waits before the release: a list asks while its own
// objects still live, and they are freed once its handler returns. Requests
// that come meanwhile join it.
constexpr std::chrono::seconds kReleaseDelay(1);

struct Trimming
{
   std::mutex mutex;
   std::condition_variable requested;
   std::condition_variable served;
   bool pending = false;
   bool started = false;
   // Requests numbered in turn, and the last one a finished release covered.
   std::uint64_t lastRequest = 0;
   std::uint64_t lastServed = 0;
};

// With the mutex held: the release that covered requests up to `request`
// has run.
void markServed(Trimming& state, std::uint64_t request)
{
   state.lastServed = std::max(state.lastServed, request);
   state.served.notify_all();
}

Trimming& trimming()
{
   // Never destroyed: the detached thread may wait on it at exit.
   static Trimming* const state = new Trimming();
   return *state;
}

void trimOnRequest()
{
   Trimming& state = trimming();
   std::unique_lock<std::mutex> lock(state.mutex);
   for (;;)
   {
      state.requested.wait(lock, [&state] { return state.pending; });
      lock.unlock();
      std::this_thread::sleep_for(kReleaseDelay);
      lock.lock();
      state.pending = false;
      const std::uint64_t covered = state.lastRequest;
      lock.unlock();
      // A heap with little free memory has little to give back; walking it
      // would only make the pages in use now fault in again.
      if (::mallinfo2().fordblks >= kWorthReleasingBytes)
         releaseFreedMemory();
      lock.lock();
      markServed(state, covered);
   }
}

} // anonymous namespace

void releaseFreedMemorySoon()
{
   Trimming& state = trimming();
   std::uint64_t request = 0;
   {
      std::lock_guard<std::mutex> lock(state.mutex);
      request = ++state.lastRequest;
      state.pending = true;
      if (state.started)
      {
         state.requested.notify_one();
         return;
      }
      try
      {
         std::thread(trimOnRequest).detach();
         state.started = true;
         return;
      }
      catch (const std::system_error&)
      {
         // No thread to be had now: this release runs here, and the next
         // request tries again.
         state.pending = false;
      }
   }
   releaseFreedMemory();
   std::lock_guard<std::mutex> lock(state.mutex);
   markServed(state, request);
}

void waitForRequestedReleases()
{
   Trimming& state = trimming();
   std::unique_lock<std::mutex> lock(state.mutex);
   const std::uint64_t request = state.lastRequest;
   state.served.wait(lock, [&state, request] { return state.lastServed >= request; });
}

} // namespace system
} // namespace core
} // namespace tavrind
