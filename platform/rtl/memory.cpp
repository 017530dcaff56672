#include "platform/rtl/memory.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace rtl {
namespace {

const TMemoryPolicy kDefaults;

// Every policy ever set stays, unchanged, until the process ends, so that a
// part that read the one in effect may go on reading it while a later server
// sets another. Servers set the same one almost always: it is kept once.
std::atomic<const TMemoryPolicy*> current{&kDefaults};
std::mutex setLock;
std::vector<std::unique_ptr<const TMemoryPolicy>> set;

bool Same(const TMemoryPolicy& a, const TMemoryPolicy& b) {
    return a.LargeBlock == b.LargeBlock && a.KeptAfterEvent == b.KeptAfterEvent &&
           a.SmallestKeptPage == b.SmallestKeptPage && a.LargestKeptPage == b.LargestKeptPage &&
           a.KeptPageBytes == b.KeptPageBytes && a.ManySessionsEnded == b.ManySessionsEnded;
}

}  // namespace

void SetMemoryPolicy(const TMemoryPolicy& policy) noexcept {
    {
        const std::scoped_lock guard(setLock);
        const TMemoryPolicy* kept = Same(policy, kDefaults) ? &kDefaults : nullptr;
        for (const auto& p : set) {
            if (kept == nullptr && Same(*p, policy))
                kept = p.get();
        }
        if (kept == nullptr) {
            try {
                set.push_back(std::make_unique<const TMemoryPolicy>(policy));
                kept = set.back().get();
            } catch (const std::bad_alloc&) {  // the policy before stays
                return;
            }
        }
        current.store(kept, std::memory_order_release);
    }
    // Setting the threshold also ends the allocator's own raising of it.
    ::mallopt(M_MMAP_THRESHOLD,
              static_cast<int>(std::min<std::size_t>(policy.LargeBlock, INT_MAX)));
    // No fast bins: a small block freed while its thread's cache is full goes
    // straight to the merging path, as every other free does.
    ::mallopt(M_MXFAST, 0);
    ::mallopt(M_TOP_PAD, 0);
}

const TMemoryPolicy& MemoryPolicy() noexcept {
    return *current.load(std::memory_order_acquire);
}

void GiveBackFreedMemory() noexcept {
    ::malloc_trim(0);
}

}  // namespace rtl
