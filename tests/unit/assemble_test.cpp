/*
 * Checks that a filled TMMessage turns into the exact text of a request, and that message
 * identifiers follow from the clock. Frame builds the expected text independently of
 * assembleMessage, while Filled supplies a message whose values name their own fields, so a
 * swapped pair shows up as a plain text difference. Mtype selects the layout; the remaining tests
 * vary one thing at a time from that base: an empty field, a framing character, a type with no
 * layout. The identifier tests pass in a fixed clock wherever an exact value is expected.
 */
#include <gtest/gtest.h>

#include <initializer_list>

#include "protocol/dorvantachatunit.h"
#include "tests/support/fixed_clock.h"
#include "text/velmoraencrypt.h"

using rtl::String;

namespace {

// Joins the fields with FS between STX and ETX. Empty fields are kept, so Frame({u"", u"RESGQ"})
// gives STX FS RESGQ ETX, and a trailing empty field leaves FS directly before ETX.
String Frame(std::initializer_list<String> fields) {
    String out(1, STX);
    bool first = true;
    for (const auto& f : fields) {
        // The flag decides, not the length of the text so far: after an empty first field out
        // still holds STX alone, and a length test would lose that field's separator.
        if (!first)
            out.push_back(FS);
        out += f;
        first = false;
    }
    out.push_back(ETX);
    return out;
}

// Every field holds its own short name, so a field in the wrong place shows.
TMMessage Filled(std::int32_t mtype) {
    TMMessage m;
    m.Mtype = mtype;
    m.sMessgID = u"<1>120101000507042";
    m.sCummStylePref = u"cum";
    m.sDocCode = u"doc";
    m.sSearchText = u"search";
    m.sRecordCount = u"20";
    m.sIndexName = u"N";
    m.sSrchDir = u"dir";
    m.sStartDate = u"start";
    m.sDateFromFilter = u"from";
    m.sdateToFilter = u"to";
    m.sdateTypeFilter = u"dtype";
    m.sStartRecord = u"srec";
    m.sDeptFilter = u"dept";
    m.sProcFilter = u"proc";
    m.sResultId = u"res";
    m.sReportStyle = u"style";
    m.sUrCode = u"ur";
    m.sServReq = u"serv";
    m.sUserPassword = u"pw";
    m.sTerminalId = u"term";
    m.sUserId = u"user";
    m.sUserPwd = u"oldpw";
    m.sNewPwd = u"newpw";
    m.sDocPref = u"docp";
    m.sDeptPref = u"deptp";
    m.sProcPref = u"procp";
    m.sStartRec = u"startp";
    // Stored scrambled, unlike the other fields. The layouts below expect plain LVL7, so
    // assembleMessage has to unscramble it on the way out.
    m.sAccessLevel = ScrambleText(u"LVL7", ScrambleKey());
    m.sLabResultCode = u"lab";
    m.sWardCode = u"ward";
    return m;
}

// Empty on purpose: it only gives these tests a common suite name and holds no state.
class Assembly : public ::testing::Test {};

}  // namespace

TEST(Message, NewObjectIsReset) {
    const TMMessage m;
    EXPECT_EQ(m.Mtype, 0);
    EXPECT_EQ(m.Bytecount, 0);
    // An untouched object has -1 here, not 0 like the two numbers above, so a reset that zeroes
    // everything would fail.
    EXPECT_EQ(m.ResponseFieldNum, -1);
    EXPECT_TRUE(m.DataBlock.empty());
    for (const rtl::CompactString* s :
         {&m.MessageType, &m.Response, &m.sMessgID, &m.sSearchText, &m.sAccessLevel, &m.sUserId,
          &m.sWardCode, &m.sLastLogTerm}) {
        EXPECT_TRUE(s->empty());
    }
}

