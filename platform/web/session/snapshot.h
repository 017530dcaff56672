#pragma once
// web::TSessionSnapshot: what the session store keeps of one session, and its
// versioned form (a format of ours, not a memory image).
//
//   version (1 byte) | token | logged in | last request (ms of the clock's
//   wall time) | the browser's address | alerts not yet shown | form name |
//   the form's record (formstate.h) | the application's record (the user
//   session's own state, usersessionbase.h) | the form's focus (formstate.h)
//
// Version 1 had no focus; it is still read (with an empty Focus), so that
// sessions written by an instance of the earlier build move to this one.
//
// EncodeSnapshot returns the bytes, or nothing when they would pass
// kMaxSnapshotBytes (such a session stays in its process only). DecodeSnapshot
// returns nothing for bytes of another version, or that are not a whole
// snapshot (see statecodec.h): it never throws for what it is given.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/text.h"

namespace web {

inline constexpr unsigned char kSnapshotVersion = 2;
inline constexpr std::size_t kMaxSnapshotBytes = 256 * 1024;

struct TSessionSnapshot {
    std::string Token;
    bool LoggedIn = false;
    std::int64_t LastRequestMs = 0;
    rtl::String Ip;
    std::vector<rtl::String> Messages;
    std::string FormName;
    std::string Form;  // SaveFormState's record
    std::string Data;  // the user session's record
    std::string Focus; // SaveFormFocus's record; empty: none was kept
};

std::optional<std::string> EncodeSnapshot(const TSessionSnapshot& snapshot);
std::optional<TSessionSnapshot> DecodeSnapshot(std::string_view bytes);

}  // namespace web
