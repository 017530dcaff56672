// The reply reader fed every reply of its table in every split the network
// could deliver it in, a run at a time, against the same reply fed byte by
// byte through buildResponse: the same verdict at the same byte, the same
// fields, and a check at every 4 KiB and at the ETX.
#include "protocol/replyreader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/dorvantachatunit.h"

namespace {

constexpr std::size_t kNoCap = SIZE_MAX;
constexpr std::size_t kByReference = SIZE_MAX;  // the byte where the reference stops

struct Outcome {
    ReplyVerdict verdict = ReplyVerdict::NeedMore;
    std::size_t used = 0;
    bool etx = false;
    TStringarray fields;
    std::int32_t fieldNum = 0;
    std::vector<std::size_t> checks;  // bytes taken at each checkpoint
};

TMMessage Holding(const TStringarray& fields) {
    TMMessage m;
    m.DataBlock = fields;
    return m;
}

// Byte by byte, as the reading is stated: after each byte, more bytes than
// the byte cap, then a cost over the cost cap, then the ETX ends it.
Outcome Reference(const std::string& bytes, const TStringarray& before, std::size_t byteCap,
                  std::size_t costCap) {
    TMMessage m = Holding(before);
    m.ResponseFieldNum = 0;
    Outcome o;
    for (const char c : bytes) {
        const ReassemblyCode code = m.buildResponse(static_cast<std::uint8_t>(c));
        ++o.used;
        o.etx = code == ReassemblyCode::Complete;
        if (o.etx || o.used % TReplyReader::kCheckBytes == 0)
            o.checks.push_back(o.used);
        if (o.used > byteCap)
            o.verdict = ReplyVerdict::TooLong;
        else if (m.HeldCost() > costCap)
            o.verdict = ReplyVerdict::TooCostly;
        else if (o.etx)
            o.verdict = ReplyVerdict::Complete;
        if (o.verdict != ReplyVerdict::NeedMore)
            break;
    }
    o.fields = m.DataBlock.Texts();
    o.fieldNum = m.ResponseFieldNum;
    return o;
}

// The reader fed the pieces in turn, each until it is used up or the reading is over.
Outcome Read(const std::vector<std::string>& pieces, const TStringarray& before,
             std::size_t byteCap, std::size_t costCap) {
    TMMessage m = Holding(before);
    TReplyReader reader(m, byteCap, costCap);
    Outcome o;
    for (const std::string& piece : pieces) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(piece.data());
        std::size_t at = 0;
        while (at < piece.size() && o.verdict == ReplyVerdict::NeedMore) {
            const ReplyStep step = reader.Read(data + at, piece.size() - at);
            EXPECT_GE(step.used, 1u);
            EXPECT_LE(step.used, piece.size() - at);
            at += step.used;
            o.used += step.used;
            o.verdict = step.verdict;
            o.etx = step.etx;
            if (step.checkpoint)
                o.checks.push_back(o.used);
        }
    }
    EXPECT_EQ(reader.Taken(), o.used);
    o.fields = m.DataBlock.Texts();
    o.fieldNum = m.ResponseFieldNum;
    return o;
}

// Every way of cutting bytes in two, and in three while it is short, and a byte at a time.
std::vector<std::vector<std::string>> Splits(const std::string& bytes) {
    std::vector<std::vector<std::string>> splits;
    std::vector<std::string> single;
    for (const char c : bytes) single.emplace_back(1, c);
    splits.push_back(single);
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        splits.push_back({bytes.substr(0, i), bytes.substr(i)});
        if (bytes.size() > 64)
            continue;
        for (std::size_t j = i + 1; j < bytes.size(); ++j)
            splits.push_back({bytes.substr(0, i), bytes.substr(i, j - i), bytes.substr(j)});
    }
    return splits;
}

std::string Frame(const std::vector<std::string>& fields) {
    std::string bytes = "\x02";
    for (std::size_t i = 0; i < fields.size(); ++i) bytes += (i > 0 ? "\x1c" : "") + fields[i];
    return bytes + "\x03";
}

