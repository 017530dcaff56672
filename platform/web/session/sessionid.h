#pragma once
// Session ids, event tokens and the cookie that carries the id: how they are
// made (16 bytes from the system's random source, as 32 lowercase hex digits),
// how the id is found in a request's Cookie header, and how a posted token is
// compared without telling by its timing how much of it was right.
#include <cstddef>
#include <string>
#include <string_view>

namespace web {

// Bytes of randomness in a session id and in an event token.
inline constexpr std::size_t kSessionIdBytes = 16;

// `bytes` bytes from the system's random source, as lowercase hex. Throws
// std::runtime_error when the source fails, std::bad_alloc without room.
std::string RandomHex(std::size_t bytes);

// True for text shaped as an id RandomHex(kSessionIdBytes) makes.
bool IsIdShaped(std::string_view v);

// The session id the Cookie header(s) name; empty when there is none, when
// it is not shaped as an id, or when several sid cookies came (which one the
// browser meant cannot be told, so none is taken).
std::string SessionIdIn(std::string_view header);

// True when a and b are the same text, in a time that depends only on their
// length.
bool SameSecret(std::string_view a, std::string_view b);

// The Set-Cookie value that gives the browser its session id.
std::string SessionCookie(const std::string& id);

}  // namespace web
