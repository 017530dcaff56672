#pragma once
// A seam for allocation failure in tests: the binary that links
// failing_allocator.cpp has its global operator new replaced by one that, once
// armed, makes its next allocation of at least a given size fail, on whichever
// thread asks, with the failure of the test's choosing. One failure per arming.
#include <cstddef>

namespace testsupport {

enum class AllocationFailure {
    BadAlloc,       // std::bad_alloc, as a real shortage gives
    StandardError,  // a std::runtime_error, standing for any standard exception
    NonStandard,    // an int, standing for an exception of no standard type
};

void FailNextAllocation(std::size_t atLeast, AllocationFailure kind);
void Disarm();
// True once an armed failure has been given.
bool AllocationFailed();

}  // namespace testsupport
