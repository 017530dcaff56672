/*
 * Runs a session's start and end, counting both in process-wide atomics and destroying the page
 * before its data, and queues messages for the browser up to a fixed limit.
 */
#include "platform/web/form/application.h"

#include <atomic>

#include "platform/web/form/appform.h"

namespace {
std::atomic<std::uint64_t> started{0};
std::atomic<std::uint64_t> ended{0};
}  // namespace

TIWApplication::TIWApplication(rtl::String ip) : ip_(std::move(ip)) {
    // Relaxed order is enough, since the counters guard no other data.
    started.fetch_add(1, std::memory_order_relaxed);
}

TIWApplication::~TIWApplication() {
    // The page refers to Data without owning it, so it goes first.
    form_.reset();
    Data.reset();
    ended.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t TIWApplication::SessionsStarted() noexcept {
    return started.load(std::memory_order_relaxed);
}

std::uint64_t TIWApplication::SessionsEnded() noexcept {
    return ended.load(std::memory_order_relaxed);
}

void TIWApplication::ShowMessage(const rtl::String& text) {
    if (messages_.size() < kMaxMessages)
        messages_.push_back(text);
}
