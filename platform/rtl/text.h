#pragma once
// The system's text type and the conversions at its edges.
//
// Text is UTF-16, one char16_t per code unit. Bytes become text and text becomes
// bytes only through these functions:
//   reply bytes   -> text : one character per byte, code point = byte value
//   text -> request bytes : US-ASCII, exactly one byte per character
//   HTML, form fields     : UTF-8 (invalid input decodes to U+FFFD, never an error)
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rtl/exception.h"

namespace rtl {

using String = std::u16string;
using StringView = std::u16string_view;

// Whether any byte is above 0x7F (a text held a byte a character that is not
// plain ASCII, or UTF-8 that is not): eight bytes at a time, the last few in
// loads that may overlap bytes already tested.
inline bool HasHighByte(std::string_view bytes) noexcept {
    const char* p = bytes.data();
    const std::size_t size = bytes.size();
    const auto load64 = [](const char* at) {
        std::uint64_t w;
        std::memcpy(&w, at, sizeof w);
        return w;
    };
    const auto load32 = [](const char* at) {
        std::uint32_t w;
        std::memcpy(&w, at, sizeof w);
        return w;
    };
    std::uint64_t bits = 0;
    if (size >= 8) {
        const char* const last = p + size - 8;
        for (; p < last; p += 8) bits |= load64(p);
        bits |= load64(last);
    } else if (size >= 4) {
        bits = load32(p) | load32(p + size - 4);
    } else if (size > 0) {
        bits = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[size / 2]) |
               static_cast<unsigned char>(p[size - 1]);
    }
    return (bits & 0x8080808080808080ull) != 0;
}

// Whether every unit is at most U+00FF, so the text is held a byte a unit.
inline bool AllLatin1(StringView text) noexcept {
    char16_t any = 0;
    for (const char16_t c : text) any |= c;
    return any <= 0xFF;
}

// Literal helper: u"..." already is a String; this spells the conversion from ASCII.
String FromAscii(std::string_view ascii);

// One character per byte; 0x00..0xFF become U+0000..U+00FF.
String BytesToText(std::string_view bytes);

// One byte per character (a surrogate pair is one character). Characters up to
// U+007F pass unchanged; an accented Latin letter becomes its base letter
// (é -> e, Ł -> L, ß -> s); every other character becomes '?'.
std::string TextToAscii(StringView text);
// The same, appended to out (no allocation when out has room).
void AppendAscii(std::string& out, StringView text);

// UTF-8 <-> text. Malformed UTF-8 (bad lead, truncated sequence, overlong form,
// surrogate code point, beyond U+10FFFF) decodes to U+FFFD per maximal subpart.
// A lone surrogate in text encodes as U+FFFD.
String Utf8ToText(std::string_view utf8);
std::string TextToUtf8(StringView text);

// Case mapping of the ASCII letters only; every other character is kept.
String AsciiUpper(StringView text);
String AsciiLower(StringView text);

// Removes leading and trailing characters whose code is 32 or below.
String Trim(StringView text);

// Decimal text to 32-bit integer: an optional '+' or '-' then one or more ASCII
// digits, nothing else (no blanks), within the 32-bit range.
std::optional<std::int32_t> TryStrToInt(StringView text);
// As TryStrToInt; throws EConvertError "'<text>' is not a valid integer value" otherwise.
std::int32_t StrToInt(StringView text);
String IntToStr(std::int64_t value);

}  // namespace rtl
