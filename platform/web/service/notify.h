#pragma once
// What the service manager is told of the service's state, by the sd_notify
// protocol (the datagram socket systemd names in NOTIFY_SOCKET): ready once
// the server listens, stopping once a stop has begun, a status line, and the
// watchdog's keep-alive. Where no manager listens (NOTIFY_SOCKET unset, as
// outside systemd or under Type=exec) every call does nothing. None throws.
#include <chrono>
#include <string>

namespace web::notify {

// READY=1, with the status line.
void Ready(const std::string& status) noexcept;
// STOPPING=1, with the status line.
void Stopping(const std::string& status) noexcept;
// STATUS=, a line the manager shows (systemctl status).
void Status(const std::string& status) noexcept;
// WATCHDOG=1: the service is alive. Send at least every WatchdogInterval().
void Watchdog() noexcept;
// How often the manager wants to hear WATCHDOG=1 (WatchdogSec=), halved so
// that a late beat still arrives in time; zero when no watchdog is asked for.
std::chrono::milliseconds WatchdogInterval() noexcept;

}  // namespace web::notify
