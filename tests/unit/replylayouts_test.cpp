#include "page/replylayouts.h"

#include <gtest/gtest.h>

using rtl::String;

namespace {

// A patient list with the given count and rows of (UR, name, sex-and-birth-date, address).
TStringarray List(const String& count, const std::vector<std::array<String, 4>>& rows) {
    TStringarray r = {u"", u"5", count, u"", u""};
    for (const auto& row : rows) r.insert(r.end(), row.begin(), row.end());
    r.push_back(u"<1>120101000507042");
    return r;
}

// A text's characters (each at most U+00FF) a byte each, as a reply holds them.
std::string Bytes(const String& text) {
    std::string bytes;
    for (const char16_t c : text) bytes += static_cast<char>(c);
    return bytes;
}

}  // namespace

TEST(LoginReply, BadPasswordInAnyCaseIsRefused) {
    // Field 4 of the login reply, from the refusal rule.
    struct Case {
        String status;
        bool refused;
    } cases[] = {
        {u"bad password", true},
        {u"BAD PASSWORD", true},
        {u"Bad PassWord", true},
        {u"bad password ", false},
        {u"", false},
        {u"ok", false},
        {u"bad  password", false},
        {u"B\u00c1D PASSWORD", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rtl::TextToUtf8(c.status));
        TStringarray reply(12);
        reply[4] = c.status;
        EXPECT_EQ(SaysBadPassword(reply), c.refused);
    }
    EXPECT_FALSE(SaysBadPassword({}));
}

TEST(LoginReply, AccessLevelIsField11BeforeTheEcho) {
    // The echoed identifier is always the last field: a login reply holds its
    // layout only with field 11 before it, 13 fields or more.
    struct Case {
        std::size_t fields;
        bool holdsLayout;
        String level;  // field 11 as read
    } cases[] = {
        {0, false, u""},  {3, false, u""},    {11, false, u""},
        {12, false, u""}, {13, true, u"LVL"}, {14, true, u"LVL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        TStringarray reply(c.fields);
        for (std::size_t k = 0; k < reply.size(); ++k) reply[k] = k == 11 ? u"LVL" : u"f";
        if (!reply.empty())
            reply.back() = u"<1>120101000507042";
        EXPECT_EQ(HoldsLoginLayout(reply), c.holdsLayout);
        EXPECT_EQ(LoginAccessLevel(reply), c.level);
    }
}

TEST(PatientDetails, FieldsAndCaption) {
    TStringarray reply = {u"",     u"4", u"",          u"UR1",        u"Smith",
                          u"John", u"",  u"1 High St", u"Northcote",  u"",
                          u"",     u"",  u"M",         u"12/03/1950", u"<id>"};
    const PatientDetailsReply d = ReadPatientDetails(reply);
    EXPECT_EQ(d.UrCode, u"UR1");
    EXPECT_EQ(d.Address, u"1 High St Northcote");
    EXPECT_EQ(PatientDetailsCaption(d), u"Smith, John(M) 12/03/1950");
}

TEST(PatientDetails, FieldsMissingBeforeTheEchoReadAsEmpty) {
    // A full type-4 reply holds fields 0 to 13 and then the echo; each case
    // cuts it shorter, so the echo falls in the place of the last field read.
    const TStringarray full = {u"",       u"4",  u"", u"UR1", u"Smith", u"John", u"",
                               u"1 High", u"St", u"", u"",    u"",      u"M",    u"12/03/1950"};
    struct Case {
        std::size_t dataFields;  // fields before the echo
        String caption, urCode, address;
    } cases[] = {
        {14, u"Smith, John(M) 12/03/1950", u"UR1", u"1 High St"},
        {13, u"Smith, John(M) ", u"UR1", u"1 High St"},
        {12, u"Smith, John() ", u"UR1", u"1 High St"},
        {8, u"Smith, John() ", u"UR1", u"1 High "},
        {4, u", () ", u"UR1", u" "},
        {3, u", () ", u"", u" "},
        {0, u", () ", u"", u" "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dataFields);
        TStringarray reply(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.dataFields));
        reply.push_back(u"<1>120101000507042");
        const PatientDetailsReply d = ReadPatientDetails(reply);
        EXPECT_EQ(PatientDetailsCaption(d), c.caption);
        EXPECT_EQ(d.UrCode, c.urCode);
        EXPECT_EQ(d.Address, c.address);
    }
    EXPECT_EQ(PatientDetailsCaption(ReadPatientDetails({})), u", () ");
}

TEST(PatientList, RowsFollowTheCount) {
    // (n - 2) / 4 truncated toward zero, never below zero, with rows to spare in the reply.
    const std::array<String, 4> row = {u"UR", u"Smith,John", u"M 12/03/1950", u"Addr"};
    struct Case {
        String n;
        std::int32_t rows;
    } cases[] = {
        {u"-5", 0}, {u"-2", 0}, {u"-1", 0}, {u"2", 0},  {u"5", 0},
        {u"6", 1},  {u"9", 1},  {u"10", 2}, {u"14", 3}, {u"-2147483648", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rtl::TextToUtf8(c.n));
        EXPECT_EQ(PatientListRows(List(c.n, {row, row, row})), c.rows);
    }
}

