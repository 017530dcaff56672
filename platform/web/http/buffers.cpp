#include "platform/web/http/buffers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "platform/rtl/memory.h"

namespace web {
namespace {

// An I/O thread writes one answer at a time on a connection, and a large page
// is written to its connection a while after it was made: as many spares as
// its connections have pages being written. The memory policy's bounds keep
// what a thread holds within reach of its busiest moment (an idle thread's
// spares go when the I/O threads are renewed).
constexpr std::size_t kSpares = 64;

// Not cleared: every byte a page holds is written before it is sent.
char* Allocate(std::size_t n) {
    return static_cast<char*>(::operator new(n));
}

void Free(char* p) noexcept {
    ::operator delete(p);
}

struct TSpare {
    char* data = nullptr;
    std::size_t capacity = 0;
};

struct TSpares {
    std::array<TSpare, kSpares> spares{};
    std::size_t count = 0;
    std::size_t bytes = 0;  // the spares' capacities
    TSpares() = default;
    TSpares(const TSpares&) = delete;
    TSpares& operator=(const TSpares&) = delete;
    ~TSpares() {
        for (std::size_t i = 0; i < count; ++i) Free(spares[i].data);
    }
};

TSpares& Spares() {
    thread_local TSpares spares;
    return spares;
}

}  // namespace

TPageBuffer TPageBuffer::Take(std::size_t room) {
    TSpares& s = Spares();
    TPageBuffer b;
    if (s.count != 0) {
        // The smallest spare with the room, else the largest (grown below).
        std::size_t pick = 0;
        for (std::size_t i = 1; i < s.count; ++i) {
            const std::size_t c = s.spares[i].capacity;
            const std::size_t best = s.spares[pick].capacity;
            const bool fits = c >= room;
            if (fits != (best >= room) ? fits : (fits ? c < best : c > best))
                pick = i;
        }
        b.data_ = s.spares[pick].data;
        b.capacity_ = s.spares[pick].capacity;
        s.bytes -= b.capacity_;
        s.spares[pick] = s.spares[--s.count];
        s.spares[s.count] = TSpare{};
    }
    b.Reserve(room);
    return b;
}

void TPageBuffer::Reserve(std::size_t n) {
    if (n <= capacity_)
        return;
    char* grown = Allocate(n);
    if (size_ != 0)
        std::memcpy(grown, data_, size_);
    Free(data_);
    data_ = grown;
    capacity_ = n;
}

void TPageBuffer::GiveBack() noexcept {
    if (data_ == nullptr)
        return;
    char* data = data_;
    const std::size_t capacity = capacity_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    const rtl::TMemoryPolicy& policy = rtl::MemoryPolicy();
    if (capacity < policy.SmallestKeptPage || capacity > policy.LargestKeptPage)
        return Free(data);
    TSpares& s = Spares();
    if (s.count < kSpares && s.bytes + capacity <= policy.KeptPageBytes) {
        s.spares[s.count++] = TSpare{data, capacity};
        s.bytes += capacity;
        return;
    }
    // Full: the smaller of the smallest spare and this one goes.
    auto smallest =
        std::min_element(s.spares.begin(), s.spares.begin() + static_cast<std::ptrdiff_t>(s.count),
                         [](const TSpare& a, const TSpare& b) { return a.capacity < b.capacity; });
    if (s.count == 0 || smallest->capacity >= capacity ||
        s.bytes - smallest->capacity + capacity > policy.KeptPageBytes)
        return Free(data);
    Free(smallest->data);
    s.bytes += capacity - smallest->capacity;
    *smallest = TSpare{data, capacity};
}

std::size_t SparePageBuffers() {
    return Spares().count;
}

}  // namespace web
