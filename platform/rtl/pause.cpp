/*
 * Hands the pause to the current task's suspension if there is one; its TWake result is dropped,
 * so callers learn nothing of a stop.
 */
#include "platform/rtl/pause.h"

#include <chrono>
#include <thread>

#include "platform/rtl/suspension.h"

namespace rtl {
void Sleep(int milliseconds) {
    if (milliseconds <= 0)
        return;
    if (TSuspension* suspension = TSuspension::Current()) {
        suspension->Sleep(std::chrono::milliseconds(milliseconds));
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
}  // namespace rtl
