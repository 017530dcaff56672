/*
 * Converts between UTF-16 text and bytes in three forms: one byte per character, folded ASCII and
 * UTF-8. The conversions are independent of each other and keep no state; each builds a new
 * string, except AppendAscii, which extends the caller's. Bad input becomes a replacement
 * character or '?', and only StrToInt throws. Trimming and number reading are left to the
 * functions of parse.h.
 */
#include "platform/rtl/text.h"

#include <algorithm>
#include <limits>

#include "platform/rtl/parse.h"

namespace rtl {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Base letters of U+00C0..U+00FF and U+0100..U+017F; '?' where none is close.
constexpr std::string_view kLatin1Fold =
    "AAAAAAACEEEEIIIIDNOOOOO?OUUUUY?saaaaaaaceeeeiiiidnooooo?ouuuuy?y";
constexpr std::string_view kLatinExtAFold =
    "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIiIiJjKkkLlLlLlLlLlNnNnNnnNnOoOoOoOoRrRrRrSsSs"
    "Ss"
    "SsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";
// AsciiFold indexes the tables with no check of its own, so their lengths must match its ranges:
// 0x100 - 0xC0 and 0x180 - 0x100.
static_assert(kLatin1Fold.size() == 0x40);
static_assert(kLatinExtAFold.size() == 0x80);

char AsciiFold(char32_t c) {
    if (c < 0x80)
        return static_cast<char>(c);
    if (c >= 0xC0 && c < 0x100)
        return kLatin1Fold[c - 0xC0];
    if (c >= 0x100 && c < 0x180)
        return kLatinExtAFold[c - 0x100];
    return '?';
}

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Expects a code point up to U+10FFFF. U+1F600 less 0x10000 is 0xF600; its high bits 0x3D give
// D83D and its low ten bits 0x200 give DE00.
void AppendCodePoint(String& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

char16_t AsciiUpperChar(char16_t c) {
    return (c >= u'a' && c <= u'z') ? c - 32 : c;
}
char16_t AsciiLowerChar(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? c + 32 : c;
}

}  // namespace

String FromAscii(std::string_view ascii) {
    return BytesToText(ascii);
}

String BytesToText(std::string_view bytes) {
    String out(bytes.size(), u'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The cast matters where char is signed: byte 0xE9 would otherwise widen to U+FFE9 instead
        // of U+00E9.
        out[i] = static_cast<unsigned char>(bytes[i]);
    }
    return out;
}

void AppendAscii(std::string& out, StringView text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            // The second half is skipped so that a pair yields one '?'. A lone surrogate takes the
            // branch below and folds to '?' too.
            out.push_back('?');
            ++i;
        } else {
            out.push_back(AsciiFold(c));
        }
    }
}

std::string TextToAscii(StringView text) {
    std::string out;
    // Enough for the whole result, since no code unit yields more than one byte.
    out.reserve(text.size());
    AppendAscii(out, text);
    return out;
}

String Utf8ToText(std::string_view in) {
    String out;
    // An upper limit: no byte yields more than one code unit, and a four-byte sequence yields two.
    out.reserve(in.size());
    const std::size_t n = in.size();
    // The ASCII bytes before any other, one character each, widened at once.
    std::size_t i = 0;
    while (i < n && static_cast<unsigned char>(in[i]) < 0x80) ++i;
    out.resize(i);
    std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(i), out.begin());
    while (i < n) {
        const auto b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int need;
        // The range allowed for the next continuation byte. Some lead bytes narrow it for the
        // first one, which keeps out overlong forms: after E0, a byte below A0 would spell a code
        // point under U+0800.
        unsigned char lower = 0x80, upper = 0xBF;
        char32_t cp;
        // C0 and C1 could only begin overlong forms of ASCII, so they fall to the last branch as
        // bad leads.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            if (b == 0xE0)
                lower = 0xA0;
            if (b == 0xED)
                upper = 0x9F;  // no surrogate code points
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0)
                lower = 0x90;
            if (b == 0xF4)
                upper = 0x8F;  // nothing past U+10FFFF
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= n) {
                ok = false;
                break;
            }
            const auto c = static_cast<unsigned char>(in[j]);
            if (c < lower || c > upper) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
            // The narrowed range applies to the first continuation byte only; later ones may be
            // anything from 80 to BF.
            lower = 0x80;
            upper = 0xBF;
        }
        if (ok) {
            AppendCodePoint(out, cp);
        } else {
            out.push_back(kReplacement);  // one per maximal subpart
        }
        // On failure j stays on the byte that did not fit, which is then read as a new start. E2
        // 82 41 gives one U+FFFD and then "A"; ED A0 80 gives three U+FFFD, as A0 is refused at
        // once and neither A0 nor 80 can lead.
        i = j;
    }
    return out;
}

std::string TextToUtf8(StringView text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            // Reverses AppendCodePoint: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600,
            // written below as F0 9F 98 80.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (IsHighSurrogate(text[i]) || IsLowSurrogate(text[i])) {
            cp = kReplacement;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

String AsciiUpper(StringView text) {
    String out(text);
    for (auto& c : out) c = AsciiUpperChar(c);
    return out;
}

String AsciiLower(StringView text) {
    String out(text);
    for (auto& c : out) c = AsciiLowerChar(c);
    return out;
}

String Trim(StringView text) {
    return String(Trimmed(text));
}

std::optional<std::int32_t> TryStrToInt(StringView text) {
    const auto value = ParseDecimal(text, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max());
    if (!value)
        return std::nullopt;
    // The cast loses nothing, because ParseDecimal was given the 32-bit limits.
    return static_cast<std::int32_t>(*value);
}

std::int32_t StrToInt(StringView text) {
    if (auto v = TryStrToInt(text))
        return *v;
    // The message is built from bytes, so the text goes into it as UTF-8.
    throw EConvertError("'" + TextToUtf8(text) + "' is not a valid integer value");
}

String IntToStr(std::int64_t value) {
    return FromAscii(std::to_string(value));
}

}  // namespace rtl
