#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/dorvantachatunit.h"

using rtl::String;

namespace {

// Feeds bytes as the exchange does and returns the codes.
std::vector<ReassemblyCode> Feed(TMMessage& m, const std::string& bytes) {
    std::vector<ReassemblyCode> codes;
    for (const char b : bytes) codes.push_back(m.buildResponse(static_cast<std::uint8_t>(b)));
    return codes;
}

TMMessage ReadyToRead() {
    TMMessage m;
    m.ResponseFieldNum = 0;
    return m;
}

}  // namespace

TEST(Reassembly, RepliesToFields) {
    // Byte sequences and the fields they leave, from the reply framing rules.
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<String> fields;
        int fieldNum;
    } cases[] = {
        {"STX ETX", "\x02\x03", {u""}, 0},
        {"a FS FS b",
         "\x02"
         "a\x1c\x1c"
         "b\x03",
         {u"a", u"", u"b"},
         2},
        {"trailing FS",
         "\x02"
         "a\x1c\x03",
         {u"a", u""},
         1},
        {"second STX restarts",
         "\x02"
         "a\x1c"
         "b\x02"
         "c\x03",
         {u"c"},
         0},
        {"byte values", std::string("\x02\xe9\x00z\x03", 5), {String{0xE9, 0x00, u'z'}}, 0},
        {"identifier last",
         "\x02x\x1c"
         "4\x1cy\x1c<1>1\x03",
         {u"x", u"4", u"y", u"<1>1"},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMMessage m = ReadyToRead();
        Feed(m, c.bytes);
        EXPECT_EQ(m.DataBlock, c.fields);
        EXPECT_EQ(m.ResponseFieldNum, c.fieldNum);
    }
}

TEST(Reassembly, ReturnCodes) {
    TMMessage m = ReadyToRead();
    EXPECT_EQ(Feed(m,
                   "\x02"
                   "a\x1c\x03"),
              (std::vector<ReassemblyCode>{ReassemblyCode::Started, ReassemblyCode::GoesOn, ReassemblyCode::GoesOn, ReassemblyCode::Complete}));
}

TEST(Reassembly, EtxChangesNothing) {
    TMMessage m = ReadyToRead();
    Feed(m,
         "\x02"
         "ab\x1c"
         "c");
    const auto before = m.DataBlock;
    EXPECT_EQ(m.buildResponse(0x03), ReassemblyCode::Complete);
    EXPECT_EQ(m.DataBlock, before);
    EXPECT_EQ(m.ResponseFieldNum, 1);
}

TEST(Reassembly, BytesBeforeTheNextStxActOnThePreviousReply) {
    TMMessage m = ReadyToRead();
    Feed(m,
         "\x02"
         "f0\x1c"
         "f1\x1c"
         "f2\x1c"
         "f3\x03");
    m.ResponseFieldNum = 0;  // as the exchange does before each read
    Feed(m, "x\x1cy");
    EXPECT_EQ(m.DataBlock, (std::vector<String>{u"f0x", u"y"}));
    Feed(m, "\x02\x03");
    EXPECT_EQ(m.DataBlock, (std::vector<String>{u""}));
}

TEST(Reassembly, DataWithNoFieldToGoToIsDropped) {
    // A new object holds no field; a data byte then has nowhere to go.
    TMMessage fresh;
    EXPECT_EQ(fresh.buildResponse('a'), ReassemblyCode::GoesOn);
    EXPECT_TRUE(fresh.DataBlock.empty());
    TMMessage reset = ReadyToRead();
    EXPECT_EQ(reset.buildResponse('a'), ReassemblyCode::GoesOn);
    EXPECT_TRUE(reset.DataBlock.empty());
    EXPECT_EQ(Feed(reset,
                   "\x02"
                   "b\x03"),
              (std::vector<ReassemblyCode>{ReassemblyCode::Started, ReassemblyCode::GoesOn, ReassemblyCode::Complete}));
    EXPECT_EQ(reset.DataBlock, (std::vector<String>{u"b"}));
}

TEST(Reassembly, FsBeforeStxOnAFreshObjectOpensField0) {
    TMMessage fresh;  // ResponseFieldNum -1
    fresh.buildResponse(0x1C);
    EXPECT_EQ(fresh.ResponseFieldNum, 0);
    EXPECT_EQ(fresh.DataBlock, (std::vector<String>{u""}));
}

