#include "platform/web/service/notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <new>

namespace web::notify {
namespace {

void Send(const std::string& state) noexcept {
    // A manager that cannot be told is no reason to stop serving.
    (void)sd_notify(0, state.c_str());
}

// A status line is one line: a newline would start another assignment.
std::string StatusLine(std::string status) {
    for (char& c : status) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return "STATUS=" + status;
}

}  // namespace

void Ready(const std::string& status) noexcept {
    try {
        Send("READY=1\n" + StatusLine(status));
    } catch (const std::bad_alloc&) {
        // No room for the line: the manager is not told.
    }
}

void Stopping(const std::string& status) noexcept {
    try {
        Send("STOPPING=1\n" + StatusLine(status));
    } catch (const std::bad_alloc&) {
        // No room for the line: the manager is not told.
    }
}

void Status(const std::string& status) noexcept {
    try {
        Send(StatusLine(status));
    } catch (const std::bad_alloc&) {
        // No room for the line: the manager is not told.
    }
}

void Watchdog() noexcept {
    Send("WATCHDOG=1");
}

std::chrono::milliseconds WatchdogInterval() noexcept {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0)
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(std::max<uint64_t>(usec / 2000, 1));
}

}  // namespace web::notify
