/*
 * Runs the demo back end's Responder against a temporary patient database, passing requests as
 * field lists and cutting the replies back into fields. A login comes first: its reply carries an
 * access level that later searches must present. The tests then check the reply layouts by field
 * position, the limits on the record count, odd search texts and the reply to requests that aren't
 * served. AccessLevels and ConstantTimeEqual are also tested on their own.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "demo-backend/request_frame.h"
#include "demo-backend/responder.h"
#include "tests/unit/demo_backend_test_files.h"

namespace demo {
namespace {

using Fields = std::vector<std::string>;

// The fields of one reply frame, after checking that it is one.
Fields Cut(const std::string& frame) {
    // The bound of 1048576 bytes leaves room for long patient lists.
    RequestFrameReader reader(1 << 20);
    const auto step = reader.Feed(frame);
    EXPECT_EQ(step.status, RequestFrameReader::Status::kFrame);
    // Nothing may follow the ETX, so one answer is exactly one frame.
    EXPECT_EQ(step.consumed, frame.size());
    return reader.Fields();
}

// Accepts 0x20 to 0x7e, which also rules out the framing characters. A byte of 0x80 or more fails
// either way: it is negative where char is signed and above 0x7e where it isn't.
bool IsAsciiText(const std::string& text) {
    for (const char ch : text) {
        if (ch < 0x20 || ch > 0x7e)
            return false;
    }
    return true;
}

// Twelve fields, with the user at index 3, the password at 4 and the terminal at 5. Tests
// overwrite these by index, so the order matters.
Fields LoginRequest(const std::string& user, const std::string& password) {
    return {
        "<3>110101000000001", "USERIDQ", "9", user, password, "10.0.0.7", "", "", "", "", "", ""};
}

// The empty field at index 4 is the direction; the access level comes last, at index 7.
Fields SearchRequest(const std::string& text, const std::string& count, const std::string& level) {
    return {"<5>110101000000002", "PATQ", "5", text, "", count, "N", level};
}

TEST(DemoConstantTimeEqual, ComparesWholeTexts) {
    struct Case {
        const char* given;
        const char* expected;
        bool equal;
    };
    const Case cases[] = {{"demo", "demo", true}, {"", "", true},           {"demo", "Demo", false},
                          {"dem", "demo", false}, {"demo!", "demo", false}, {"", "demo", false},
                          {"demo", "", false},    {"x", "y", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.given) + " / " + c.expected);
        EXPECT_EQ(ConstantTimeEqual(c.given, c.expected), c.equal);
    }
}

// With room for two, the third Issue drops the first. Known(first) was asked just before that and
// doesn't save it: age counts from issue, not from last use.
TEST(DemoAccessLevels, RemembersTheNewestUpToItsCapacity) {
    AccessLevels levels(2);
    const std::string first = levels.Issue();
    const std::string second = levels.Issue();
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), 16u);
    EXPECT_TRUE(levels.Known(first));
    const std::string third = levels.Issue();
    EXPECT_FALSE(levels.Known(first));
    EXPECT_TRUE(levels.Known(second));
    EXPECT_TRUE(levels.Known(third));
    EXPECT_FALSE(levels.Known(""));
}

class DemoResponder : public ::testing::Test {
  protected:
    // Members are built in declaration order, so the file must stay ahead of the store that opens
    // it, and the store ahead of the responder. Destruction runs the other way round.
    DemoResponder() : store_(file_.Path(), 1), responder_(store_, Credentials{"anna", "s3cret"}) {}

    // Returns the access level from field 11 of an accepted login. Tests that search call this
    // first, since each test gets a new fixture and responder.
    std::string LogIn() {
        const Fields reply = Cut(responder_.Answer(LoginRequest("anna", "s3cret")));
        EXPECT_EQ(reply[4], "ok");
        return reply[11];
    }

    TempDbFile file_;
    PatientStore store_;
    Responder responder_;
};

TEST_F(DemoResponder, LoginRefusesAWrongUserOrPassword) {
    struct Case {
        const char* user;
        const char* password;
        bool accepted;
    };
    // User and password must match exactly: case counts, and a trailing blank isn't trimmed.
    const Case cases[] = {{"anna", "s3cret", true},   {"anna", "S3CRET", false},
                          {"Anna", "s3cret", false},  {"anna", "s3cre", false},
                          {"anna", "s3cret ", false}, {"", "", false},
                          {"bob", "s3cret", false},   {"anna", "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.password);
        const Fields request = LoginRequest(c.user, c.password);
        const Fields reply = Cut(responder_.Answer(request));
        ASSERT_EQ(reply.size(), 13u);  // the login layout needs fields 0 to 11
        EXPECT_EQ(reply[1], std::to_string(kLoginReplyType));
        EXPECT_EQ(reply.back(), request[0]);
        // Comparing two truth values checks both directions: the refusal text appears exactly when
        // the login is refused, and the next line ties the missing access level to the same
        // condition.
        EXPECT_EQ(reply[4] == "bad password", !c.accepted);
        EXPECT_EQ(reply[11].empty(), !c.accepted);
        for (const std::string& field : reply) EXPECT_TRUE(IsAsciiText(field)) << field;
    }
}

TEST_F(DemoResponder, EachLoginGetsItsOwnAccessLevel) {
    std::set<std::string> levels;
    for (int i = 0; i < 20; ++i) levels.insert(LogIn());
    EXPECT_EQ(levels.size(), 20u);
}

TEST_F(DemoResponder, TellsItsObserverTheTerminalOfEachAcceptedLoginOnly) {
    // Declared ahead of the responder, whose callback refers to it. The callback copies each
    // terminal into a string of its own, so nothing depends on how long the view stays valid.
    std::vector<std::string> seen;
    Responder observed(store_, Credentials{"anna", "s3cret"}, kDefaultAccessCapacity,
                       [&](std::string_view terminal) { seen.emplace_back(terminal); });
    Fields good = LoginRequest("anna", "s3cret");
    Fields bad = LoginRequest("anna", "wrong");
    // A terminal of its own makes a wrongly reported refusal visible in the list.
    bad[5] = "10.0.0.8";
    // Five fields are enough to be accepted; the absent terminal is then reported as empty text.
    Fields shortRequest = {"<3>110101000000003", "USERIDQ", "9", "anna", "s3cret"};
    observed.Answer(good);
    observed.Answer(bad);
    observed.Answer(SearchRequest("Smith", "5", "nothing"));
    observed.Answer(shortRequest);  // no terminal field: an empty one
    EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.7", ""}));
}

TEST_F(DemoResponder, SearchListsPatientsInTheListLayout) {
    const std::string level = LogIn();
    const Fields request = SearchRequest("Smithe", "20", level);
    const Fields reply = Cut(responder_.Answer(request));
    ASSERT_EQ(reply[1], std::to_string(kPatientListReplyType));
    // Field 2 holds four per patient plus two. The division rounds down, so the check below
    // multiplies back: 23 would give 5 rows and then fail against 22.
    const int n = std::stoi(reply[2]);
    const std::size_t rows = static_cast<std::size_t>((n - 2) / 4);
    ASSERT_GT(rows, 0u);
    EXPECT_EQ(n, static_cast<int>(4 * rows + 2));
    // Five leading fields, four per patient and the repeated identifier: 5 patients make 26
    // fields.
    ASSERT_EQ(reply.size(), 5 + 4 * rows + 1);
    EXPECT_EQ(reply.back(), request[0]);
    for (std::size_t i = 0; i < rows; ++i) {
        SCOPED_TRACE(i);
        const std::size_t b = 5 + 4 * i;
        EXPECT_FALSE(reply[b].empty());
        EXPECT_EQ(reply[b + 1].rfind("Smithers,", 0), 0u) << reply[b + 1];
        // Sex, one blank, a date with "/": the rule by which the page cuts it.
        const std::string& sexDob = reply[b + 2];
        // One letter, one blank and ten characters of date.
        ASSERT_EQ(sexDob.size(), 12u) << sexDob;
        EXPECT_TRUE(sexDob[0] == 'M' || sexDob[0] == 'F');
        EXPECT_EQ(sexDob[1], ' ');
        EXPECT_NE(sexDob.find('/', 2), std::string::npos);
        EXPECT_FALSE(reply[b + 3].empty());
    }
}

TEST_F(DemoResponder, SearchByNamePairAndNoMatch) {
    const std::string level = LogIn();
    // Blanks around both parts are dropped and case is ignored, so this finds names starting with
    // "O'Brien,M".
    const Fields pair = Cut(responder_.Answer(SearchRequest(" o'brien , m ", "100", level)));
    ASSERT_GT(pair.size(), 6u);
    // The bound keeps the closing identifier from being read as a row. With one patient there are
    // 10 fields: 5 passes since 9 is below 10, and 9 doesn't.
    for (std::size_t b = 5; b + 4 < pair.size(); b += 4) {
        EXPECT_EQ(pair[b + 1].rfind("O'Brien,M", 0), 0u) << pair[b + 1];
    }
    const Fields none = Cut(responder_.Answer(SearchRequest("Zzyzx", "20", level)));
    EXPECT_EQ(none[1], "5");
    EXPECT_EQ(none[2], "2");
    EXPECT_EQ(none.size(), 6u);
}

TEST_F(DemoResponder, RecordCountIsCappedWithADefault) {
    const std::string level = LogIn();
    struct Case {
        const char* count;
        int rows;
    };
    // "S" matches far more than 100 patients.
    const Case cases[] = {{"5", 5},  {"20", 20},  {"100", 100}, {"101", 100}, {"99999999999", 20},
                          {"", 20},  {"abc", 20}, {"0", 20},    {"-3", 20},   {" 7", 20},
                          {"7x", 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        const Fields reply = Cut(responder_.Answer(SearchRequest("S", c.count, level)));
        EXPECT_EQ(reply[2], std::to_string(4 * c.rows + 2));
        EXPECT_EQ(reply.size(), static_cast<std::size_t>(5 + 4 * c.rows + 1));
    }
}

TEST_F(DemoResponder, HostileSearchTextsGetAnEmptyList) {
    const std::string level = LogIn();
    // In an SQL LIKE pattern "%" and "_" match other characters, so the empty lists show that they
    // are taken literally here.
    const std::string cases[] = {
        "%", "_", "%%", "'; DROP TABLE patients; --", "' OR 1=1 --", std::string(60000, '%')};
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 30));
        const Fields reply = Cut(responder_.Answer(SearchRequest(text, "100", level)));
        EXPECT_EQ(reply[1], "5");
        EXPECT_EQ(reply[2], "2");
    }
    // The table must still be there and answer: 22 is 4 times 5 patients plus 2.
    const Fields after = Cut(responder_.Answer(SearchRequest("Smith", "5", level)));
    EXPECT_EQ(after[2], "22");
}

TEST_F(DemoResponder, OtherRequestsGetAShortReplyOfAnotherType) {
    const std::string level = LogIn();
    const std::string otherType = std::to_string(kNotServedReplyType);
    struct Case {
        const char* name;
        Fields request;
    };
    // Each row breaks one condition of a served search: the level, the keyword, its case, or the
    // fields being present at all. Even a valid level doesn't help a request of another kind.
    const Case cases[] = {
        {"search without an access level", SearchRequest("Smith", "20", "")},
        {"search with a level never handed out", SearchRequest("Smith", "20", "0123456789abcdef")},
        {"search with a level in other case", SearchRequest("Smith", "20", "X" + level.substr(1))},
        {"doctor search", {"<1>1", "DOCQ", "5", "Smith", "", "20", level, ""}},
        {"keyword in lower case", {"<1>1", "patq", "5", "Smith", "", "20", "N", level}},
        {"identifier only", {"<1>1"}},
        {"empty frame", {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fields reply = Cut(responder_.Answer(c.request));
        ASSERT_GE(reply.size(), 3u);
        EXPECT_EQ(reply[1], otherType);
        // The identifier stands first and last, so the sender can match the reply to its request.
        EXPECT_EQ(reply.front(), c.request[0]);
        EXPECT_EQ(reply.back(), c.request[0]);
    }
    // With no fields there is no identifier to repeat, so both places are empty text.
    EXPECT_EQ(responder_.Answer({}),
              BuildFrame({"", otherType, "request not served by the demo back end", ""}));
}

}  // namespace
}  // namespace demo
