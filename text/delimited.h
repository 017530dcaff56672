#pragma once
// Taking a text apart at a separator. Separators are found by exact,
// case-sensitive comparison; only the first occurrence counts.
#include <cstdint>

#include "platform/rtl/text.h"

// The text before the first occurrence of sep; the whole text when sep does not
// occur (an empty sep or an empty text is never found).
rtl::String TextBefore(rtl::StringView text, rtl::StringView sep);

// The text after the first occurrence of sep; empty when sep does not occur.
rtl::String TextAfter(rtl::StringView text, rtl::StringView sep);

// The n-th piece of text cut at sep, counted from 1; empty when there is no such
// piece, when sep is U+0000, when text is empty or when n < 1.
rtl::String FieldOf(rtl::StringView text, char16_t sep, std::int32_t n);
// The same piece as a view into text, for a reader that makes its own text of it.
rtl::StringView FieldView(rtl::StringView text, char16_t sep, std::int32_t n);
