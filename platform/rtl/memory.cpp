#include "platform/rtl/memory.h"

#include <malloc.h>

namespace rtl {

void ReturnLargeBlocksWhenFreed() noexcept {
    // Setting the bound also ends the allocator's own raising of it.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock));
}

void MergeFreedBlocksAtOnce() noexcept {
    // No fast bins: a small block freed while its thread's cache is full goes
    // straight to the merging path, as every other free does.
    ::mallopt(M_MXFAST, 0);
    ::mallopt(M_TOP_PAD, 0);
}

void GiveBackFreedMemory() noexcept {
    ::malloc_trim(0);
}

}  // namespace rtl
