// The demo back end as the web front end meets it: through the user session's
// exchange, on port 24150 of a loopback address of each test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/UserSessionUnit.h"
#include "demo-backend/server.h"
#include "platform/rtl/text.h"
#include "tests/support/exchange_outcome_print.h"
#include "tests/unit/demo_backend_test_files.h"
#include "text/velmoraencrypt.h"

namespace demo {
namespace {

class DemoBackendExchange : public ::testing::Test {
  protected:
    // ConfigureBackend is given an address but no port, so config.Port keeps its default, which
    // has to be the port the exchange connects to. Call this before any exchange: it starts the
    // listener first and then points the sessions at it.
    void StartServer(const char* address) {
        ServerConfig config;
        config.Address = address;
        config.DbPath = file_.Path();
        server_ = std::make_unique<DemoServer>(config);
        server_->Start();
        ConfigureBackend(address);
    }

    // The return value tells whether the exchange worked, not whether the login was accepted: a
    // refused password still comes back as Ok, with the refusal in field 4. After an accepted
    // login the session holds the access level that SearchFor relies on.
    static ExchangeOutcome LogIn(TIWUserSession& session, const char16_t* user,
                              const char16_t* password) {
        session.MMessage.Mtype = kMtypeUserIdQ;
        session.MMessage.sUserId = user;
        session.MMessage.sUserPassword = password;
        session.MMessage.sTerminalId = u"127.0.0.1";
        const ExchangeOutcome outcome = session.ExchangeMessage();
        // Field 11 is the access level and the last field is the echoed identifier, so 13 fields
        // are the fewest in which the two cannot be the same one. The size test also has to come
        // before the fields are indexed.
        if (outcome == ExchangeOutcome::Ok && session.MMessage.DataBlock.size() >= 13 &&
            session.MMessage.DataBlock[4] != u"bad password") {
            session.MMessage.sAccessLevel =
                ScrambleText(session.MMessage.DataBlock[11], ScrambleKey());
        }
        return outcome;
    }

    // The access level is left as LogIn stored it; without a login the search goes out with none.
    // The other fields are set anew at each call, because one session serves several searches.
    static ExchangeOutcome SearchFor(TIWUserSession& session, const char16_t* name) {
        session.MMessage.sRecordCount = u"20";
        session.MMessage.Mtype = kMtypePatQ;
        session.MMessage.sUrCode.clear();
        session.MMessage.sSearchText = name;
        session.MMessage.sIndexName = u"N";
        return session.ExchangeMessage();
    }

    // Field 2 holds 2 plus 4 for each row: 82 gives (82 - 2) / 4 = 20 rows, and 2 gives none. A
    // reply with fewer than three fields throws from at().
    static int Rows(const TIWUserSession& session) {
        return (rtl::StrToInt(session.MMessage.DataBlock.at(2)) - 2) / 4;
    }

    // Declared before the server so that it is destroyed after it: the database file outlives the
    // server that reads it.
    TempDbFile file_;
    std::unique_ptr<DemoServer> server_;
};

TEST_F(DemoBackendExchange, LoginGoodAndBad) {
    StartServer("127.0.88.1");
    TIWUserSession session;
    ASSERT_EQ(LogIn(session, u"demo", u"wrong"), ExchangeOutcome::Ok);
    ASSERT_GE(session.MMessage.DataBlock.size(), 12u);
    EXPECT_EQ(session.MMessage.DataBlock[4], u"bad password");

    ASSERT_EQ(LogIn(session, u"demo", u"demo"), ExchangeOutcome::Ok);
    ASSERT_GE(session.MMessage.DataBlock.size(), 12u);
    EXPECT_EQ(session.MMessage.DataBlock[4], u"ok");
    EXPECT_FALSE(session.MMessage.DataBlock[11].empty());
}

TEST_F(DemoBackendExchange, SearchFindsRowsOrNone) {
    StartServer("127.0.88.2");
    TIWUserSession session;
    ASSERT_EQ(LogIn(session, u"demo", u"demo"), ExchangeOutcome::Ok);

    ASSERT_EQ(SearchFor(session, u"smith"), ExchangeOutcome::Ok);
    EXPECT_EQ(session.ResponseMsgType, kPatientListReplyType);
    ASSERT_EQ(Rows(session), 20);
    // Five fields, then four for each row, then the echoed identifier: 5 + 80 + 1 = 86.
    ASSERT_EQ(session.MMessage.DataBlock.size(), 5u + 4 * 20 + 1);
    for (int i = 0; i < 20; ++i) {
        // Rows start at index 5 and the name is the second field of a row, so row 0 has it at 6
        // and row 19 at 82. Lower-casing lets the stored spelling differ from the search text.
        const rtl::String& name = session.MMessage.DataBlock[6 + 4 * i];
        EXPECT_EQ(rtl::AsciiLower(name.substr(0, 5)), u"smith") << rtl::TextToUtf8(name);
    }

    ASSERT_EQ(SearchFor(session, u"Qqq"), ExchangeOutcome::Ok);
    EXPECT_EQ(session.ResponseMsgType, kPatientListReplyType);
    EXPECT_EQ(Rows(session), 0);

    // A character the wire cannot carry goes as one substitute byte and finds nothing.
    ASSERT_EQ(SearchFor(session, u"\u4e2d"), ExchangeOutcome::Ok);
    EXPECT_EQ(Rows(session), 0);
}

TEST_F(DemoBackendExchange, SearchWithoutLoginShowsNothing) {
    StartServer("127.0.88.3");
    TIWUserSession session;
    // The refusal is a complete reply with its echo, so the outcome is Ok and only the reply type
    // shows that no list came.
    ASSERT_EQ(SearchFor(session, u"smith"), ExchangeOutcome::Ok);
    EXPECT_NE(session.ResponseMsgType, 4);
    EXPECT_NE(session.ResponseMsgType, 5);
}

TEST_F(DemoBackendExchange, ManySessionsAtOnce) {
    StartServer("127.0.88.4");
    constexpr int kSessions = 16;
    constexpr int kSearches = 10;
    const char16_t* names[] = {u"Jones", u"Nguyen", u"Smith", u"O'Brien"};
    std::atomic<int> good{0};
    {
        // The threads are joined when this block ends, so the count below is read after the last
        // of them has finished.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kSessions; ++i) {
            threads.emplace_back([&, i] {
                TIWUserSession session;
                if (LogIn(session, u"demo", u"demo") != ExchangeOutcome::Ok)
                    return;
                // Neighbouring sessions search for different names, so a reply delivered to the
                // wrong session is likely to show in the prefix check below.
                const rtl::String surname = names[i % 4];
                for (int s = 0; s < kSearches; ++s) {
                    if (SearchFor(session, surname.c_str()) != ExchangeOutcome::Ok)
                        return;
                    // The row count is tested before field 6 is read: a list without rows has 5 +
                    // 1 = 6 fields, and index 6 would lie past its end.
                    if (session.ResponseMsgType != kPatientListReplyType || Rows(session) == 0) {
                        return;
                    }
                    // Each session gets the rows of its own search.
                    const rtl::String& first = session.MMessage.DataBlock[6];
                    if (first.substr(0, surname.size()) != surname)
                        return;
                }
                // Reached only after all ten searches passed; a session that returned early leaves
                // the total below 16.
                ++good;
            });
        }
    }
    EXPECT_EQ(good.load(), kSessions);
}

}  // namespace
}  // namespace demo
