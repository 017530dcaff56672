/*
 * Reads decimal numbers and dotted addresses from narrow or UTF-16 text, and trims UTF-16 text.
 * One template serves both ParseDecimal overloads, and IsDottedIPv4 checks its four parts through
 * the narrow one.
 */
#include "platform/rtl/parse.h"

namespace rtl {
namespace {

template <class Char>
std::optional<std::int64_t> Decimal(std::basic_string_view<Char> text, std::int64_t min,
                                    std::int64_t max) noexcept {
    if (min > max)
        return std::nullopt;
    bool negative = false;
    if (min < 0 && !text.empty() && (text.front() == Char('+') || text.front() == Char('-'))) {
        negative = text.front() == Char('-');
        text.remove_prefix(1);
    }
    // Tested after the sign is taken off, so a lone "-" is refused as well as empty text.
    if (text.empty())
        return std::nullopt;
    // Built toward the sign, so that the bound's own digits never overflow.
    const std::int64_t bound = negative ? min : max;
    std::int64_t value = 0;
    for (const Char c : text) {
        if (c < Char('0') || c > Char('9'))
            return std::nullopt;
        const int digit = static_cast<int>(c - Char('0'));
        if (negative) {
            if (value < (bound + digit) / 10)
                return std::nullopt;
            value = value * 10 - digit;
        } else {
            // Tests before multiplying. With max 255, "256" stops at its last digit: value 25
            // exceeds (255 - 6) / 10 = 24.
            if (value > (bound - digit) / 10)
                return std::nullopt;
            value = value * 10 + digit;
        }
    }
    // The loop guards only one bound and can step past a small one: with min -5, "-9" gets through
    // it as -9 and is refused here.
    if (value < min || value > max)
        return std::nullopt;
    return value;
}

template <class Char>
std::basic_string_view<Char> Trim(std::basic_string_view<Char> text) noexcept {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && static_cast<std::uint32_t>(text[b]) <= 32) ++b;
    while (e > b && static_cast<std::uint32_t>(text[e - 1]) <= 32) --e;
    return text.substr(b, e - b);
}

}  // namespace

std::optional<std::int64_t> ParseDecimal(std::string_view text, std::int64_t min,
                                         std::int64_t max) noexcept {
    return Decimal(text, min, max);
}

std::optional<std::int64_t> ParseDecimal(std::u16string_view text, std::int64_t min,
                                         std::int64_t max) noexcept {
    return Decimal(text, min, max);
}

std::u16string_view Trimmed(std::u16string_view text) noexcept {
    return Trim(text);
}

bool IsDottedIPv4(std::string_view text) noexcept {
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.');
        // The first three parts need a dot after them and the last must have none, so "1.2.3" and
        // "1.2.3.4.5" both fail.
        if ((part < 3) == (dot == std::string_view::npos))
            return false;
        const std::string_view digits = text.substr(0, dot);
        // ParseDecimal accepts leading zeros, so "01" has to be refused here.
        if (digits.size() > 1 && digits.front() == '0')
            return false;
        if (!ParseDecimal(digits, 0, 255))
            return false;
        text.remove_prefix(part < 3 ? dot + 1 : text.size());
    }
    return true;
}

}  // namespace rtl
