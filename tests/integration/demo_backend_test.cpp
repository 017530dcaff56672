/*
 * Runs the demo back end inside the test process and talks to it in raw frames over loopback,
 * checking reply fields, closed connections and the limits on frame size, idle time and connection
 * count. A request starts with an identifier, and its reply ends with the same one, which is how
 * the tests match the two. An accepted login hands out an access level in field 11, and a search
 * must carry it to get a patient list, so most tests log in first. In the fixture's tests the
 * server has to be started before a client is made, since its port is not known earlier.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "demo-backend/server.h"
#include "tests/integration/demo_backend_raw_client.h"
#include "tests/unit/demo_backend_test_files.h"

namespace demo {
namespace {

using Fields = std::vector<std::string>;

// The "9" is the number of fields after it: user, password, terminal address and six empty ones.
// Adding or removing a field means changing it too.
Fields Login(const std::string& id, const std::string& user, const std::string& password) {
    return {id, "USERIDQ", "9", user, password, "127.0.0.1", "", "", "", "", "", ""};
}

// Five fields follow the count. The "20" among them is the most rows asked for, and the access
// level goes last.
Fields Search(const std::string& id, const std::string& text, const std::string& level) {
    return {id, "PATQ", "5", text, "", "20", "N", level};
}

// Only for patient list replies, where field 2 is 2 plus 4 for each row. The arithmetic is
// unsigned, so a value below 2 would wrap round to a huge count; text that is no number makes
// stoul throw.
std::size_t Rows(const Fields& reply) {
    return (std::stoul(reply.at(2)) - 2) / 4;
}

// A back end on an ephemeral loopback port, serving from a patient file of the
// test's own. Constructed means listening: clients may connect at once.
class DemoBackendServer : public ::testing::Test {
  protected:
    // Address, port, file and thread count are overwritten whatever the caller passes; the other
    // settings, such as MaxFrame or IdleLimit, go through. Port 0 lets the system choose a free
    // port, which Port() then reports.
    void StartServer(ServerConfig config = {}) {
        config.Address = "127.0.0.1";
        config.Port = 0;
        config.DbPath = file_.Path();
        config.Threads = 4;
        server_ = std::make_unique<DemoServer>(config);
        server_->Start();
    }

    // Returns a value, so it cannot use the ASSERT macros, which return from the function with
    // nothing. Without a reply it records a failure and gives an empty level, and the caller goes
    // on.
    std::string LogIn(RawClient& client) {
        const auto reply = client.Ask(Login("<1>1", "demo", "demo"));
        EXPECT_TRUE(reply.has_value());
        return reply ? reply->at(11) : std::string();
    }

    // Outlives the server, as members are destroyed in reverse order.
    TempDbFile file_;
    std::unique_ptr<DemoServer> server_;
};

TEST_F(DemoBackendServer, ServesLoginAndSearchesOnOneConnection) {
    StartServer();
    RawClient client(server_->Port());

    // A refused login must leave the connection open: the requests that follow use the same one.
    const auto refused = client.Ask(Login("<4>120101000507042", "demo", "wrong"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->at(4), "bad password");
    EXPECT_EQ(refused->back(), "<4>120101000507042");

    const auto accepted = client.Ask(Login("<1>120101000507043", "demo", "demo"));
    ASSERT_TRUE(accepted);
    ASSERT_GE(accepted->size(), 12u);
    EXPECT_EQ(accepted->at(4), "ok");
    const std::string level = accepted->at(11);
    EXPECT_FALSE(level.empty());

    const auto found = client.Ask(Search("<7>120101000507044", "smith", level));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->at(1), "5");
    EXPECT_EQ(Rows(*found), 20u);  // "Smith..." has far more than the 20 asked for
    EXPECT_EQ(found->back(), "<7>120101000507044");

    const auto none = client.Ask(Search("<8>120101000507045", "Qqq", level));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->at(1), "5");
    EXPECT_EQ(Rows(*none), 0u);

    // A request of another kind, sent with a valid level, must still be answered under its own
    // identifier, but not with a patient list.
    const auto unknown = client.Ask({"<9>120101000507046", "RESQ", "4", "r1", "", "HTML", level});
    ASSERT_TRUE(unknown);
    EXPECT_NE(unknown->at(1), "5");
    EXPECT_EQ(unknown->back(), "<9>120101000507046");
}

// The cuts fall inside the command and inside the password, so the server has to gather bytes
// until the ETX. TCP may join the pieces on the way, so the server's reads need not end at the
// same places.
TEST_F(DemoBackendServer, AnswersAFrameSentInPieces) {
    StartServer();
    RawClient client(server_->Port());
    client.Send("\x02<1>1\x1cUSERI");
    // The literal is split after each separator because a hex escape takes in all hex digits that
    // follow: "\x1c9" or "\x1cde" would be read as one longer escape.
    client.Send(
        "DQ\x1c"
        "9\x1c"
        "demo\x1c"
        "de");
    // Seven separators add seven empty fields, which with user and password make up the nine
    // announced.
    client.Send("mo\x1c\x1c\x1c\x1c\x1c\x1c\x1c\x03");
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at(4), "ok");
}

TEST_F(DemoBackendServer, SearchNeedsAnAccessLevelItHandedOut) {
    StartServer();
    RawClient client(server_->Port());
    const auto reply = client.Ask(Search("<1>1", "Smith", "0000000000000000"));
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->at(1), "5");
    EXPECT_EQ(reply->back(), "<1>1");

    // A level handed out on one connection serves on another, as each exchange
    // attempt of the web front end uses a new connection.
    RawClient first(server_->Port());
    const std::string level = LogIn(first);
    RawClient second(server_->Port());
    const auto found = second.Ask(Search("<2>2", "Smith", level));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->at(1), "5");
}

TEST_F(DemoBackendServer, HostileSearchTextsGetSaneReplies) {
    StartServer();
    RawClient client(server_->Port());
    const std::string level = LogIn(client);
    // The percent sign and the underscore are wildcards in an SQL LIKE pattern. Zero rows for them
    // show that they are matched as plain characters; as wildcards they would find patients.
    const std::string cases[] = {"%",  "_",  "'; DROP TABLE patients; --",
                                 "\"", "S%", std::string(60000, 'x')};
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 30));
        const auto reply = client.Ask(Search("<3>3", text, level));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->at(1), "5");
        EXPECT_EQ(Rows(*reply), 0u);
        EXPECT_EQ(reply->back(), "<3>3");
    }
    // An ordinary search on the same connection shows that the patients are still there and the
    // connection still serves.
    const auto after = client.Ask(Search("<4>4", "Smith", level));
    ASSERT_TRUE(after);
    EXPECT_EQ(Rows(*after), 20u);
}

TEST_F(DemoBackendServer, NonFrameInputClosesOnlyThatConnection) {
    ServerConfig config;
    // Lowered so that the last case, 2000 bytes without an ETX, goes past the bound.
    config.MaxFrame = 1024;
    StartServer(config);
    RawClient bystander(server_->Port());
    const std::string level = LogIn(bystander);

    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"text outside a frame", "GET / HTTP/1.1\r\n\r\n"},
        {"a line end after a frame", std::string("\x02<1>1\x1cXQ\x03\r\n")},
        {"a second STX inside a frame", std::string("\x02<1>1\x02")},
        {"no ETX within the bound", "\x02" + std::string(2000, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient hostile(server_->Port());
        // A case that begins with a complete frame may get a reply before the close. The loop ends
        // when ReadReply returns nothing, so a server that kept the connection open would hang the
        // test here.
        hostile.Send(c.bytes);
        // Whatever it is sent before the close is read and passed over.
        while (hostile.ReadReply()) {
        }
        // A new connection shows that the server still accepts clients; the bystander, connected
        // before the first case, shows that an existing one was not closed along with the others.
        RawClient after(server_->Port());
        EXPECT_TRUE(after.Ask(Search("<5>5", "Smith", level)));
    }
    const auto still = bystander.Ask(Search("<6>6", "Jones", level));
    ASSERT_TRUE(still);
    EXPECT_GT(Rows(*still), 0u);
}

TEST_F(DemoBackendServer, ClosesAConnectionIdlePastItsLimit) {
    // The idle time starts at the connect, and the request below must come
    // within it: a second leaves room for a busy machine.
    ServerConfig config;
    config.IdleLimit = std::chrono::seconds(1);
    StartServer(config);
    RawClient answered(server_->Port());
    ASSERT_TRUE(answered.Ask(Login("<1>1", "demo", "demo")));
    // Never sends a byte, so the limit has to cover connections without a request as well as those
    // that have been answered.
    RawClient silent(server_->Port());
    EXPECT_TRUE(silent.WaitForClose());
    // If this connection was closed during the wait above, the end of the stream is still there to
    // be read.
    EXPECT_TRUE(answered.WaitForClose());
}

TEST_F(DemoBackendServer, ClosesConnectionsBeyondItsCap) {
    ServerConfig config;
    config.MaxConnections = 2;
    StartServer(config);
    RawClient a(server_->Port());
    RawClient b(server_->Port());
    // Both are served before the third arrives, so the count is settled.
    ASSERT_TRUE(a.Ask(Login("<1>1", "demo", "demo")));
    ASSERT_TRUE(b.Ask(Login("<1>2", "demo", "demo")));
    // The connect itself must succeed, or the constructor would throw; the server turns the client
    // away by closing the connection afterwards.
    RawClient c(server_->Port());
    EXPECT_TRUE(c.WaitForClose());
}

TEST_F(DemoBackendServer, ServesManyClientsAtOnce) {
    StartServer();
    constexpr int kClients = 32;
    constexpr int kRounds = 20;
    std::atomic<int> good{0};
    {
        std::vector<std::jthread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&, i] {
                RawClient client(server_->Port());
                // Client 3 logs in as "<3>" and sends its rounds as "<3>0" to "<3>19". No two
                // clients share an identifier, so a reply sent to the wrong connection fails the
                // comparison.
                const std::string id = "<" + std::to_string(i) + ">";
                const auto login = client.Ask(Login(id, "demo", "demo"));
                if (!login || login->back() != id)
                    return;
                for (int r = 0; r < kRounds; ++r) {
                    const std::string rid = id + std::to_string(r);
                    const auto reply = client.Ask(Search(rid, "Mi", login->at(11)));
                    if (!reply || reply->back() != rid || Rows(*reply) == 0)
                        return;
                }
                ++good;
            });
        }
    }
    EXPECT_EQ(good.load(), kClients);
}

TEST_F(DemoBackendServer, StopClosesOpenConnections) {
    StartServer();
    RawClient client(server_->Port());
    ASSERT_TRUE(client.Ask(Login("<1>1", "demo", "demo")));
    // Called while the client is still connected; the wait below would block if Stop left that
    // connection open.
    server_->Stop();
    EXPECT_TRUE(client.WaitForClose());
    server_->Stop();  // a second stop is harmless
}

// Both refusals come from the constructor, without a call to Start.
TEST(DemoBackendConfig, RefusesABadAddressAndAPortInUse) {
    TempDbFile file;
    ServerConfig config;
    config.DbPath = file.Path();
    config.Address = "localhost";
    EXPECT_THROW(DemoServer{config}, ServerError);

    config.Address = "127.0.0.1";
    config.Port = 0;
    // Holds its port from construction on, so Port() already gives the real number and a second
    // server on it must fail.
    DemoServer first(config);
    config.Port = first.Port();
    EXPECT_THROW(DemoServer{config}, ServerError);
}

}  // namespace
}  // namespace demo
