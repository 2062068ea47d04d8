#include "ext/proc/Heap.h"

#include <malloc.h>

#include <mutex>

namespace ext {

void heap_keep_large_blocks() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The largest threshold the allocator accepts; the trim threshold is twice it, as the
        // allocator's own adjustment would set it once it has seen a block of that size freed.
        constexpr int kLargestHeapBlock = 32 * 1024 * 1024;
        ::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
        ::mallopt(M_TRIM_THRESHOLD, 2 * kLargestHeapBlock);
    });
}

}  // namespace ext
