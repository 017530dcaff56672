/*
 * Checks a reversible, Base64-like scrambling of text under a one-character key, and the setting
 * that holds the key. Where Base64 pads with '=', the scrambled text has varying punctuation, so
 * results are compared place by place and not as whole strings. With key 0 the data characters are
 * those of Base64, which lets a separate encoder and published vectors serve as the reference;
 * other keys are checked by scrambling and unscrambling again. Malformed input is held only to a
 * bound on the length of the result.
 */
#include "text/velmoraencrypt.h"

#include <gtest/gtest.h>

#include <random>

using rtl::String;

namespace {

// The reverse table needs no start-up: every test here runs on it as built.
class Scrambler : public ::testing::Test {};

// The range test comes first because the cast keeps only the low byte: U+0121 would otherwise pass
// for '!', 0x21.
bool IsFiller(char16_t c) {
    return c < 0x80 && FillerChars.find(static_cast<char>(c)) != std::string_view::npos;
}

// An encoder written from RFC 4648 alone, to compare with.
std::string Base64(const std::string& bytes) {
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, read as four groups of six: "foo" is 25, 38, 61, 47, which is
        // "Zm9v". Without the unsigned casts a byte above 0x7F could be sign-extended and spoil
        // the bits above it.
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                           (unsigned char)bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // Eight bits fill one character and two bits of the next, the rest being zero: "f" gives
        // 25 and 32, "Zg". The first shift needs no mask, as v has at most 24 bits.
        const unsigned v = (unsigned char)bytes[i] << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        // Sixteen bits fill two characters and four bits of the third: "fo" gives 25, 38, 60,
        // "Zm8".
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += "=";
    }
    return out;
}

// A scrambled text matches a Base64 text when the data characters agree and
// every '=' stands where the scrambled text has a filler.
void ExpectBase64WithFillers(const String& scrambled, const std::string& base64) {
    // Must hold before the loop, which indexes scrambled by places in base64.
    ASSERT_EQ(scrambled.size(), base64.size());
    for (std::size_t i = 0; i < base64.size(); ++i) {
        SCOPED_TRACE(i);
        if (base64[i] == '=') {
            EXPECT_TRUE(IsFiller(scrambled[i]));
        } else {
            EXPECT_EQ(scrambled[i], static_cast<char16_t>(base64[i]));
        }
    }
}

}  // namespace

TEST_F(Scrambler, FillersAreDistinctPunctuation) {
    for (const char c : FillerChars) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(std::ispunct(static_cast<unsigned char>(c)));
        // Both count as punctuation but are data characters, so as fillers they could not be told
        // from text.
        EXPECT_NE(c, '+');
        EXPECT_NE(c, '/');
        // '=' is the one filler with a table value of its own; the others read like any character
        // outside the alphabet.
        EXPECT_EQ(UnscrambleTable[static_cast<unsigned char>(c)], c == '=' ? 64 : 99);
        // First and last place agree only when the character occurs once.
        EXPECT_EQ(FillerChars.find(c), FillerChars.rfind(c));
    }
}

TEST_F(Scrambler, TableMapsTheAlphabet) {
    EXPECT_EQ(UnscrambleTable['A'], 0);
    EXPECT_EQ(UnscrambleTable['/'], 63);
    EXPECT_EQ(UnscrambleTable['='], 64);
    EXPECT_EQ(UnscrambleTable[0], 99);
    EXPECT_EQ(UnscrambleTable[0xFF], 99);
}

