// The field scrambler. The first byte picks the key (a printable ASCII code, as
// the key setting allows); the rest is read two ways:
//  - as UTF-16 code units (little-endian pairs): UnscrambleText of any text gives
//    at most three characters per group of four;
//  - as one code (0..255) per byte: a non-empty text comes back from
//    UnscrambleText(ScrambleText(text)) unchanged, in groups of four characters
//    drawn from the alphabet and the fillers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "text/velmoraencrypt.h"

namespace {

void Require(bool ok, const char* what) {
    if (!ok) {
        __builtin_printf("scrambler invariant broken: %s\n", what);
        std::abort();
    }
}

bool IsScrambledChar(char16_t c) {
    if (c > 0x7F)
        return false;
    const char a = static_cast<char>(c);
    return kScrambleAlphabet.find(a) != std::string_view::npos ||
           FillerChars.find(a) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const auto key = static_cast<char16_t>(0x21 + data[0] % 94);  // '!' .. '~'
    ++data;
    --size;

    rtl::String wide;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        wide.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    const rtl::String plain = UnscrambleText(wide, key);
    Require(plain.size() <= (wide.size() + 3) / 4 * 3, "at most 3 characters per group of 4");

    if (size == 0)
        return 0;
    rtl::String text;
    for (std::size_t i = 0; i < size; ++i) text.push_back(data[i]);
    const rtl::String scrambled = ScrambleText(text, key);
    Require(scrambled.size() == (text.size() + 2) / 3 * 4, "4 characters per group of 3");
    for (const char16_t c : scrambled) Require(IsScrambledChar(c), "alphabet or filler");
    Require(UnscrambleText(scrambled, key) == text, "round trip");
    return 0;
}
