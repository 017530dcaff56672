/*
 * Draws numbers from one locked Mersenne Twister and bytes from the kernel, two sources that share
 * nothing. The generator is created on first use, already seeded from the clock, so Random also
 * works before Randomize, which restarts the sequence.
 */
#include "platform/rtl/random.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>

namespace rtl {
namespace {

// One generator for the process, guarded: draws from many threads never race.
struct SharedGenerator {
    std::mutex lock;
    std::mt19937 engine{static_cast<std::mt19937::result_type>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count())};
};

SharedGenerator& Shared() {
    static SharedGenerator g;
    return g;
}

}  // namespace

void Randomize() {
    auto& g = Shared();
    const std::scoped_lock guard(g.lock);
    g.engine.seed(static_cast<std::mt19937::result_type>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count()));
}

std::uint32_t Random(std::uint32_t range) {
    // Also keeps range - 1 from wrapping to the largest 32-bit value when range is 0.
    if (range <= 1)
        return 0;
    auto& g = Shared();
    std::uniform_int_distribution<std::uint32_t> pick(0, range - 1);
    const std::scoped_lock guard(g.lock);
    return pick(g.engine);
}

void SecureRandomBytes(void* buf, std::size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop
        // continues until len is used up.
        const ssize_t got = getrandom(p, len, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("the system's random source failed");
        }
        p += got;
        len -= static_cast<std::size_t>(got);
    }
}

}  // namespace rtl
