#pragma once
// How the process's memory allocator treats large blocks.

namespace rtl {

// From now on every block of kLargeBlock bytes or more is mapped on its own and
// goes back to the system as soon as it is freed. Without this the allocator
// raises that bound after each large block it frees, and later large blocks
// (an outsize reply's fields, for one) stay in its heaps, resident, after they
// are freed. Safe to call more than once and from any thread.
inline constexpr unsigned long kLargeBlock = 256 * 1024;
void ReturnLargeBlocksWhenFreed() noexcept;

}  // namespace rtl
