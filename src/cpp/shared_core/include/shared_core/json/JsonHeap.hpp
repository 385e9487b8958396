/*
 * JsonHeap.hpp
 *
 * The process heap set up for JSON documents. Every value, member array and
 * longer string of a document is a heap block of its own (there is no pool
 * per document), so a large document is a great many small blocks, allocated
 * together and freed together.
 *
 * Call once at the start of a program, before its threads start.
 */
#ifndef SHARED_CORE_JSON_JSON_HEAP_HPP
#define SHARED_CORE_JSON_JSON_HEAP_HPP

#include <cstddef>

namespace tavrind {
namespace core {
namespace json {

// Freed memory that the heap keeps for the next documents rather than hand
// back to the system at once.
const std::size_t kKeptFreeHeapBytes = std::size_t(64) * 1024 * 1024;

// Without fast bins, each freed block is merged with its free neighbours at
// once, instead of being set aside and swept up with every other small
// block freed before it on the next large request, which made freeing a
// large document cost about twice as much. Keeping kKeptFreeHeapBytes of
// freed memory lets the next large document reuse pages that are already
// mapped instead of faulting fresh ones in.
void prepareHeapForDocuments();

} // namespace json
} // namespace core
} // namespace tavrind

#endif
