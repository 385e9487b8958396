/*
 * HeapMemory.hpp
 *
 * What the process heap keeps of the memory it was given: how many arenas it
 * may make, and handing the freed pages of every arena back to the system.
 *
 * limitHeapArenas is for the start of a program, before its worker threads
 * first allocate; releaseFreedMemory and releaseFreedMemorySoon may be
 * called from any thread at any time (the heap takes each arena's own
 * lock). releaseFreedMemorySoon hands the work to the trimming thread, which
 * starts on its first request and then waits for the next for the rest of
 * the process (detached, owned by no one); its mutex guards the pending
 * request and the count of requests made and served, and is taken alone.
 */
#ifndef SHARED_CORE_SYSTEM_HEAP_MEMORY_HPP
#define SHARED_CORE_SYSTEM_HEAP_MEMORY_HPP

#include <cstddef>

namespace tavrind {
namespace core {
namespace system {

// At most `count` heap arenas (at least 1). Without a bound the heap makes an
// arena for each thread that meets a busy one, up to eight per processor, and
// each arena keeps the peak of what was freed into it: a pool of threads that
// all parse large lists in turn holds several times their size.
void limitHeapArenas(std::size_t count);

// Hands the free pages of every arena back to the system: after a large
// document has been built, used and freed, the heap otherwise keeps its
// peak for good.
void releaseFreedMemory();

// releaseFreedMemory on the trimming thread, a second after the request,
// so that what the caller is about to free is gone by then; returns at once.
// The release walks every free block of every arena and gives back their
// pages, which after a list of thousands of objects takes long enough
// (tens of ms) to hold up an I/O thread's other work. Requests made
// meanwhile join the one waiting; one made while a release runs gets one
// more. A heap that holds less than half of json::kKeptFreeHeapBytes of
// free memory is left as it is.
void releaseFreedMemorySoon();

// Returns once the releases asked for by every releaseFreedMemorySoon made
// before this call have run (or left a heap with too little free memory as
// it is): for a caller that must see the memory given back, such as a test.
void waitForRequestedReleases();

} // namespace system
} // namespace core
} // namespace tavrind

#endif
