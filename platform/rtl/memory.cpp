#include "platform/rtl/memory.h"

#include <malloc.h>

namespace rtl {

void ReturnLargeBlocksWhenFreed() noexcept {
    // Setting the bound also ends the allocator's own raising of it.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock));
}

}  // namespace rtl
