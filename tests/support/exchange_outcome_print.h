#pragma once
// How a test's failed check shows an ExchangeOutcome: its name and its code
// ("NoEcho (-10)"), where gtest would otherwise print the enum's raw bytes.
#include <cstdint>
#include <ostream>

#include "app/UserSessionUnit.h"

inline void PrintTo(ExchangeOutcome outcome, std::ostream* os) {
    const char* name = "not an outcome";
    switch (outcome) {
        case ExchangeOutcome::Ok:
            name = "Ok";
            break;
        case ExchangeOutcome::NoConnection:
            name = "NoConnection";
            break;
        case ExchangeOutcome::NotSent:
            name = "NotSent";
            break;
        case ExchangeOutcome::NoEcho:
            name = "NoEcho";
            break;
        case ExchangeOutcome::Late:
            name = "Late";
            break;
    }
    *os << name << " (" << static_cast<std::int32_t>(outcome) << ")";
}
