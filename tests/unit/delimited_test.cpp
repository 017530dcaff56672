/*
 * Tables of cases for cutting text at a separator: TextBefore and TextAfter split at its first
 * occurrence, FieldOf picks one field by number.
 */
#include "text/delimited.h"

#include <gtest/gtest.h>

using rtl::String;

// A separator that is absent or empty cuts nothing: the whole text counts as before and nothing as
// after. Matching is case-sensitive, so "B" doesn't cut "Ab,cd".
TEST(Delimited, TextBeforeAndAfter) {
    // The system's table of cut cases.
    struct Case {
        String text, sep, before, after;
    } cases[] = {
        {u"ab,cd", u",", u"ab", u"cd"},  {u"ab,cd,ef", u",", u"ab", u"cd,ef"},
        {u"abcd", u",", u"abcd", u""},   {u",cd", u",", u"", u"cd"},
        {u"ab,", u",", u"ab", u""},      {u"", u",", u"", u""},
        {u"abcd", u"", u"abcd", u""},    {u"ab--cd--ef", u"--", u"ab", u"cd--ef"},
        {u"Ab,cd", u"B", u"Ab,cd", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rtl::TextToUtf8(c.text + u" | " + c.sep));
        EXPECT_EQ(TextBefore(c.text, c.sep), c.before);
        EXPECT_EQ(TextAfter(c.text, c.sep), c.after);
    }
}

// Fields count from 1, and a number outside the text gives empty text, up to the largest 32-bit
// value. A NUL separator gives empty text even for field 1, whereas an absent comma returns the
// whole text.
TEST(Delimited, FieldOf) {
    // The system's table of field cases.
    struct Case {
        String text;
        char16_t sep;
        std::int32_t n;
        String field;
    } cases[] = {
        {u"ab,cd,ef", u',', 1, u"ab"},   {u"ab,cd,ef", u',', 2, u"cd"},
        {u"ab,cd,ef", u',', 3, u"ef"},   {u"ab,cd,ef", u',', 4, u""},
        {u"ab,cd,ef", u',', 0, u""},     {u"ab,cd,ef", u',', -1, u""},
        {u"abc", u',', 1, u"abc"},       {u"abc", u',', 2, u""},
        {u"ab,,ef", u',', 2, u""},       {u"ab,,ef", u',', 3, u"ef"},
        {u",cd", u',', 1, u""},          {u",cd", u',', 2, u"cd"},
        {u"ab,", u',', 2, u""},          {u"", u',', 1, u""},
        {u"ab cd", u' ', 2, u"cd"},      {u"ab,cd", u'\0', 1, u""},
        {u"a,b", u',', 2147483647, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rtl::TextToUtf8(c.text) + " #" + std::to_string(c.n));
        EXPECT_EQ(FieldOf(c.text, c.sep, c.n), c.field);
    }
}
