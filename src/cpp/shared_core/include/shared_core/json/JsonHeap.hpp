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

// Blocks up to this size come from the heap's own pages, which the next
// block reuses once this one is freed; larger ones are mappings of their
// own, given back when freed. It lies above every block that a message
// needs again and again (a JSON text, an output message's frame: at most
// 1 MiB once escaped), and below the bodies of large list pages, which
// would otherwise stay in the heap between re-lists: at 16 MiB the plugin
// kept about 150 MB after a minute of pod re-lists of 5,000 jobs, at 4 MiB
// about 75 MB.
const std::size_t kLargestHeapBlockBytes = std::size_t(4) * 1024 * 1024;

// Without fast bins, each freed block is merged with its free neighbours at
// once, instead of being set aside and swept up with every other small
// block freed before it on the next large request, which made freeing a
// large document cost about twice as much. Keeping kKeptFreeHeapBytes of
// freed memory lets the next large document reuse pages that are already
// mapped instead of faulting fresh ones in. Setting the trim threshold
// also stops the heap from moving its mapping threshold with the blocks it
// sees freed, which would leave it at its start, 128 KiB: every larger
// block (a JSON writer's text, a frame of output, a growing reply body)
// would then be mapped and unmapped each time, and its pages faulted in
// afresh. The threshold is therefore set as well, to
// kLargestHeapBlockBytes. What the heap keeps after a large document is
// handed back by releasing the freed memory (system/HeapMemory.hpp).
void prepareHeapForDocuments();

} // namespace json
} // namespace core
} // namespace tavrind

#endif
