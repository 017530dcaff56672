#pragma once
// The process's memory policy: how much each part keeps for its next use, and
// how freed memory leaves the process. This is the one module that knows the
// allocator (glibc's malloc); the parts state what they hold in their own
// terms and ask here how much of it to keep.
//
// Why memory stays resident after it is freed, left to the allocator alone:
// it raises its mapping threshold after each large block it frees, so later
// large blocks stay in its heaps; it keeps small freed blocks apart, unmerged,
// and 128 KiB free at the top of every heap; the heaps of threads other than
// the first shrink from the top only when a free merges into it; each thread
// caches the blocks it freed last, and they count as in use until that thread
// ends. Any of these keeps the pages of thousands of ended sessions resident.
// The policy below undoes the first three at start; the fourth is why a sweep
// that ends many sessions renews the server's threads before it gives back.
// And what lives as long as the process is made at start, so that it sits with
// the server's own memory rather than among the sessions' (the server makes
// Asio's strand mutexes then, for that reason).
#include <cstddef>

namespace rtl {

struct TMemoryPolicy {
    // A block of this many bytes or more is mapped on its own and goes back to
    // the system as soon as it is freed (an outsize reply's fields, a large page).
    std::size_t LargeBlock = 256 * 1024;
    // What a user session read in an event (a reply, say) stays with it after
    // the event's handler only while holding it costs at most this many bytes;
    // a page of 20 patients costs a few KiB.
    std::size_t KeptAfterEvent = 64 * 1024;
    // Page buffers a thread keeps for its next pages: those from SmallestKeptPage
    // to LargestKeptPage bytes, at most KeptPageBytes in all. The largest holds
    // the page of the longest grid a page shows, with room to spare.
    std::size_t SmallestKeptPage = 4 * 1024;
    std::size_t LargestKeptPage = 1024 * 1024;
    std::size_t KeptPageBytes = 32 * 1024 * 1024;
    // A sweep that ends this many sessions or more gives their memory back: the
    // threads' own caches first (idle workers end, I/O threads are renewed),
    // then the allocator's free pages.
    std::size_t ManySessionsEnded = 64;
};

// Makes policy the process's, and sets the allocator to match: blocks of
// LargeBlock or more mapped on their own, freed blocks merged with their free
// neighbours at once, no free space kept at the top of a heap. Until it is
// first called the defaults above hold, and the allocator keeps its own ways.
// Safe to call more than once and from any thread.
void SetMemoryPolicy(const TMemoryPolicy& policy) noexcept;

// The policy in effect; the reference stays valid, and the policy unchanged,
// until the process ends (a later SetMemoryPolicy puts another in effect).
const TMemoryPolicy& MemoryPolicy() noexcept;

// Gives the whole free pages inside the allocator's heaps back to the system.
// Blocks a thread keeps cached for itself count as in use until that thread
// ends. It walks every free block: for after many have been freed.
void GiveBackFreedMemory() noexcept;

}  // namespace rtl