const char* Name(ReplyVerdict v) {
    switch (v) {
        case ReplyVerdict::NeedMore:
            return "need more";
        case ReplyVerdict::Complete:
            return "complete";
        case ReplyVerdict::TooLong:
            return "too long";
        case ReplyVerdict::TooCostly:
            return "too costly";
    }
    return "?";
}

TEST(ReplyReader, EverySplitOfAReplyComesToWhatItsBytesOneByOneComeTo) {
    // Replies from the framing rules and the reading's caps; used is the byte
    // where the reading is over, stated where the rules give it by hand.
    const std::string login = Frame({"x", "1", "", "ok", "", "", "", "", "", "", "", "7", "<1>1"});
    const std::string longReply = Frame({"x", "5", std::string(5000, 'r'), "<1>1"});
    // Fields of every length from 0 to 16, so that each framing byte falls at
    // every place of an 8-byte word, made of bytes one bit away from a framing
    // byte (and of bytes above 0x7F), which a word-wide test must not take.
    std::vector<std::string> nearFields = {"x", "5"};
    const std::string near = std::string("\x01\x04\x1d\x1b\x82\x83\x9c\x22\x12\xff\x00\x06", 12);
    for (std::size_t n = 0; n <= 16; ++n) {
        std::string f;
        for (std::size_t k = 0; k < n; ++k) f += near[(n + k) % near.size()];
        nearFields.push_back(f);
    }
    nearFields.emplace_back("<1>1");
    const std::string nearReply = Frame(nearFields);
    // A patient list past a check mark: many short fields.
    std::vector<std::string> listFields = {"x", "5", "1002"};
    while (listFields.size() < 4 * 80)
        listFields.insert(listFields.end(), {"U1234", "SMITH,JOHN", "M 12/03/1950", "1 High St"});
    listFields.emplace_back("<1>1");
    const std::string listReply = Frame(listFields);
    // Fields of every length from 0 to 40 read into the room the last reply
    // left: its old bytes lie beyond each field's end until the room runs out
    // and grows, and the fields end at every place of a word.
    std::vector<std::string> shortFields = {"x", "5"};
    for (std::size_t n = 0; n <= 40; ++n)
        shortFields.push_back(std::string(n, static_cast<char>('a' + n % 26)));
    shortFields.emplace_back("<1>1");
    const std::string shortReply = Frame(shortFields);
    const TStringarray lastReply(12, rtl::String(23, u'Z'));
    struct Case {
        const char* what;
        std::string bytes;
        TStringarray before;  // DataBlock as the last reply left it
        std::size_t byteCap;
        std::size_t costCap;
        ReplyVerdict verdict;
        std::size_t used;
    };
    const Case cases[] = {
        {"a login reply", login, {}, kNoCap, kNoCap, ReplyVerdict::Complete, login.size()},
        {"STX ETX", "\x02\x03", {}, kNoCap, kNoCap, ReplyVerdict::Complete, 2},
        {"the bytes after the ETX are not taken", Frame({"x", "4", "<1>1"}) + "\x02next\x1c",
         {}, kNoCap, kNoCap, ReplyVerdict::Complete, 10},
        {"bytes before the STX act on the last reply, then the STX drops them",
         "junk\x1cmore" + Frame({"x", "4", "<1>1"}), {u"previous", u"reply", u"third"}, kNoCap,
         kNoCap, ReplyVerdict::Complete, 19},
        {"a second STX starts again", "\x02" "a\x1c" "b\x02" "c\x1c" "d\x03", {}, kNoCap, kNoCap,
         ReplyVerdict::Complete, 9},
        {"0x00 and 0xE9 are characters", std::string("\x02\xe9\x00z\x1c\x1c\x03", 7), {}, kNoCap,
         kNoCap, ReplyVerdict::Complete, 7},
        {"no ETX yet", "\x02x\x1c" "4\x1cpart", {}, kNoCap, kNoCap, ReplyVerdict::NeedMore, 9},
        {"nothing but bytes before a reply", "abc\x1c" "d", {u"old"}, kNoCap, kNoCap,
         ReplyVerdict::NeedMore, 5},
        {"exactly the byte cap is within it", login, {}, login.size(), kNoCap,
         ReplyVerdict::Complete, login.size()},
        {"an ETX past the byte cap", login, {}, login.size() - 1, kNoCap, ReplyVerdict::TooLong,
         login.size()},
        {"the byte past the byte cap", login, {}, 10, kNoCap, ReplyVerdict::TooLong, 11},
        {"a byte cap of none", login, {}, 0, kNoCap, ReplyVerdict::TooLong, 1},
        {"empty fields that cost more than the cost cap",
         "\x02" + std::string(3000, '\x1c') + "\x03", {}, kNoCap, 4096, ReplyVerdict::TooCostly,
         kByReference},
        {"within the cost cap", "\x02" + std::string(300, '\x1c') + "\x03", {}, kNoCap, 4096,
         ReplyVerdict::Complete, 302},
        {"a long reply, checked every 4 KiB", longReply, {}, kNoCap, kNoCap,
         ReplyVerdict::Complete, longReply.size()},
        {"a long reply past the byte cap", longReply, {}, 4500, kNoCap, ReplyVerdict::TooLong,
         4501},
        {"framing bytes at every place of a word, beside bytes near them", nearReply, {},
         kNoCap, kNoCap, ReplyVerdict::Complete, nearReply.size()},
        {"a patient list, checked every 4 KiB", listReply, {}, kNoCap, kNoCap,
         ReplyVerdict::Complete, listReply.size()},
        {"a patient list whose field offsets pass the cost cap", listReply, {}, kNoCap, 2048,
         ReplyVerdict::TooCostly, kByReference},
        {"fields read into the room the last reply left", shortReply, lastReply,
         kNoCap, kNoCap, ReplyVerdict::Complete, shortReply.size()},
        {"bytes before the STX with framing bytes among them, on a longer last reply",
         "abcdefghij\x1c" "klmnopqrstuv\x1c\x1c" "w" + Frame({"x", "4", "<1>1"}),
         {u"previous", u"reply", u"third", u"fourth", u"fifth"}, kNoCap, kNoCap,
         ReplyVerdict::Complete, 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome expected = Reference(c.bytes, c.before, c.byteCap, c.costCap);
        ASSERT_EQ(Name(expected.verdict), Name(c.verdict));
        if (c.used != kByReference) {
            ASSERT_EQ(expected.used, c.used);
        }
        const std::vector<std::vector<std::string>> splits = Splits(c.bytes);
        for (std::size_t s = 0; s < splits.size(); ++s) {
            SCOPED_TRACE(::testing::Message() << "split " << s << " of " << splits.size()
                                              << ", first piece " << splits[s][0].size());
            const Outcome got = Read(splits[s], c.before, c.byteCap, c.costCap);
            ASSERT_EQ(Name(got.verdict), Name(expected.verdict));
            ASSERT_EQ(got.used, expected.used);
            ASSERT_EQ(got.etx, expected.etx);
            ASSERT_EQ(got.checks, expected.checks);
            ASSERT_EQ(got.fieldNum, expected.fieldNum);
            ASSERT_EQ(got.fields, expected.fields);
        }
    }
}

TEST(ReplyReader, AReadingStartsAtField0OfWhatTheLastReplyLeft) {
    TMMessage m = Holding({u"previous", u"reply"});
    m.ResponseFieldNum = 1;
    const TReplyReader reader(m, kNoCap, kNoCap);
    EXPECT_EQ(m.ResponseFieldNum, 0);
    EXPECT_EQ(m.DataBlock, (TStringarray{u"previous", u"reply"}));
    EXPECT_EQ(reader.Taken(), 0u);
}

}  // namespace
