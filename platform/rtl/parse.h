#pragma once
// Reading the plain forms that settings, headers, form posts and replies hold:
// decimal numbers, dotted IPv4 addresses, and text without its blanks at the
// ends. Nothing here throws; a form that is not there reads as nothing.
#include <cstdint>
#include <optional>
#include <string_view>

namespace rtl {

// The number that text spells in decimal when it lies from min to max, else
// nothing. One or more ASCII digits, leading zeros allowed; a '+' or '-' before
// them only when min is below zero; nothing else (no blanks, no other digits).
// Any number of digits is read without overflow.
std::optional<std::int64_t> ParseDecimal(std::string_view text, std::int64_t min,
                                         std::int64_t max) noexcept;
std::optional<std::int64_t> ParseDecimal(std::u16string_view text, std::int64_t min,
                                         std::int64_t max) noexcept;

// Text without the characters whose code is 32 or below (spaces, tabs, line
// ends and other control characters) at either end.
// The byte form is inline: reply fields are short, and a patient row trims three.
inline std::string_view Trimmed(std::string_view text) noexcept {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
    return text.substr(b, e - b);
}
std::u16string_view Trimmed(std::u16string_view text) noexcept;

// True for four decimal parts of 0 to 255 between dots, without signs, blanks
// or leading zeros: "127.0.0.1".
bool IsDottedIPv4(std::string_view text) noexcept;

}  // namespace rtl
