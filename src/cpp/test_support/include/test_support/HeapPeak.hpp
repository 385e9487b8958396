/*
 * HeapPeak.hpp
 *
 * The most memory the process held at once since a mark, for a test that
 * bounds what the code under test holds. Under a sanitizer its allocator's
 * hooks count every allocation and free as it happens, so the figure is the
 * heap the program itself asked for: the sanitizer's shadow, quarantine and
 * caches, which move the resident size by tens of megabytes with the load
 * and the threads' timing, are not in it. The plain allocator has no such
 * hooks; there the figure is the growth of the peak resident size (VmHWM),
 * which that allocator keeps close to what was allocated. A mark sets that
 * peak back to the resident size of the moment, so an earlier, larger peak
 * of the process does not hide what follows; a mark that cannot do so fails
 * the running test.
 *
 * Threads: any; the counts are atomic. The first mark installs the hooks
 * for the rest of the process. One mark at a time: a mark restarts the
 * peak for every mark alive, in every build.
 */
#ifndef TEST_SUPPORT_HEAP_PEAK_HPP
#define TEST_SUPPORT_HEAP_PEAK_HPP

namespace tavrind {
namespace test {

class HeapPeak
{
public:
   // The mark: the peak starts again from what is held now.
   HeapPeak();

   // The most held at once since the mark, less what was held at it.
   long growthKib() const;

   // What the figures count, for messages: "heap" or "peak resident size".
   static const char* measure();

private:
   long long start_;
};

} // namespace test
} // namespace tavrind

#endif