// The third field of each frame is a fixed number belonging to the layout. It often equals the
// number of data fields after it, as with PATQ (5 and five fields), but RESDOCLQ and PROCQ depart
// from that, so it can't be computed from the field list.
TEST_F(Assembly, EveryRequestTypeByteForByte) {
    // The request layouts of the Dorvanta chat protocol, field by field.
    const String id = u"<1>120101000507042";
    const String lvl = u"LVL7";
    struct Case {
        std::int32_t mtype;
        String expected;
    } cases[] = {
        {kMtypeUserIdQ, Frame({id, u"USERIDQ", u"9", u"user", u"pw", u"term", u"serv", u"docp",
                               u"deptp", u"procp", u"startp", u"cum"})},
        {kMtypePatQ, Frame({id, u"PATQ", u"5", u"search", u"dir", u"20", u"N", lvl})},
        {kMtypeDocQ, Frame({id, u"DOCQ", u"5", u"search", u"dir", u"20", lvl, u"ward"})},
        {kMtypeResPatLQ, Frame({id, u"RESPATLQ", u"12", u"ur", u"dir", u"start", u"srec", u"20",
                                u"dept", u"proc", lvl, u"dtype", u"from", u"to", u""})},
        {kMtypeResDocLQ, Frame({id, u"RESDOCLQ", u"9", u"doc", u"dir", u"start", u"srec", u"20",
                                u"dept", u"proc", lvl, u"dtype", u"from", u"to", u"", u"ward"})},
        {kMtypeResQ, Frame({id, u"RESQ", u"4", u"res", u"style", u"HTML", lvl})},
        {kMtypeResGQ, Frame({id, u"RESGQ", u"2", u"lab", lvl})},
        {kMtypeProcQ, Frame({id, u"PROCQ", u"4", lvl, u"res", u"search", u"style", u""})},
        {kMtypePswdQ, Frame({id, u"PSWDQ", u"4", lvl, u"user", u"oldpw", u"newpw"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mtype);
        EXPECT_EQ(Filled(c.mtype).assembleMessage(), c.expected);
    }
}

// RESDOCLQ has 16 fields in all: identifier, keyword, number and thirteen data fields. That makes
// 15 separators, two within the first three fields and one ahead of each data field. The two final
// characters of PROCQ show that its last field is sent although empty.
TEST_F(Assembly, CountsThatDifferFromTheFieldCount) {
    // RESDOCLQ says 9 and carries thirteen data fields; PROCQ ends with FS then ETX.
    const String resdoc = Filled(11).assembleMessage();
    EXPECT_EQ(std::count(resdoc.begin(), resdoc.end(), FS), 2 + 13);
    const String procq = Filled(18).assembleMessage();
    EXPECT_EQ(procq.substr(procq.size() - 2), (String{FS, ETX}));
}

// With sFullReport set, its text followed by a blank and an asterisk takes the place of sResultId;
// u"res" no longer appears, and the other fields keep their positions.
TEST_F(Assembly, ResqSendsTheFullReportSelectorWhenSet) {
    TMMessage m = Filled(13);
    m.sFullReport = u"FR1";
    EXPECT_EQ(m.assembleMessage(),
              Frame({m.sMessgID.Str(), u"RESQ", u"4", u"FR1 *", u"style", u"HTML", u"LVL7"}));
}

// The message is fully filled, so the empty result comes from the type alone. Not even STX and ETX
// are produced, and nothing is thrown for a negative or large type.
TEST_F(Assembly, TypesWithoutLayoutGiveEmptyText) {
    for (const std::int32_t mtype : {0, 2, 4, 5, 7, 8, 10, 12, 14, 15, 17, 19, 28, 30, 1000, -1}) {
        SCOPED_TRACE(mtype);
        EXPECT_EQ(Filled(mtype).assembleMessage(), u"");
    }
}

TEST_F(Assembly, EmptyFieldsStayInPlace) {
    TMMessage m;
    m.Mtype = kMtypePatQ;
    m.sMessgID = u"ID";
    m.sAccessLevel = ScrambleText(u"L", ScrambleKey());
    // Four data fields are unset, so five separators stand between the number 5 and the level: one
    // closing the number and one after each empty field.
    EXPECT_EQ(m.assembleMessage(),
              (String{STX} + u"ID" + FS + u"PATQ" + FS + u"5" + String(5, FS) + u"L" + ETX));
}

TEST_F(Assembly, EmptyAccessLevelGoesOutAsThreeKeyCharacters) {
    TMMessage m;
    m.Mtype = kMtypeResGQ;
    m.sAccessLevel = ScrambleText(u"", ScrambleKey());
    EXPECT_EQ(m.assembleMessage(), Frame({u"", u"RESGQ", u"2", u"", String(3, ScrambleKey())}));
}

// There is no escape for STX, FS or ETX inside a field, so a value holding one would shift or end
// the frame. The refusal must leave the message as it was.
TEST_F(Assembly, FramingCharacterInAPlacedFieldIsRefused) {
    for (const char16_t c : {STX, FS, ETX}) {
        SCOPED_TRACE(int(c));
        TMMessage m = Filled(3);
        m.sSearchText = String(u"Smi") + c + u"th";
        const TMMessage before = m;
        EXPECT_THROW(m.assembleMessage(), EFramingCharacter);
        EXPECT_EQ(m.sSearchText, before.sSearchText);

        // The same character in a field the layout does not place has no effect.
        TMMessage other = Filled(3);
        other.sWardCode = String(1, c);
        EXPECT_NO_THROW(other.assembleMessage());
    }
    // The FS sits inside the scrambled level, so the check has to look at the unscrambled text
    // that would be sent, not at the stored one.
    TMMessage level = Filled(16);
    level.sAccessLevel = ScrambleText(String{u'a', FS}, ScrambleKey());
    EXPECT_THROW(level.assembleMessage(), EFramingCharacter);
}

TEST_F(Assembly, LaterRequestsKeepTheLoginUser) {
    TMMessage m = Filled(1);
    m.Mtype = kMtypePswdQ;
    EXPECT_NE(m.assembleMessage().find(u"user"), String::npos);
}

// Second row traced: 31 December 2011 23:50:07.042 plus 15 minutes is 1 January 2012 00:05:07.042,
// written 12 01 01 00 05 07 042 with the day ahead of the month. In all four rows the check equals
// the digit sum modulo 11: here 23 gives 1, and in the first row 54 gives 10.
TEST(MessageId, WorkedExamples) {
    // Identifier = "<" check ">" and the local time plus 15 minutes as yyddmmhhnnsszzz.
    struct Case {
        rtl::LocalTime clock;
        const char16_t* id;
    } cases[] = {
        {rtl::MakeLocalTime(2011, 3, 14, 9, 26, 53, 589), u"<10>111403094153589"},  // check 10
        {rtl::MakeLocalTime(2011, 12, 31, 23, 50, 7, 42), u"<1>120101000507042"},   // midnight
        {rtl::MakeLocalTime(2011, 3, 14, 9, 27, 53, 589), u"<0>111403094253589"},   // check 0
        {rtl::MakeLocalTime(2024, 2, 28, 23, 45, 0, 0), u"<8>242902000000000"},     // leap day
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rtl::TextToUtf8(c.id));
        const FixedClock clock(c.clock);
        EXPECT_EQ(NewMessageID(clock), c.id);
    }
}

// Fifteen digits, two brackets and a check of one or two digits. This call uses no fixed clock, so
// only the shape can be tested.
TEST(MessageId, LengthIs18Or19) {
    const String id = NewMessageID();
    EXPECT_TRUE(id.size() == 18 || id.size() == 19) << rtl::TextToUtf8(id);
    EXPECT_EQ(id.front(), u'<');
}
