/*
 * Turns text into groups of four characters and back under a one-byte key. ScrambleText passes
 * three characters at a time to ScrambleTriplet; UnscrambleText passes four at a time to
 * UnscrambleQuad, whose count says how many bytes to keep. These functions take the key as a
 * parameter and do not read g_key, so both directions must be given the same key.
 */
#include "text/velmoraencrypt.h"

#include <cstdlib>

#include "platform/rtl/random.h"

namespace {

// The index of '=' in kScrambleAlphabet, so a '=' looked up in UnscrambleTable counts as a pad
// without a test of its own.
constexpr std::uint8_t kPad = 64;

char16_t g_key = kDefaultScrambleKey;

char16_t Filler() {
    return static_cast<char16_t>(FillerChars[rtl::Random(FillerChars.size())]);
}

bool IsFramingCharacter(char c) {
    return c == 0x02 || c == 0x1C || c == 0x03;
}

}  // namespace

static_assert(kScrambleAlphabet.size() == 65);
static_assert(FillerChars.size() == 27);

char16_t ScrambleKey() {
    return g_key;
}

void SetScrambleKey(std::string_view value) {
    // The size is tested first, so value[0] is read only when there is exactly one character.
    if (value.size() != 1 || value[0] < 0x21 || value[0] > 0x7E || IsFramingCharacter(value[0])) {
        throw rtl::Exception(
            "VELMORA_SCRAMBLE_KEY must be exactly one printable ASCII character (! to ~) that "
            "frames nothing; the value set is not");
    }
    g_key = static_cast<char16_t>(value[0]);
}

void ConfigureScrambleKey(std::optional<std::string_view> value) {
    if (value) {
        SetScrambleKey(*value);
    } else {
        g_key = kDefaultScrambleKey;
    }
}

rtl::String ScrambleTriplet(rtl::StringView group, char16_t key) {
    const std::size_t n = group.size() < 3 ? group.size() : 3;
    std::uint64_t packed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t code = group[i] ^ (key & 0xFF);
        packed += code << (8 * (2 - i));
    }
    rtl::String out(4, u'\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char16_t>(kScrambleAlphabet[(packed >> (18 - 6 * i)) & 0x3F]);
    }
    // Fillers replace the places that carry no data. 'A' under key 'K' gives 0x41 ^ 0x4B = 0x0A,
    // packed as 0x0A0000, indexes 2 and 32, so "Cg" and two fillers.
    if (n == 1) {
        out[3] = Filler();
        out[2] = Filler();
    } else if (n == 2) {
        out[3] = Filler();
    }
    return out;
}

UnscrambledQuad UnscrambleQuad(rtl::StringView group, char16_t key) {
    std::uint32_t value = 0;
    int firstPad = 0;  // position (1..4) of the first pad character, 0 for none
    for (int pos = 1; pos <= 4; ++pos) {
        std::uint8_t v = kPad;
        if (static_cast<std::size_t>(pos) <= group.size()) {
            const char16_t c = group[pos - 1];
            const std::uint8_t entry = UnscrambleTable[c & 0xFF];
            // Each filler is either outside the alphabet or '=', so it reads as a pad, as does a
            // place missing from a short group.
            v = (c <= 0xFF && entry != kOutsideScrambleAlphabet) ? entry : kPad;
        }
        if (v == kPad) {
            if (firstPad == 0)
                firstPad = pos;
        } else {
            value += std::uint32_t{v} << (6 * (4 - pos));
        }
    }
    UnscrambledQuad q{};
    const auto k = static_cast<std::uint8_t>(key & 0xFF);
    // "Cg" and two fillers give the value 0x0A0000; 0x0A ^ 0x4B is 'A' again, and with firstPad at
    // 3 only that byte counts.
    q.bytes = {static_cast<std::uint8_t>(((value >> 16) & 0xFF) ^ k),
               static_cast<std::uint8_t>(((value >> 8) & 0xFF) ^ k),
               static_cast<std::uint8_t>((value & 0xFF) ^ k)};
    // A pad at position p leaves p - 2 characters; one in the first place leaves none.
    q.count = firstPad == 0 ? 3 : (firstPad >= 2 ? firstPad - 2 : 0);
    return q;
}

rtl::String ScrambleText(rtl::StringView text, char16_t key) {
    rtl::String out;
    out.reserve((text.size() / 3 + 1) * 4);
    std::size_t at = 0;
    do {
        out += ScrambleTriplet(text.substr(at, 3), key);
        at += 3;
    } while (at < text.size());
    return out;
}

rtl::String UnscrambleText(rtl::StringView scrambled, char16_t key) {
    rtl::String out;
    out.reserve(scrambled.size() / 4 * 3 + 3);
    // Each group is the start of the rest, so cutting it off is a plain step of four.
    for (std::size_t at = 0; at < scrambled.size(); at += 4) {
        const UnscrambledQuad q = UnscrambleQuad(scrambled.substr(at, 4), key);
        for (int i = 0; i < q.count; ++i) out.push_back(q.bytes[i]);
    }
    return out;
}
