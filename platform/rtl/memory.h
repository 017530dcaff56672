#pragma once
// How the process's memory allocator keeps freed memory, and giving it back to
// the system.

namespace rtl {

// From now on every block of kLargeBlock bytes or more is mapped on its own and
// goes back to the system as soon as it is freed. Without this the allocator
// raises that bound after each large block it frees, and later large blocks
// (an outsize reply's fields, for one) stay in its heaps, resident, after they
// are freed. Safe to call more than once and from any thread.
inline constexpr unsigned long kLargeBlock = 256 * 1024;
void ReturnLargeBlocksWhenFreed() noexcept;

// From now on a freed block is merged with its free neighbours at once, and a
// heap keeps no free space at its top once a free has emptied it. Without
// this the allocator keeps small freed blocks apart, unmerged, and 128 KiB
// free at the top of every heap; the heaps of threads other than the first
// shrink from the top only when a free merges into it, so either default
// leaves a heap emptied by many frees resident. Safe to call more than once
// and from any thread.
void MergeFreedBlocksAtOnce() noexcept;

// Gives the whole free pages inside the allocator's heaps back to the system.
// Blocks a thread keeps cached for itself count as in use until that thread
// ends. It walks every free block: for after many have been freed.
void GiveBackFreedMemory() noexcept;

}  // namespace rtl
