#pragma once
// The system's text type and the conversions at its edges.
//
// Text is UTF-16, one char16_t per code unit. Bytes become text and text becomes
// bytes only through these functions:
//   reply bytes   -> text : one character per byte, code point = byte value
//   text -> request bytes : US-ASCII, exactly one byte per character
//   HTML, form fields     : UTF-8 (invalid input decodes to U+FFFD, never an error)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rtl/exception.h"

namespace rtl {

using String = std::u16string;
using StringView = std::u16string_view;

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
