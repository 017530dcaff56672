/*
 * Replaces the global new and delete with forms over malloc and free that can be made to fail
 * once. FailNextAllocation arms a shared atomic threshold, and the first large enough request on
 * any thread clears it and throws the chosen failure.
 */
#include "tests/support/failing_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace testsupport {
namespace {

std::atomic<std::size_t> threshold{0};  // 0: not armed
std::atomic<int> failureKind{0};
std::atomic<bool> failed{false};

void* Allocate(std::size_t size) {
    const std::size_t at = threshold.load(std::memory_order_relaxed);
    if (at != 0 && size >= at) {
        std::size_t expected = at;
        // Of several threads that get here together, one swaps the threshold to 0 and fails; the
        // others allocate normally. Disarming comes before the throw because building the
        // runtime_error may itself allocate.
        if (threshold.compare_exchange_strong(expected, 0)) {
            failed = true;
            switch (static_cast<AllocationFailure>(failureKind.load())) {
                case AllocationFailure::BadAlloc:
                    throw std::bad_alloc();
                case AllocationFailure::StandardError:
                    throw std::runtime_error("allocation refused by the test");
                case AllocationFailure::NonStandard:
                    throw 42;
            }
        }
    }
    // malloc(0) may return null, which would look like a shortage.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

}  // namespace

void FailNextAllocation(std::size_t atLeast, AllocationFailure kind) {
    failed = false;
    failureKind = static_cast<int>(kind);
    // Stored last, since this arms the failure: the kind must already be in place. 0 becomes 1
    // because 0 means not armed.
    threshold = atLeast == 0 ? 1 : atLeast;
}

// Leaves the record of a failure already given.
void Disarm() {
    threshold = 0;
}

bool AllocationFailed() {
    return failed.load();
}

}  // namespace testsupport

void* operator new(std::size_t size) {
    return testsupport::Allocate(size);
}
void* operator new[](std::size_t size) {
    return testsupport::Allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
// The no-throw forms go through the same allocator, so that every pair of
// allocation and release here matches (the library's temporary buffers use them).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // Turns each kind of failure, the thrown int too, into null.
    try {
        return testsupport::Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return testsupport::Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
