// The blocks a connection or a task's wait keeps for its operations' state,
// and the burst block a request's fields are kept in.
#include "platform/net/handlermemory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace {

template <class Memory>
bool Inside(const Memory& memory, const void* p) {
    const auto* first = reinterpret_cast<const unsigned char*>(&memory);
    const auto* at = static_cast<const unsigned char*>(p);
    return !std::less<>()(at, first) && std::less<>()(at, first + sizeof memory);
}

TEST(HandlerMemory, BlocksAreTakenWhileFreeAndFitTheHeapOtherwise) {
    net::THandlerMemory<2, 64> memory;
    void* a = memory.Allocate(64);
    void* b = memory.Allocate(1);
    void* c = memory.Allocate(8);     // both blocks taken
    void* big = memory.Allocate(65);  // fits no block
    EXPECT_TRUE(Inside(memory, a));
    EXPECT_TRUE(Inside(memory, b));
    EXPECT_NE(a, b);
    EXPECT_FALSE(Inside(memory, c));
    EXPECT_FALSE(Inside(memory, big));
    memory.Deallocate(a);
    void* again = memory.Allocate(32);
    EXPECT_EQ(again, a);  // a block given back is taken again
    for (void* p : {b, c, big, again}) memory.Deallocate(p);
}

TEST(BurstMemory, TakesInOrderUntilFullAndStartsOverOnceAllAreBack) {
    // Sizes of a request's fields in a block of 256: each starts on the next
    // 16 bytes; what passes the rest goes to the heap, and what follows may fit.
    struct Step {
        std::size_t size;
        bool inside;
    };
    const Step steps[] = {{40, true}, {100, true}, {1, true}, {200, false}, {50, true}, {32, false}};
    net::TBurstMemory<256> memory;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<void*> taken;
        for (const Step& s : steps) {
            void* p = memory.Allocate(s.size);
            EXPECT_EQ(Inside(memory, p), s.inside) << s.size;
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
            taken.push_back(p);
        }
        // Given back in another order; the block is whole again only at the last.
        for (auto p = taken.rbegin(); p != taken.rend(); ++p) memory.Deallocate(*p);
    }
    // One left out keeps the block in use: what follows it goes after it or to the heap.
    void* kept = memory.Allocate(200);
    void* gone = memory.Allocate(16);
    memory.Deallocate(gone);
    void* next = memory.Allocate(100);
    EXPECT_FALSE(Inside(memory, next));
    memory.Deallocate(next);
    memory.Deallocate(kept);
    void* fresh = memory.Allocate(200);
    EXPECT_TRUE(Inside(memory, fresh));
    memory.Deallocate(fresh);
}

}  // namespace
