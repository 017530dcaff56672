#pragma once
namespace rtl {
// Waits for the given number of milliseconds (<= 0: returns at once): the
// calling thread blocks, or, in a task of an event loop, the task is
// suspended (and a stopping loop ends the pause at once).
void Sleep(int milliseconds);
}  // namespace rtl
