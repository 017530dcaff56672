/*
 * Turns a form-encoded body into name/value pairs. DecodeFormFields cuts the body at '&' and each
 * piece at its first '=', and only then decodes the parts, so an escaped separator such as %26
 * stays inside its value. Repeated names are kept as separate pairs, in the order posted.
 */
#include "platform/web/form/post.h"

#include <algorithm>

namespace web {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whether s reads as it stands: no '+' and no escape to decode.
bool Plain(std::string_view s) {
    return s.find_first_of("+%") == std::string_view::npos;
}

std::string PercentDecode(std::string_view s) {
    if (Plain(s))
        return std::string(s);
    // Decoding never lengthens the text, so the input's size is room enough; the rest is cut off
    // at the end.
    std::string out(s.size(), '\0');
    char* w = out.data();
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        int high = -1;
        int low = -1;
        if (c == '+') {
            *w++ = ' ';
        } else if (c == '%' && i + 2 < s.size() && (high = HexValue(s[i + 1])) >= 0 &&
                   (low = HexValue(s[i + 2])) >= 0) {
            *w++ = static_cast<char>(high * 16 + low);
            // Skips the two digits: "%41" is 4 * 16 + 1 = 65, the letter A. With a bad or missing
            // digit only the '%' is copied here, and what follows is read as usual.
            i += 2;
        } else {
            *w++ = c;
        }
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
    return out;
}

}  // namespace

std::vector<std::pair<std::string, rtl::String>> DecodeFormFields(std::string_view body) {
    std::vector<std::pair<std::string, rtl::String>> fields;
    // Room for the fields at once, as far as a form's fields go; a body of
    // many empty pieces reserves no more than that.
    constexpr std::size_t kRoomAtOnce = 64;
    fields.reserve(std::min<std::size_t>(
        static_cast<std::size_t>(std::count(body.begin(), body.end(), '&')) + 1, kRoomAtOnce));
    std::size_t pos = 0;
    // The test is <= because pos may equal the size after a trailing '&'; the last piece sets pos
    // one past it, which ends the loop.
    while (pos <= body.size()) {
        std::size_t end = body.find('&', pos);
        if (end == std::string_view::npos)
            end = body.size();
        const std::string_view pair = body.substr(pos, end - pos);
        if (!pair.empty()) {
            // "a=b=c" gives name "a" and value "b=c"; a piece without '=' is all name, with an
            // empty value.
            const std::size_t eq = pair.find('=');
            const std::string_view name = pair.substr(0, eq);
            const std::string_view value =
                eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
            fields.emplace_back(PercentDecode(name), Plain(value)
                                                         ? rtl::Utf8ToText(value)
                                                         : rtl::Utf8ToText(PercentDecode(value)));
        }
        pos = end + 1;
    }
    return fields;
}

}  // namespace web
