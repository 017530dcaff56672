#pragma once
// Spare buffers for answers, kept per thread: a page is written into memory an
// earlier answer on the same thread used, instead of into a fresh allocation
// that is then cleared and freed again for every request. A thread keeps a few
// buffers of a bounded size; any other is freed as usual.
#include <string>

namespace web {

// A buffer to write over: its size is its capacity and what it holds is left
// from its earlier use. Empty when this thread has no spare.
std::string TakeSpareBuffer();

// Keeps the string's memory for a later TakeSpareBuffer on this thread, or
// frees it (this thread already keeps enough, or it is too small or too large
// to be worth keeping, or much larger than what it holds).
void GiveBackBuffer(std::string&& buffer) noexcept;

}  // namespace web
