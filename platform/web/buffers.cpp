#include "platform/web/buffers.h"

#include <array>
#include <cstddef>

namespace web {
namespace {

// An I/O thread writes one answer at a time and most writes end at once, so a
// few spares cover it; the bounds keep what idle threads hold small.
constexpr std::size_t kSpares = 4;
constexpr std::size_t kSmallestKept = 4 * 1024;
constexpr std::size_t kLargestKept = 256 * 1024;

struct TSpares {
    std::array<std::string, kSpares> buffers;
    std::size_t count = 0;
};

TSpares& Spares() {
    thread_local TSpares spares;
    return spares;
}

}  // namespace

std::string TakeSpareBuffer() {
    TSpares& spares = Spares();
    if (spares.count == 0)
        return {};
    return std::move(spares.buffers[--spares.count]);
}

void GiveBackBuffer(std::string&& buffer) noexcept {
    // A buffer much larger than what it last held would be cleared past that
    // for nothing each time it is taken; it goes, and the next is made to size.
    const std::size_t capacity = buffer.capacity();
    if (capacity < kSmallestKept || capacity > kLargestKept ||
        capacity - buffer.size() > capacity / 4)
        return;
    TSpares& spares = Spares();
    if (spares.count == kSpares)
        return;
    buffer.resize(capacity);  // within its capacity: allocates nothing
    spares.buffers[spares.count++] = std::move(buffer);
}

}  // namespace web
