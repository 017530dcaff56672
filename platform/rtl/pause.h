#pragma once
namespace rtl {
// Blocks the calling thread for the given number of milliseconds (<= 0: returns at once).
void Sleep(int milliseconds);
}  // namespace rtl
