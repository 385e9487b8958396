/*
 * HeapMemory.hpp
 *
 * What the process heap keeps of the memory it was given: how many arenas it
 * may make, and handing the freed pages of every arena back to the system.
 *
 * limitHeapArenas is for the start of a program, before its worker threads
 * first allocate; releaseFreedMemory may be called from any thread at any
 * time (the heap takes each arena's own lock).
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

} // namespace system
} // namespace core
} // namespace tavrind

#endif
