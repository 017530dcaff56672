#include "platform/rtl/suspension.h"

namespace rtl {
namespace {

thread_local TSuspension* current = nullptr;

}  // namespace

// Not inlined: a caller that waits reads the thread's value afresh after the
// wait, never an address computed on the thread it was suspended on.
[[gnu::noinline]] TSuspension* TSuspension::Current() noexcept {
    return current;
}

[[gnu::noinline]] void TSuspension::MakeCurrent(TSuspension* suspension) noexcept {
    current = suspension;
}

}  // namespace rtl