TEST_F(Scrambler, KeyZeroGivesRfc4648TestVectors) {
    // RFC 4648, section 10, with the pad characters read as fillers.
    struct Case {
        const char16_t* text;
        const char* base64;
    } cases[] = {
        {u"f", "Zg=="},        {u"fo", "Zm8="},        {u"foo", "Zm9v"},
        {u"foob", "Zm9vYg=="}, {u"fooba", "Zm9vYmE="}, {u"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base64);
        ExpectBase64WithFillers(ScrambleText(c.text, 0), c.base64);
    }
}

TEST_F(Scrambler, KeyZeroMatchesAnIndependentEncoder) {
    // A fixed seed, so a failing round comes back on the next run.
    std::mt19937 gen(20261218);
    for (int round = 0; round < 500; ++round) {
        // Never zero: an empty text scrambles to "AAAA", while Base64 of nothing is nothing.
        const std::size_t len = 1 + gen() % 40;
        std::string bytes(len, '\0');
        String text;
        for (auto& b : bytes) {
            b = static_cast<char>(gen() % 256);
            // Through unsigned char, so that byte 0xE9 becomes code 0x00E9 and not 0xFFE9. Codes
            // above 255 would carry into the byte before and no longer match.
            text.push_back(static_cast<unsigned char>(b));
        }
        SCOPED_TRACE(round);
        ExpectBase64WithFillers(ScrambleText(text, 0), Base64(bytes));
    }
}

TEST_F(Scrambler, LengthsAndFillerPlaces) {
    // 3k -> 4k without fillers; 3k+1 -> 4k+4 with two; 3k+2 -> 4k+4 with one.
    for (std::size_t n = 0; n <= 10; ++n) {
        SCOPED_TRACE(n);
        const String scrambled = ScrambleText(String(n, u'x'), kDefaultScrambleKey);
        // Rounded up, with one group even for an empty text: n = 4 gives 2 groups, 8 characters,
        // the last two of them fillers.
        const std::size_t groups = n == 0 ? 1 : (n + 2) / 3;
        ASSERT_EQ(scrambled.size(), 4 * groups);
        int fillers = 0;
        for (const char16_t c : scrambled) fillers += IsFiller(c);
        EXPECT_EQ(fillers, n % 3 == 1 ? 2 : n % 3 == 2 ? 1 : 0);
        if (n % 3 == 1) {
            EXPECT_TRUE(IsFiller(scrambled[scrambled.size() - 2]));
        }
        if (n % 3 != 0) {
            EXPECT_TRUE(IsFiller(scrambled.back()));
        }
    }
}

// An empty text does not come back: "AAAA" stands for three zero bytes and has no filler to mark
// them as absent, so each is read as the key itself.
TEST_F(Scrambler, EmptyTextIsFourAsAndUnscramblesToThreeKeys) {
    const char16_t key = u'K';
    EXPECT_EQ(ScrambleText(u"", key), u"AAAA");
    EXPECT_EQ(UnscrambleText(u"AAAA", key), String(3, key));
}

TEST_F(Scrambler, RoundTripsForCodesUpTo255) {
    std::mt19937 gen(7);
    for (const char16_t key : {u'\0', u'K', u'~', u'!'}) {
        for (int round = 0; round < 300; ++round) {
            String text;
            // From 1, since an empty text does not survive the round trip.
            const std::size_t len = 1 + gen() % 30;
            for (std::size_t i = 0; i < len; ++i) text.push_back(gen() % 256);
            SCOPED_TRACE(round);
            const String once = ScrambleText(text, key);
            EXPECT_EQ(UnscrambleText(once, key), text);
            // A second scrambling may choose other fillers, so it is unscrambled as well instead
            // of being compared with the first.
            EXPECT_EQ(UnscrambleText(ScrambleText(text, key), key), text);
        }
    }
}

TEST_F(Scrambler, FillersVaryButUnscrambleAlike) {
    std::set<String> seen;
    // One character leaves two filler places in each result. Which fillers come is not fixed, so
    // the test asks only that fifty results are not all alike.
    for (int i = 0; i < 50; ++i) seen.insert(ScrambleText(u"4", u'K'));
    EXPECT_GT(seen.size(), 1u);
    for (const auto& s : seen) EXPECT_EQ(UnscrambleText(s, u'K'), u"4");
}

TEST_F(Scrambler, HighCodesCarryIntoThePreviousByte) {
    // U+0141 is 0x01 0x41: the high byte is added to the byte before it.
    const String scrambled = ScrambleText(String{u'a', 0x0141}, 0);
    // 'a' is 0x61, plus the carried 0x01 is 0x62, 'b'; the low byte 0x41 is 'A'. Such texts are
    // not restored.
    EXPECT_EQ(UnscrambleText(scrambled, 0), (String{u'b', u'A'}));
    // As the first character of a group the high byte is dropped.
    EXPECT_EQ(UnscrambleText(ScrambleText(String{0x0141}, 0), 0), u"A");
}

TEST_F(Scrambler, RepeatedGroupsUnscrambleGroupByGroup) {
    EXPECT_EQ(UnscrambleText(u"Zm9vZm9vZm9v", 0), u"foofoofoo");
}

TEST_F(Scrambler, TextsItNeverMakesStayWithinBounds) {
    // At most three characters per group, and no read past the text or table.
    struct Case {
        String scrambled;
        std::size_t maxChars;
    } cases[] = {
        {u"", 0},
        {u"Z", 3},
        {u"Zm", 3},
        {u"Zm9", 3},
        {u"=m9v", 3},
        {u"\u00ffm9v", 3},
        {u"\u4e2d\u4e2d\u4e2d\u4e2d", 3},
        {String(4, u'\0'), 3},
        {u"Zm9vZ", 6},
        {u"====", 3},
    };
    // The bound is three for each group begun: "Zm9vZ" is one full group and a part, so 6. Only
    // the length is checked, not what such texts turn into.
    for (const auto& c : cases) {
        SCOPED_TRACE(rtl::TextToUtf8(c.scrambled));
        EXPECT_LE(UnscrambleText(c.scrambled, u'K').size(), c.maxChars);
    }
    EXPECT_EQ(UnscrambleText(u"", u'K'), u"");
}

TEST_F(Scrambler, QuadCountsFollowThePadPlace) {
    struct Case {
        const char16_t* group;
        int count;
    } cases[] = {{u"Zm9v", 3}, {u"Zm8=", 2}, {u"Zg==", 1},
                 {u"Z===", 0}, {u"Zm8!", 2}, {u"Zg!#", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(rtl::TextToUtf8(c.group));
        // The first filler decides: in the fourth place two bytes are whole, in the third one, in
        // the second none, as six bits do not make a byte. Any filler counts like '=' here, though
        // their table values differ.
        EXPECT_EQ(UnscrambleQuad(c.group, 0).count, c.count);
    }
}

TEST(ScrambleKeySetting, AcceptsOnePrintableCharacterOnly) {
    // Besides none and two characters: space, control codes, DEL, and one accented letter that
    // takes two bytes in UTF-8.
    for (const char* bad : {"", "ab", " ", "\x02", "\x1c", "\x03", "\x7f", "\xc3\xa9"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(SetScrambleKey(bad), rtl::Exception);
    }
    SetScrambleKey("Z");
    EXPECT_EQ(ScrambleKey(), u'Z');
    // Puts the default back, so the setting does not leak into tests that run later.
    SetScrambleKey("K");
    EXPECT_EQ(ScrambleKey(), kDefaultScrambleKey);
}
