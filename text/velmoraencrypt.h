#pragma once
// The field scrambler: keeps a short text (the access level) unreadable in memory.
//
// Scrambled form: Base64 (RFC 4648 alphabet) of the characters' codes, each
// combined with a one-byte key by exclusive or, four characters per group of up
// to three; the pad places of a short last group hold random fillers, an empty
// text still gives one group, and codes above 255 are added into the packed value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/rtl/text.h"

// The key unless VELMORA_SCRAMBLE_KEY sets another (one printable ASCII character,
// never a framing character).
inline constexpr char16_t kDefaultScrambleKey = u'K';

// The key in force for the process; ConfigureScrambleKey sets it at start-up.
char16_t ScrambleKey();
// Sets the key from VELMORA_SCRAMBLE_KEY's value (none: the default). Throws
// rtl::Exception with a clear message when the value is not exactly one
// printable ASCII character, and keeps the key it had.
void ConfigureScrambleKey(std::optional<std::string_view> value);
// Checks and sets a key value (as ConfigureScrambleKey does for the setting's text).
void SetScrambleKey(std::string_view value);

// 65 characters: the 64 Base64 data characters in order, then '=' as index 64.
inline constexpr std::string_view kScrambleAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// 27 printable ASCII punctuation characters, none a letter, digit, '+', '/' or framing character.
inline constexpr std::string_view FillerChars = "!\"#$%&'()*,-.:;<=>?@[\\]^_`{";

// The mark of an 8-bit code outside the alphabet in UnscrambleTable.
inline constexpr std::uint8_t kOutsideScrambleAlphabet = 99;

// Indexed by an 8-bit code: the alphabet index of that character, or 99. Built
// when the program is compiled, so it is whole before any code runs.
inline constexpr std::array<std::uint8_t, 256> UnscrambleTable = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(kOutsideScrambleAlphabet);
    for (std::size_t i = 0; i < kScrambleAlphabet.size(); ++i)
        table[static_cast<unsigned char>(kScrambleAlphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}();
// Nothing is left to do at start-up: the table above is complete. Kept so that
// callers written for a table filled at start-up still build.
inline void InitUnscrambleTable() {}

struct UnscrambledQuad {
    int count;                          // plain characters this group stands for, 0..3
    std::array<std::uint8_t, 3> bytes;  // key already removed
};

// Exactly four characters for a group of zero to three characters.
rtl::String ScrambleTriplet(rtl::StringView group, char16_t key);
// A group of up to four characters.
UnscrambledQuad UnscrambleQuad(rtl::StringView group, char16_t key);

rtl::String ScrambleText(rtl::StringView text, char16_t key);
rtl::String UnscrambleText(rtl::StringView scrambled, char16_t key);
