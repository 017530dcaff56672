/*
 * Exercises the small runtime layer the rest of the program stands on: text and byte conversion,
 * number parsing, the memory policy, results, clocks, random numbers and the compact string.
 * Table-driven tests hold inputs beside expected outputs, loop over them and name the current row
 * with SCOPED_TRACE, so one wrong row does not hide the next. Expected values are spelled as code
 * units or escaped bytes, independent of the source file's encoding. The memory policy is shared
 * by the whole process, so its test puts back what it found. The random test shares the generator
 * between threads but gives each its own result set.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/rtl/clock.h"
#include "platform/rtl/compactstring.h"
#include "platform/rtl/memory.h"
#include "platform/rtl/parse.h"
#include "platform/rtl/random.h"
#include "platform/rtl/result.h"
#include "platform/rtl/text.h"

using rtl::String;

// The braced list keeps the leading NUL, which a C string would end at. Bytes from 0x80 up must be
// widened without their sign: 0xE9 becomes 0x00E9, where a signed char would give 0xFFE9.
TEST(Text, BytesBecomeOneCharacterEach) {
    const std::string bytes{'\x00', 'a', '\x7f', '\x80', '\xe9', '\xff'};
    EXPECT_EQ(rtl::BytesToText(bytes), (String{0x0000, u'a', 0x007F, 0x0080, 0x00E9, 0x00FF}));
}

TEST(Text, AsciiHasOneBytePerCharacter) {
    // Close letters for accented Latin letters, '?' for everything else; a
    // surrogate pair is one character.
    struct Case {
        String text;
        std::string ascii;
    } cases[] = {
        {u"Smith", "Smith"},
        {u"Ren\u00e9e M\u00fcller", "Renee Muller"},
        {u"\u0141\u00f3d\u017a", "Lodz"},
        {u"\u00c6\u00df\u00d7", "As?"},
        {u"\u4e2d\u6587", "??"},
        {u"a\U0001F600b", "a?b"},
        {String{u'x', 0xD800, u'y'}, "x?y"},  // lone surrogate
        {String{0x02, 0x1C, 0x03}, "\x02\x1c\x03"},
        {u"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rtl::TextToUtf8(c.text));
        // A surrogate pair collapses to one '?', so the output can be shorter than the count of
        // UTF-16 units: a, the pair and b are four units but give the three bytes a?b.
        EXPECT_EQ(rtl::TextToAscii(c.text), c.ascii);
    }
}

// Every length the word-wide test reads differently (under 4, 4 to 7, a whole
// word, words with an overlapping tail), with one high byte at each place.
TEST(Text, AHighByteIsFoundWhereverItIs) {
    // Nineteen is two eight-byte words and three bytes over, so a high byte also lands in the
    // overlap of the last word with the one before it.
    for (std::size_t n = 0; n <= 19; ++n) {
        const std::string plain(n, 'a');
        EXPECT_FALSE(rtl::HasHighByte(plain)) << n;
        for (std::size_t at = 0; at < n; ++at) {
            std::string text = plain;
            // 0x80 has the top bit and nothing else, so only a test of that very bit finds it.
            text[at] = '\x80';
            EXPECT_TRUE(rtl::HasHighByte(text)) << n << " at " << at;
        }
    }
    // The length is passed because the literal holds NULs. 0x7f next to 0x00 would expose a
    // word-wide test that lets a carry or borrow cross from one byte into its neighbour.
    EXPECT_FALSE(rtl::HasHighByte(std::string_view("\x7f\x00\x7f\x00\x01", 5)));
}

TEST(Text, Latin1IsEveryUnitUpToFF) {
    EXPECT_TRUE(rtl::AllLatin1(u""));
    EXPECT_TRUE(rtl::AllLatin1(u"plain \u00ff\u00e9"));
    // U+0100 is the first unit past the limit, and its low byte is zero, so looking at low bytes
    // alone would miss it.
    EXPECT_FALSE(rtl::AllLatin1(u"ab\u0100"));
    EXPECT_FALSE(rtl::AllLatin1(u"\u65e5"));
}

TEST(Text, Utf8DecodesAndInvalidBecomesReplacement) {
    // Replacement per maximal subpart, as the Unicode standard recommends.
    struct Case {
        std::string utf8;
        String text;
    } cases[] = {
        {"abc", u"abc"},
        {"caf\xc3\xa9", u"caf\u00e9"},
        {"\xe2\x82\xac", u"\u20ac"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {"\xff", u"\ufffd"},
        {"\xc3", u"\ufffd"},                                // truncated
        {"\xc0\xaf", u"\ufffd\ufffd"},                      // overlong
        {"\xe0\x80\xaf", u"\ufffd\ufffd\ufffd"},            // overlong, three bytes
        {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},            // surrogate code point
        {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},  // past U+10FFFF
        {"\xe2\x82x", u"\ufffdx"},
        {"a\x80"
         "b",
         u"a\ufffdb"},
        {"", u""},
        {"Smith, J\xc3\xa9r\xc3\xb4me 42", u"Smith, J\u00e9r\u00f4me 42"},  // ASCII runs between
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        // The count of U+FFFD follows how far a sequence could still have become valid. E2 82 is a
        // proper start, so both bytes together give one replacement and the x after them survives.
        // In ED A0 80 the A0 may not follow ED, so the three bytes give three replacements.
        EXPECT_EQ(rtl::Utf8ToText(c.utf8), c.text);
    }
}

TEST(Text, Utf8RoundTrips) {
    // The text covers UTF-8 sequences of one, two, three and four bytes.
    const String text = u"Z\u00fcrich \u20ac \U0001F600 \u4e2d";
    EXPECT_EQ(rtl::Utf8ToText(rtl::TextToUtf8(text)), text);
    // A lone surrogate has no UTF-8 form and is written as U+FFFD, so a text holding one does not
    // survive the round trip.
    EXPECT_EQ(rtl::TextToUtf8(String{0xDC00}), "\xef\xbf\xbd");
}

TEST(Text, CaseMappingTouchesAsciiLettersOnly) {
    // The accented letter has an upper-case form in Unicode, yet stays: callers may rely on units
    // outside A-Z and a-z coming through unchanged.
    EXPECT_EQ(rtl::AsciiUpper(u"abz AZ \u00e9 1"), u"ABZ AZ \u00e9 1");
    EXPECT_EQ(rtl::AsciiLower(u"BAD Password \u00c9"), u"bad password \u00c9");
}

TEST(Text, TrimRemovesCodesUpTo32) {
    // Control codes go along with spaces, but only from the ends; the space between a and b is
    // kept.
    EXPECT_EQ(rtl::Trim(String{u' ', 0x01, u'\t', u'a', u' ', u'b', 0x1F, u' '}), u"a b");
    EXPECT_EQ(rtl::Trim(u"   "), u"");
    // The no-break space is code 160, above the limit of 32, so it counts as text.
    EXPECT_EQ(rtl::Trim(u"\u00a0x\u00a0"), u"\u00a0x\u00a0");
}

TEST(Text, DecimalIntegers) {
    struct Case {
        String text;
        // The smallest value is spelled -2147483647 - 1 in the table because 2147483648 does not
        // fit an int, and the minus applies only after the literal has its type.
        std::optional<std::int32_t> value;
    } cases[] = {
        {u"0", 0},
        {u"42", 42},
        {u"-7", -7},
        {u"+5", 5},
        {u"007", 7},
        {u"2147483647", 2147483647},
        {u"-2147483648", -2147483647 - 1},
        {u"2147483648", std::nullopt},
        {u"-2147483649", std::nullopt},
        {u"99999999999999999999", std::nullopt},
        {u"", std::nullopt},
        {u"-", std::nullopt},
        {u" 5", std::nullopt},
        {u"5 ", std::nullopt},
        {u"5a", std::nullopt},
        {u"abc", std::nullopt},
        {u"0x10", std::nullopt},
        {u"\uff15", std::nullopt},  // full-width digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rtl::TextToUtf8(c.text));
        EXPECT_EQ(rtl::TryStrToInt(c.text), c.value);
    }
    // The same refusal that TryStrToInt reports as an empty optional reaches callers of StrToInt
    // as an exception, whose message quotes the input.
    EXPECT_THROW(rtl::StrToInt(u"abc"), rtl::EConvertError);
    try {
        rtl::StrToInt(u"x1");
    } catch (const rtl::EConvertError& e) {
        EXPECT_STREQ(e.what(), "'x1' is not a valid integer value");
    }
    EXPECT_EQ(rtl::IntToStr(-15), u"-15");
}

TEST(Parse, DecimalWithinItsRange) {
    // The edges every caller relies on: what a digit is, where a sign may stand,
    // leading zeros, the range's own bounds and numbers past 64 bits.
    constexpr std::int64_t kMin = INT64_MIN;
    constexpr std::int64_t kMax = INT64_MAX;
    struct Case {
        std::string_view text;
        std::int64_t min;
        std::int64_t max;
        // Both bounds are inclusive, and min also decides the grammar: +5 is refused in 0..9 but
        // read in -9..9. The value counts, not the number of digits, so the long run of zeros
        // before 8 still fits 0..32.
        std::optional<std::int64_t> value;
    } cases[] = {
        {"0", 0, 9, 0},
        {"65535", 1, 65535, 65535},
        {"65536", 1, 65535, std::nullopt},
        {"0", 1, 65535, std::nullopt},
        {"", 0, 9, std::nullopt},
        {"+", -9, 9, std::nullopt},
        {"-", -9, 9, std::nullopt},
        {"+5", 0, 9, std::nullopt},  // no sign where the range has no negative numbers
        {"-0", 0, 9, std::nullopt},
        {"+5", -9, 9, 5},
        {"-5", -9, 9, -5},
        {"-10", -9, 9, std::nullopt},
        {"+-5", -9, 9, std::nullopt},
        {"007", 0, 9, 7},
        {"0000000000000000000000008", 0, 32, 8},
        {"9223372036854775807", kMin, kMax, kMax},
        {"9223372036854775808", kMin, kMax, std::nullopt},
        {"-9223372036854775808", kMin, kMax, kMin},
        {"-9223372036854775809", kMin, kMax, std::nullopt},
        {"99999999999999999999999", 0, kMax, std::nullopt},
        {" 5", 0, 9, std::nullopt},
        {"5 ", 0, 9, std::nullopt},
        {"5a", 0, 9, std::nullopt},
        {"0x10", 0, 99, std::nullopt},
        {"1e3", 0, 9999, std::nullopt},
        {"5", 9, 0, std::nullopt},  // an empty range
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.min) + ".." +
                     std::to_string(c.max));
        EXPECT_EQ(rtl::ParseDecimal(c.text, c.min, c.max), c.value);
        // Widening byte by byte is enough here since the table is plain ASCII; the wide overload
        // must then agree on every row.
        const String text(c.text.begin(), c.text.end());
        EXPECT_EQ(rtl::ParseDecimal(text, c.min, c.max), c.value) << "as text";
    }
    // Unicode calls these digits too, but only '0' to '9' are accepted. They stand outside the
    // table because its rows are bytes.
    EXPECT_EQ(rtl::ParseDecimal(u"\uff15", 0, 9), std::nullopt);  // a full-width digit
    EXPECT_EQ(rtl::ParseDecimal(u"\u0665", 0, 9), std::nullopt);  // an Arabic-Indic digit
}

TEST(Parse, TrimmedDropsCodesUpTo32AtTheEnds) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    } cases[] = {
        {"", ""},
        {" \t ", ""},
        {"a", "a"},
        {" \t10.0.0.0/8\t ", "10.0.0.0/8"},
        {"chunked\r\n", "chunked"},
        {std::string_view("\0x\x1f", 3), "x"},
        {"a b", "a b"},
        {"\x7f", "\x7f"},
        {"\xa0x\xa0", "\xa0x\xa0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rtl::Trimmed(c.text), c.trimmed);
        // Where char is signed, 0xA0 widens to 0xFFA0 rather than 0x00A0. The expected text is
        // widened the same way, and both values lie above 32, so the row holds either way.
        const String text(c.text.begin(), c.text.end());
        EXPECT_EQ(rtl::Trimmed(rtl::StringView(text)), String(c.trimmed.begin(), c.trimmed.end()))
            << "as text";
    }
}

TEST(Parse, DottedIPv4) {
    for (const char* good : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.0.0.9"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(rtl::IsDottedIPv4(good));
    }
    // Besides wrong part counts and values past 255, a leading zero is refused: 01 fails although
    // a single 0 is fine. Signs, blanks, a port and hex digits are refused as well.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.0.0.1", "01.2.3.4", "1.2.3.04", "1..3.4",
                            "1.2.3.", ".1.2.3", "+1.2.3.4", "1.2.3.-4", " 1.2.3.4", "1.2.3.4 ",
                            "1.2.3.4:80", "localhost", "::1", "1.2.3.0x4", "1.2.3.1000"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(rtl::IsDottedIPv4(bad));
    }
}

TEST(Memory, APolicyReadStaysAsItWasWhenAnotherIsSet) {
    // Kept as a copy, since it is both the base for the changed policy and what must be put back
    // for the tests that run later in this process.
    const rtl::TMemoryPolicy before = rtl::MemoryPolicy();
    rtl::TMemoryPolicy other = before;
    other.ManySessionsEnded = before.ManySessionsEnded + 1;
    rtl::SetMemoryPolicy(other);
    // Bound while the changed policy is in force and looked at after the old one is back. Setting
    // a policy must therefore leave one already handed out intact, not overwrite it in place.
    const rtl::TMemoryPolicy& read = rtl::MemoryPolicy();
    rtl::SetMemoryPolicy(before);
    EXPECT_EQ(read.ManySessionsEnded, other.ManySessionsEnded);
    EXPECT_EQ(rtl::MemoryPolicy().ManySessionsEnded, before.ManySessionsEnded);
}

TEST(Result, HoldsAValueOrWhyNot) {
    const rtl::Result<int, std::string> value = 7;
    // Fail marks its argument as the error; a bare value, as in the line before, converts to
    // success.
    const rtl::Result<int, std::string> failed = rtl::Fail(std::string("refused"));
    ASSERT_TRUE(value.Ok());
    EXPECT_EQ(value.Value(), 7);
    // Asking for the side that is not held throws instead of returning something made up; ValueOr
    // is the way to read without that risk.
    EXPECT_THROW((void)value.Error(), std::bad_variant_access);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.Error(), "refused");
    EXPECT_THROW((void)failed.Value(), std::bad_variant_access);
    EXPECT_EQ(value.ValueOr(0), 7);
    EXPECT_EQ(failed.ValueOr(-1), -1);

    // A value that can only move (a ticket, a descriptor) moves out whole.
    rtl::Result<std::unique_ptr<int>, int> owned = std::make_unique<int>(3);
    // Value has to be called on an rvalue here: a unique_ptr cannot be copied out of the result,
    // only moved.
    const std::unique_ptr<int> taken = std::move(owned).Value();
    EXPECT_EQ(*taken, 3);

    // Without a value to hold, a default-constructed result means success. Its missing error is
    // reported as bad_optional_access, not as the bad_variant_access of a result with a value.
    const rtl::Result<void, std::string> done;
    const rtl::Result<void, std::string> notDone = rtl::Fail(std::string("busy"));
    EXPECT_TRUE(done);
    EXPECT_THROW((void)done.Error(), std::bad_optional_access);
    ASSERT_FALSE(notDone);
    EXPECT_EQ(notDone.Error(), "busy");
}

TEST(Clock, FormatsTheIdentifierPattern) {
    const auto t = rtl::MakeLocalTime(2011, 3, 14, 9, 41, 53, 589);
    // The day stands before the month: 11, 14, 03, then 09, 41, 53 and 589. Minutes are nn here,
    // because mm means the month.
    EXPECT_EQ(rtl::FormatDateTime("yyddmmhhnnsszzz", t), "111403094153589");
    // Here mm appears twice with two meanings: 03 as the month, and 41 as minutes because it
    // follows hh.
    EXPECT_EQ(rtl::FormatDateTime("yyyy-mm-dd hh:mm:ss.zzz", t), "2011-03-14 09:41:53.589");
    EXPECT_EQ(rtl::FormatDateTime("yy", rtl::MakeLocalTime(2000, 1, 1, 0, 0, 0, 0)), "00");
}

TEST(Clock, SystemClocksMoveForward) {
    const auto& clock = rtl::SystemClock();
    const auto a = clock.Monotonic();
    const auto b = clock.Monotonic();
    // Equality is allowed, since two reads in a row may fall on the same tick.
    EXPECT_LE(a, b);
    const auto now = clock.Now();
    EXPECT_GT(now, rtl::MakeLocalTime(2020, 1, 1, 0, 0, 0, 0));
}

TEST(Random, DrawsStayInRangeFromManyThreads) {
    rtl::Randomize();
    // Sized before the threads start, so the references they hold stay valid, and one set per
    // thread means inserts need no lock.
    std::vector<std::set<std::uint32_t>> seen(8);
    {
        // The inner block matters: each jthread joins when the vector is destroyed at its end, so
        // the sets are read only after the last insert.
        std::vector<std::jthread> threads;
        for (auto& s : seen) {
            threads.emplace_back([&s] {
                // With 2000 even draws from 27 values, a given value is missed with a chance of
                // about 1 in 10^33, so demanding the full set does not make the test flaky.
                for (int i = 0; i < 2000; ++i) s.insert(rtl::Random(27));
            });
        }
    }
    for (const auto& s : seen) {
        EXPECT_EQ(s.size(), 27u);
        // Twenty-seven distinct values with the largest below 27 can only be 0 to 26.
        EXPECT_LT(*s.rbegin(), 27u);
    }
    EXPECT_EQ(rtl::Random(1), 0u);
}

TEST(Random, SecureBytesDiffer) {
    unsigned char a[16], b[16];
    rtl::SecureRandomBytes(a, sizeof a);
    rtl::SecureRandomBytes(b, sizeof b);
    // Built from a pointer range so that zero bytes count; comparing the arrays themselves would
    // compare addresses.
    EXPECT_NE(std::string(a, a + 16), std::string(b, b + 16));
}

TEST(CompactString, HoldsEveryTextExactly) {
    // Lengths around the seven units a word holds, narrow up to U+00FF, wide
    // beyond it, and NUL as a unit like any other.
    struct Case {
        String text;
        bool narrow;
        // Up to seven narrow units sit in the word and hold nothing. Eight need a block of 4 + 8.
        // Wide text takes two bytes a unit and a block even for one unit, so four units come to 4
        // + 8 as well.
        std::size_t heldBytes;  // the block's head (4) and its units
    } cases[] = {
        {u"", true, 0},
        {u"a", true, 0},
        {u"1234567", true, 0},
        {u"12345678", true, 4 + 8},
        {String{u'a', 0, u'b'}, true, 0},
        {String(20, u'\0'), true, 4 + 20},
        {u"\u00e9\u00ff\u0080", true, 0},
        {u"Ren\u00e9e M\u00fcller-Schmidt", true, 4 + 20},
        {u"\u0141", false, 4 + 2},
        {u"abc\u4e2d", false, 4 + 8},
        {u"a\U0001F600b", false, 4 + 8},
        {String{0xFFFF, 0}, false, 4 + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rtl::TextToUtf8(c.text));
        const rtl::CompactString s(c.text);
        EXPECT_EQ(s.size(), c.text.size());
        EXPECT_EQ(s.empty(), c.text.empty());
        EXPECT_EQ(s.Narrow(), c.narrow);
        EXPECT_EQ(s.HeldBytes(), c.heldBytes);
        EXPECT_EQ(s.Str(), c.text);
        EXPECT_TRUE(s == rtl::StringView(c.text));
        for (std::size_t i = 0; i < c.text.size(); ++i) EXPECT_EQ(s[i], c.text[i]) << i;
        // The two views exclude each other: the one that does not match the form held is empty, so
        // callers must ask Narrow first.
        if (c.narrow) {
            EXPECT_EQ(rtl::BytesToText(s.Bytes()), c.text);
            EXPECT_TRUE(s.Units().empty());
        } else {
            EXPECT_EQ(s.Units(), c.text);
            EXPECT_TRUE(s.Bytes().empty());
        }
        String appended = u"x";
        s.AppendTo(appended);
        EXPECT_EQ(appended, u"x" + c.text);
    }
}

TEST(CompactString, DifferentTextsAreUnequal) {
    const String cases[] = {
        u"",         u"a",         u"b",      String{u'a', 0}, u"1234567",        u"1234568",
        u"12345678", u"12345679",  u"\u00e9", u"\u0119",       u"abcdefgh\u4e2d", u"abcdefgh\u4e2e",
        String{0},   String{0, 0},
    };
    // Pairs are taken in both orders and with themselves. Texts such as a and a followed by NUL
    // differ in length alone, so equality has to count NULs and not stop at them.
    for (const String& a : cases) {
        for (const String& b : cases) {
            SCOPED_TRACE(rtl::TextToUtf8(a) + " / " + rtl::TextToUtf8(b));
            const bool same = a == b;
            EXPECT_EQ(rtl::CompactString(a) == rtl::CompactString(b), same);
            EXPECT_EQ(rtl::CompactString(a) == rtl::StringView(b), same);
        }
    }
}

TEST(CompactString, CopiesMovesAndAssignmentsKeepOneOwner) {
    // Every pair of forms (empty, in the word, narrow block, wide block), so
    // that a block freed twice or kept alive shows under the sanitizers.
    const String texts[] = {u"", u"short", u"a narrow text of some length", u"wide \u4e2d text"};
    for (const String& from : texts) {
        for (const String& to : texts) {
            SCOPED_TRACE(rtl::TextToUtf8(from) + " -> " + rtl::TextToUtf8(to));
            rtl::CompactString a(from);
            rtl::CompactString b(to);
            // The copy must not share fate with its source: a is read again below, after b was
            // assigned, and then moved away.
            b = a;
            EXPECT_EQ(b.Str(), from);
            EXPECT_EQ(a.Str(), from);
            rtl::CompactString c(to);
            // c already owns a text, which the move has to release while taking over the one a
            // held.
            c = std::move(a);
            EXPECT_EQ(c.Str(), from);
            EXPECT_TRUE(a.empty());  // NOLINT: a moved-from text is empty
            rtl::CompactString d(std::move(c));
            EXPECT_EQ(d.Str(), from);
            EXPECT_TRUE(c.empty());  // NOLINT
            d = rtl::StringView(to);
            EXPECT_EQ(d.Str(), to);
            d.clear();
            EXPECT_TRUE(d.empty());
            EXPECT_EQ(d.size(), 0u);
        }
    }
}

TEST(CompactString, AssignedItselfOrAViewOfItselfStaysTheSame) {
    for (const String& text : {String(u""), String(u"short"), String(u"a narrow text of length"),
                               String(u"wide \u4e2d text of some length")}) {
        SCOPED_TRACE(rtl::TextToUtf8(text));
        rtl::CompactString s(text);
        const rtl::CompactString& same = s;
        // Goes through a second name for s. An assignment that released its block before copying
        // would read freed memory here.
        s = same;
        EXPECT_EQ(s.Str(), text);
        s = std::move(s);  // NOLINT: the self-move is the case
        EXPECT_EQ(s.Str(), text);
        if (!s.Narrow()) {
            // Units is a view into s's own block, so the new content must be taken before the old
            // block goes. Narrow texts are left out because their Units view is empty.
            s = s.Units();
            EXPECT_EQ(s.Str(), text);
            // The source now starts one unit into the block being replaced, so it overlaps the old
            // text without matching it.
            s = s.Units().substr(1);
            EXPECT_EQ(s.Str(), text.substr(1));
        }
    }
}
