#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/dorvantachatunit.h"

using rtl::String;

namespace {

// Feeds bytes as the exchange does and returns the codes.
std::vector<int> Feed(TMMessage& m, const std::string& bytes) {
    std::vector<int> codes;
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
              (std::vector<int>{kReplyStarted, kReplyGoesOn, kReplyGoesOn, kReplyComplete}));
}

TEST(Reassembly, EtxChangesNothing) {
    TMMessage m = ReadyToRead();
    Feed(m,
         "\x02"
         "ab\x1c"
         "c");
    const auto before = m.DataBlock;
    EXPECT_EQ(m.buildResponse(0x03), kReplyComplete);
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
    EXPECT_EQ(fresh.buildResponse('a'), kReplyGoesOn);
    EXPECT_TRUE(fresh.DataBlock.empty());
    TMMessage reset = ReadyToRead();
    EXPECT_EQ(reset.buildResponse('a'), kReplyGoesOn);
    EXPECT_TRUE(reset.DataBlock.empty());
    EXPECT_EQ(Feed(reset,
                   "\x02"
                   "b\x03"),
              (std::vector<int>{kReplyStarted, kReplyGoesOn, kReplyComplete}));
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
    EXPECT_LT(m.DataBlock[0].capacity(), 200'000u);
}

TEST(Reassembly, HeldCostFollowsWhatTheFieldsHold) {
    // Whatever the bytes, the cost kept along the way is the cost counted afresh.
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
        const std::size_t kept = m.HeldCost();
        m.RecountHeldCost();
        EXPECT_EQ(kept, m.HeldCost());
        EXPECT_GE(m.HeldCost(), m.DataBlock.size() * sizeof(String));
    }
}

TEST(Reassembly, EmptyFieldsCostTheirSlotsAndTextCostsItsCharacters) {
    TMMessage separators = ReadyToRead();
    Feed(separators, "\x02" + std::string(100'000, '\x1c'));
    EXPECT_GE(separators.HeldCost(), 100'001 * sizeof(String));

    TMMessage text = ReadyToRead();
    Feed(text, "\x02" + std::string(100'000, 'x'));
    EXPECT_GE(text.HeldCost(), 100'000 * sizeof(char16_t));
    EXPECT_LT(text.HeldCost(), 100'000 * sizeof(char16_t) * 2 + 1024);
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
        {"a flood of separators", "\x02" + std::string(10'000, '\x1c') + "id\x03", true},
        {"one long field", "\x02" + std::string(40'000, 'x') + "\x1cid\x03", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMMessage m = ReadyToRead();
        Feed(m, c.bytes);
        const TStringarray before = m.DataBlock;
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
