/*
 * Cuts a text at a separator. FieldView hands back a view that is valid only while the caller's
 * text lives; the other functions return a string of their own.
 */
#include "text/delimited.h"

namespace {

// Index of the first occurrence of sep, or npos; an empty sep or text is never found.
std::size_t FindFirst(rtl::StringView text, rtl::StringView sep) {
    if (text.empty() || sep.empty())
        return rtl::StringView::npos;
    return text.find(sep);
}

}  // namespace

rtl::String TextBefore(rtl::StringView text, rtl::StringView sep) {
    const std::size_t p = FindFirst(text, sep);
    return rtl::String(p == rtl::StringView::npos ? text : text.substr(0, p));
}

rtl::String TextAfter(rtl::StringView text, rtl::StringView sep) {
    const std::size_t p = FindFirst(text, sep);
    if (p == rtl::StringView::npos)
        return {};
    return rtl::String(text.substr(p + sep.size()));
}

rtl::StringView FieldView(rtl::StringView text, char16_t sep, std::int32_t n) {
    if (sep == 0 || text.empty() || n < 1)
        return {};
    std::size_t start = 0;
    // Each round steps over one separator: for "a;b;c" and n = 2, one round sets start to 2 and
    // the cut below gives "b".
    for (std::int32_t skipped = 1; skipped < n; ++skipped) {
        const std::size_t p = text.find(sep, start);
        if (p == rtl::StringView::npos)
            return {};
        start = p + 1;
    }
    const rtl::StringView rest = text.substr(start);
    // The last piece has no separator after it; find then gives npos and substr keeps the whole
    // rest.
    return rest.substr(0, rest.find(sep));
}

rtl::String FieldOf(rtl::StringView text, char16_t sep, std::int32_t n) {
    return rtl::String(FieldView(text, sep, n));
}
