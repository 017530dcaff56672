#pragma once
// The process-wide pseudo-random generator. Randomize seeds it once at start-up;
// Random may be called from any number of threads at once.
#include <cstddef>
#include <cstdint>

namespace rtl {

// Seeds from the high-resolution counter. Called once, before the server starts.
void Randomize();
// A value drawn uniformly from 0 .. range-1 (range >= 1).
std::uint32_t Random(std::uint32_t range);

// Fills buf with bytes from the operating system's random source (for secrets).
void SecureRandomBytes(void* buf, std::size_t len);

}  // namespace rtl