TEST(Reassembly, LongReplyThenShortOne) {
    TMMessage m = ReadyToRead();
    std::string longReply = "\x02";
    for (int i = 0; i < 1000; ++i) longReply += "field\x1c";
    longReply += "\x03";
    Feed(m, longReply);
    EXPECT_EQ(m.DataBlock.size(), 1001u);
    m.ResponseFieldNum = 0;
    Feed(m, "\x02\x03");
    EXPECT_EQ(m.DataBlock, (std::vector<String>{u""}));
}

TEST(Reassembly, NextReplyGivesBackWhatAnOutsizeReplyHeld) {
    // A flood of separators, then one of data, must not stay with the session.
    TMMessage m = ReadyToRead();
    Feed(m, "\x02" + std::string(200'000, '\x1c'));
    EXPECT_EQ(m.DataBlock.size(), 200'001u);
    Feed(m, "\x02" + std::string(200'000, 'x'));
    EXPECT_LT(m.DataBlock.capacity(), 200'000u);
    Feed(m,
         "\x02"
         "a\x03");
    EXPECT_EQ(m.DataBlock, (std::vector<String>{u"a"}));
    EXPECT_LT(m.HeldCost(), 200'000u);
}

TEST(Reassembly, ABlockMovedFromHoldsNoFieldAndReadsTheNextReply) {
    // Moved by construction and by assignment: the source is then empty and
    // reads the next reply as a fresh message does.
    for (const bool assigned : {false, true}) {
        SCOPED_TRACE(assigned ? "assigned" : "constructed");
        TMMessage m = ReadyToRead();
        Feed(m, "\x02" "first\x1c" "reply\x03");
        TDataBlock to{u"older"};
        if (assigned)
            to = std::move(m.DataBlock);
        else
            to = TDataBlock(std::move(m.DataBlock));
        EXPECT_EQ(to, (TStringarray{u"first", u"reply"}));
        EXPECT_TRUE(m.DataBlock.empty());
        EXPECT_EQ(m.HeldCost(), 0u);
        m.ResponseFieldNum = 0;
        Feed(m, "\x02" "a\x1c" "b\x03");
        EXPECT_EQ(m.DataBlock, (TStringarray{u"a", u"b"}));
    }
}

TEST(Reassembly, HeldCostFollowsWhatTheFieldsHold) {
    // Whatever the bytes, the cost counts every character and every field.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty reply", "\x02\x03"},
        {"short fields",
         "\x02x\x1c"
         "4\x1cy\x1c<1>1\x03"},
        {"a long field", "\x02" + std::string(5000, 'x') + "\x03"},
        {"separators", "\x02" + std::string(5000, '\x1c') + "\x03"},
        {"fields of one, then of forty characters",
         "\x02" + std::string(300, 'a') + std::string(1, '\x1c') + std::string(40, 'b') + "\x1c" +
             std::string(1, 'c') + "\x03"},
        {"bytes before the next STX",
         "\x02"
         "a\x1c"
         "b\x1c"
         "c\x03"
         "d\x1c"
         "e"},
        {"second STX", "\x02" + std::string(3000, '\x1c') +
                           "\x02"
                           "a\x03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMMessage m = ReadyToRead();
        Feed(m, c.bytes);
        std::size_t characters = 0;
        for (std::size_t i = 0; i < m.DataBlock.size(); ++i) characters += m.DataBlock[i].size();
        const std::size_t held = characters + m.DataBlock.size() * sizeof(std::uint32_t);
        EXPECT_GE(m.HeldCost(), held);
    }
}

TEST(Reassembly, EmptyFieldsCostTheirOffsetsAndTextAByteACharacter) {
    TMMessage separators = ReadyToRead();
    Feed(separators, "\x02" + std::string(100'000, '\x1c'));
    EXPECT_GE(separators.HeldCost(), 100'001 * sizeof(std::uint32_t));
    EXPECT_LT(separators.HeldCost(), 100'001 * sizeof(std::uint32_t) * 2 + 1024);

    TMMessage text = ReadyToRead();
    Feed(text, "\x02" + std::string(100'000, 'x'));
    EXPECT_GE(text.HeldCost(), 100'000u);
    EXPECT_LT(text.HeldCost(), 100'000u * 2 + 1024);
}

TEST(Reassembly, AnOutsizeReplyIsReleasedAndASmallOneKept) {
    struct Case {
        const char* name;
        std::string bytes;
        bool released;
    } cases[] = {
        {"a page of patients",
         "\x02x\x1c"
         "5\x1c"
         "10\x1c" +
             std::string(80, '\x1c') + "id\x03",
         false},
        // A field costs an offset of four bytes, a character one byte.
        {"a flood of separators", "\x02" + std::string(20'000, '\x1c') + "id\x03", true},
        {"one long field", "\x02" + std::string(80'000, 'x') + "\x1cid\x03", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMMessage m = ReadyToRead();
        Feed(m, c.bytes);
        const TDataBlock before = m.DataBlock;
        m.ReleaseOutsizeReply(64 * 1024);
        if (c.released) {
            EXPECT_TRUE(m.DataBlock.empty());
            EXPECT_EQ(m.DataBlock.capacity(), 0u);
            EXPECT_EQ(m.HeldCost(), 0u);
        } else {
            EXPECT_EQ(m.DataBlock, before);
        }
        // The next reply is read as ever.
        m.ResponseFieldNum = 0;
        Feed(m,
             "\x02"
             "a\x1c"
             "b\x03");
        EXPECT_EQ(m.DataBlock, (TStringarray{u"a", u"b"}));
    }
}

TEST(Reassembly, SuccessiveRepliesHoldOnlyTheirOwnFields) {
    // Replies one after the other on one message, as a session's exchanges read
    // them: fields longer than a text holds inside itself, then fewer and shorter
    // ones, a reply cut short before its ETX, and more fields than before.
    const std::string f20(20, 'a'), f9(9, 'b'), f40(40, 'c'), f12(12, 'd');
    const std::vector<std::vector<std::string>> replies = {
        {f20, f20, f20, f20, f20, f20},
        {f9, "x", f9},
        {f40, f12, f12, f12, f12, f12, f12, f12, f12},
        {"", f12, "", f20},
    };
    TMMessage m = ReadyToRead();
    for (std::size_t r = 0; r < replies.size(); ++r) {
        SCOPED_TRACE(r);
        std::string bytes = "\x02";
        std::vector<String> expected;
        for (std::size_t i = 0; i < replies[r].size(); ++i) {
            bytes += (i > 0 ? "\x1c" : "") + replies[r][i];
            expected.emplace_back(replies[r][i].begin(), replies[r][i].end());
        }
        m.ResponseFieldNum = 0;
        Feed(m, bytes + (r == 1 ? "" : "\x03"));  // the second is cut short
        EXPECT_EQ(m.DataBlock, expected);
    }
}

TEST(Reassembly, RunsOfBytesActAsTheBytesOneByOne) {
    // A message fed in runs beside one fed byte by byte: after every run both
    // hold the same fields at the same cost, and the bytes inside a run are
    // all ones that buildResponse answers ReassemblyCode::GoesOn (only a run's last byte
    // may frame or grow a field, so the cost changes at most there).
    const std::string f40(40, 'c');
    const std::string inputs[] = {
        "\x02x\x1c"
        "4\x1cy\x1c" +
            f40 + "\x1c" + std::string(300, 'e') + "\x03",
        "junk\x1cmore\x02" + f40 + "\x03tail\x1c\x02z\x03",
        "\x02" + std::string(5000, '\x1c') + "\x02" + std::string(70, 'q') + "\x03",
    };
    for (const std::size_t limit : {1u, 3u, 7u, 64u, 4096u}) {
        for (const std::string& input : inputs) {
            SCOPED_TRACE(::testing::Message() << "runs of at most " << limit);
            TMMessage runs = ReadyToRead();
            TMMessage bytes = ReadyToRead();
            const auto* data = reinterpret_cast<const std::uint8_t*>(input.data());
            std::size_t at = 0;
            while (at < input.size()) {
                ReassemblyCode code{};
                const std::size_t n =
                    runs.buildResponseRun(data + at, std::min(limit, input.size() - at), &code);
                ASSERT_GE(n, 1u);
                ASSERT_LE(n, std::min(limit, input.size() - at));
                const std::size_t costBefore = bytes.HeldCost();
                for (std::size_t i = 0; i + 1 < n; ++i)
                    ASSERT_EQ(bytes.buildResponse(data[at + i]), ReassemblyCode::GoesOn);
                ASSERT_EQ(bytes.HeldCost(), costBefore) << "the cost changed inside a run";
                EXPECT_EQ(bytes.buildResponse(data[at + n - 1]), code);
                at += n;
                ASSERT_EQ(runs.DataBlock, bytes.DataBlock);
                ASSERT_EQ(runs.HeldCost(), bytes.HeldCost());
            }
        }
    }
}
