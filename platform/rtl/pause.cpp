#include "platform/rtl/pause.h"

#include <chrono>
#include <thread>

namespace rtl {
void Sleep(int milliseconds) {
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
}  // namespace rtl