TEST(PatientList, RowsNeverPassWhatTheReplyHoldsBeforeTheEcho) {
    // Row i takes fields 4i + 5 to 4i + 8; only rows whose four fields all lie
    // before the echo (the last field) count.
    struct Case {
        std::size_t fields;  // the whole reply, the echo included
        std::int32_t rows;
    } cases[] = {
        {4, 0}, {5, 0}, {9, 0}, {10, 1}, {11, 1}, {13, 1}, {14, 2}, {18, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        TStringarray reply(c.fields, u"x");
        reply[1] = u"5";
        reply[2] = u"2147483647";
        reply.back() = u"<1>120101000507042";
        EXPECT_EQ(PatientListRows(reply), c.rows);
    }
    const std::array<String, 4> row = {u"UR", u"Smith,John", u"M 12/03/1950", u"Addr"};
    EXPECT_EQ(PatientListRows(List(u"42", {row, row})), 2);
}

TEST(PatientList, AtMostAThousandRowsAreShown) {
    const std::array<String, 4> row = {u"UR", u"Smith,John", u"M 12/03/1950", u"Addr"};
    struct Case {
        String n;
        std::size_t heldRows;
        std::int32_t rows;
    } cases[] = {
        {u"3998", 1001, 999},  {u"4002", 1001, 1000},       {u"4006", 1001, 1000},
        {u"4002", 1000, 1000}, {u"2147483647", 1001, 1000}, {u"2147483647", 999, 999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rtl::TextToUtf8(c.n) + " " + std::to_string(c.heldRows));
        EXPECT_EQ(PatientListRows(List(c.n, std::vector(c.heldRows, row))), c.rows);
    }
}

TEST(PatientList, CountThatIsNotAnIntegerThrows) {
    for (const String& n : {String(u"abc"), String(u""), String(u" 6"), String(u"6.0")}) {
        SCOPED_TRACE(rtl::TextToUtf8(n));
        EXPECT_THROW(PatientListRows(List(n, {})), rtl::EConvertError);
    }
    EXPECT_THROW(PatientListRows({u"", u"5"}), rtl::EConvertError);
    // The echo in the count's place is not the count.
    EXPECT_THROW(PatientListRows({u"", u"5", u"6"}), rtl::EConvertError);
}

TEST(PatientList, NameColumn) {
    // The name rule: given name upper-cased, one space, the surname, trimmed.
    struct Case {
        String field, shown;
    } cases[] = {
        {u"Smith,John", u"JOHN Smith"},
        {u"Smith", u"Smith"},
        {u"Smith,John,Jr", u"JOHN Smith"},
        {u"", u""},
        {u",John", u"JOHN"},
        {u"O'Brien,Se\u00e1n", u"SE\u00e1N O'Brien"},
    };
    PatientRow row;  // its Name's room kept from case to case
    for (const auto& c : cases) {
        SCOPED_TRACE(rtl::TextToUtf8(c.field));
        const TDataBlock reply = List(u"6", {{u"UR", c.field, u"", u""}});
        EXPECT_EQ(ReadPatientRow(reply, 0).Name, Bytes(c.shown));
        ReadPatientRow(reply, 0, row);
        EXPECT_EQ(row.Name, Bytes(c.shown));
    }
}

TEST(PatientList, SexAndBirthDateColumns) {
    // The sex-and-birth-date rule, case by case.
    struct Case {
        String field, sex, dob;
    } cases[] = {
        {u"M 12/03/1950", u"M", u"12/03/1950"},
        {u"12/03/1950 M", u"", u""},
        {u"12/03/1950", u"", u"12/03/1950"},
        {u"M 1950", u"M", u""},
        {u"M  12/03/1950", u"", u"M  12/03/1950"},
        {u"M ", u"", u"M "},
        {u"", u"", u""},
        {u"F 01/01/2000 extra", u"F", u"01/01/2000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rtl::TextToUtf8(c.field));
        const std::string field = Bytes(c.field);
        const SexAndBirthDate sd = SplitSexAndBirthDate(field);
        EXPECT_EQ(sd.Sex, Bytes(c.sex));
        EXPECT_EQ(sd.DOB, Bytes(c.dob));
    }
}

TEST(PatientList, RowFieldsStartAtField5) {
    const TDataBlock reply = List(u"10", {{u"U1", u"Smith,John", u"M 12/03/1950", u"1 High St"},
                                          {u"U2", u"Jones", u"12/03/1950", u"2 Low Rd \u00e9"}});
    const PatientRow first = ReadPatientRow(reply, 0);
    EXPECT_EQ(first.UrNumber, "U1");
    EXPECT_EQ(first.Surname, "Smith");
    EXPECT_EQ(first.GivenName, "John");
    EXPECT_EQ(first.Sex, "M");
    EXPECT_EQ(first.DOB, "12/03/1950");
    EXPECT_EQ(first.Address, "1 High St");
    PatientRow second = first;
    ReadPatientRow(reply, 1, second);  // every field of the row before replaced
    EXPECT_EQ(second.UrNumber, "U2");
    EXPECT_EQ(second.Surname, "Jones");
    EXPECT_EQ(second.GivenName, "");
    EXPECT_EQ(second.Name, "Jones");
    EXPECT_EQ(second.Sex, "");
    EXPECT_EQ(second.DOB, "12/03/1950");
    EXPECT_EQ(second.Address, "2 Low Rd \xe9");
}
