// The TCP client against a listener on 127.0.0.1 (a port of its own per test):
// the effects the exchange relies on, one connection at a time.
#include "platform/net/tcpclient.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/tcp_server.h"

namespace {

// The listener and the refusing reservation bind to this address. The clients get the same one as
// a UTF-16 literal, so both must change together.
const std::string kLoopback = "127.0.0.1";

// A client and the server end of its connection, both in the test's thread:
// Connect returns once the handshake is done, so Accept finds the connection.
class ClientTest : public ::testing::Test {
  protected:
    void ConnectClient() { Connect(client); }
    // Connects c to the listener; server becomes the other end.
    void Connect(TIdTCPClient& c) {
        // Uses the port the listener really got, since it was opened on port 0. Disconnect first
        // if c is open, because Connect raises on an open client.
        c.Host = u"127.0.0.1";
        c.Port = listener.Port();
        c.Connect();
        auto s = listener.Accept(stop);
        // A fatal assertion returns from this helper alone. The calling test goes on, with server
        // still the end it was before.
        ASSERT_TRUE(s.has_value());
        server = std::move(*s);
    }

    // Reads from the server end until count bytes or the client's close.
    std::string ServerRead(std::size_t count) {
        // Reads go in blocks of up to 4096 bytes, so the result can be longer than count when the
        // client sent more. It is shorter only if the connection ended first, so an empty result
        // from ServerRead(1) means an end with nothing sent.
        std::string got;
        char buf[4096];
        while (got.size() < count) {
            const auto n = server.Read(buf, sizeof buf);
            // A failed read and a zero-byte read both end the loop. Callers cannot tell a reset
            // from an orderly close.
            if (!n || *n == 0)
                break;
            got.append(buf, *n);
        }
        return got;
    }

    // Waits, without a limit of its own, until the client has something to read.
    void AwaitData() { ASSERT_TRUE(client.Socket()->WaitForData(std::chrono::hours(1))); }

    // Accept takes a stop signal; no test here raises it.
    net::StopSignal stop;
    // Port 0 lets the system choose a free port, and Port() then gives the chosen one.
    net::TcpListener listener{kLoopback, 0};
    TIdTCPClient client;
    net::TcpStream server;
};

TEST_F(ClientTest, NewClientHasTheResourceSettingsAndNoHandler) {
    EXPECT_EQ(client.ConnectTimeout, 0);
    EXPECT_EQ(client.IPVersion, TIdIPVersion::Id_IPv4);
    EXPECT_EQ(client.Port, 0);
    EXPECT_EQ(client.ReadTimeout, -1);
    EXPECT_TRUE(client.Host.empty());
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(client.Socket(), nullptr);
    try {
        // With no handler the argument decides: true raises, false stays silent. The try block is
        // there to check the message as well as the type, and ADD_FAILURE is reached only when
        // nothing was thrown.
        client.CheckForGracefulDisconnect(true);
        ADD_FAILURE() << "no error without an I/O handler";
    } catch (const EIdNotConnected& e) {
        EXPECT_STREQ(e.what(), "Not Connected");
    }
    EXPECT_NO_THROW(client.CheckForGracefulDisconnect(false));
}

TEST_F(ClientTest, ConnectFailuresRaiseAndLeaveNoHandler) {
    // A bound socket that does not listen refuses connections.
    net::TcpReservation refusing(kLoopback, 0);
    // The reservation holds the port until the test ends, so no other program can start listening
    // on it and turn the refusal into a connection.
    const std::uint16_t port = refusing.Port();
    struct Case {
        const char* what;
        rtl::String host;
        std::uint16_t port;
        bool socketError;  // else an invalid endpoint
    };
    const Case cases[] = {
        {"empty host", u"", port, false},
        {"host name, not an address", u"localhost", port, false},
        {"port 0", u"127.0.0.1", 0, false},
        {"refused", u"127.0.0.1", port, true},
    };
    // One client runs through every row, so each failed Connect must also leave it fit for another
    // try. The host rows carry a valid port and the port row a valid host, which leaves one cause
    // for each error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client.Host = c.host;
        client.Port = c.port;
        if (c.socketError)
            EXPECT_THROW(client.Connect(), EIdSocketError);
        else
            EXPECT_THROW(client.Connect(), EIdInvalidEndpoint);
        EXPECT_EQ(client.Socket(), nullptr);
        EXPECT_FALSE(client.Connected());
    }
}

TEST_F(ClientTest, FailedConnectAfterAnEarlierConnectionDropsTheHandler) {
    ConnectClient();
    client.Disconnect();
    // Disconnect keeps the handler, while the failed Connect below must remove it. Without this
    // check the final null could come from the disconnect.
    ASSERT_NE(client.Socket(), nullptr);
    client.Port = 0;
    EXPECT_THROW(client.Connect(), EIdInvalidEndpoint);
    EXPECT_EQ(client.Socket(), nullptr);
}

TEST_F(ClientTest, ConnectWhileOpenRaisesAlreadyConnected) {
    ConnectClient();
    EXPECT_TRUE(client.Connected());
    ASSERT_NE(client.Socket(), nullptr);
    try {
        client.Connect();
        ADD_FAILURE() << "second Connect succeeded";
    } catch (const EIdAlreadyConnected& e) {
        EXPECT_STREQ(e.what(), "Already connected.");
    }
    // The refused second Connect must not harm the connection that is already open.
    EXPECT_TRUE(client.Connected());
    EXPECT_NO_THROW(client.CheckForGracefulDisconnect(true));
}

TEST_F(ClientTest, WriteSendsOneAsciiByteForEveryCharacter) {
    ConnectClient();
    // e with diaeresis has a close letter; a character beyond the BMP is one '?'.
    client.Socket()->Write(u"Zo\u00eb \U0001F600!\u0002\u001c\u0003");
    // The text has 10 UTF-16 units but 9 characters, as the emoji is a surrogate pair. One '?' for
    // each unit would give 10 bytes and fail the comparison. The three control characters pass
    // through unchanged.
    EXPECT_EQ(ServerRead(9), std::string("Zoe ?!\x02\x1c\x03"));
}

TEST_F(ClientTest, WriteSendsAllOfALargeText) {
    ConnectClient();
    const rtl::String big(1 << 20, u'x');
    // The reader needs its own thread: a write of 1,048,576 bytes can block until the peer takes
    // some, and nobody would read if both ends shared one thread. The jthread joins at the end of
    // the test, before big is destroyed.
    std::jthread reader([&] { EXPECT_EQ(ServerRead(big.size()).size(), big.size()); });
    client.Socket()->Write(big);
}

TEST_F(ClientTest, BytesStayReadableAfterThePeerClosesThenTheCloseIsRaised) {
    ConnectClient();
    server.WriteAndClose("ab");
    AwaitData();
    // Unread bytes count as connected even though the peer has closed. The answer changes only
    // after 'b' has been taken.
    EXPECT_TRUE(client.Connected());
    EXPECT_NO_THROW(client.CheckForGracefulDisconnect(true));
    EXPECT_EQ(client.Socket()->ReadByte(), 'a');
    EXPECT_TRUE(client.Connected());
    EXPECT_EQ(client.Socket()->ReadByte(), 'b');
    EXPECT_FALSE(client.Connected());
    try {
        client.Socket()->ReadByte();
        ADD_FAILURE() << "ReadByte after the close returned";
    } catch (const EIdConnClosedGracefully& e) {
        EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
    }
    // The handler still exists, so the error is the graceful close and not the "Not Connected" of
    // a new client.
    EXPECT_THROW(client.CheckForGracefulDisconnect(true), EIdConnClosedGracefully);
    EXPECT_NO_THROW(client.CheckForGracefulDisconnect(false));
}

TEST_F(ClientTest, DisconnectCheckSeesACloseThatArrivedWithTheLastByte) {
    ConnectClient();
    server.WriteAndClose("z");
    AwaitData();
    EXPECT_EQ(client.Socket()->ReadByte(), 'z');
    // Neither Connected() nor a failing read comes in between, so this check has to discover the
    // close itself.
    EXPECT_THROW(client.CheckForGracefulDisconnect(true), EIdConnClosedGracefully);
}

TEST_F(ClientTest, ReadByteWaitsForBytesAndTakesThemInOrder) {
    ConnectClient();
    // 100,003 bytes in all. The different letters at the end show a loss or a wrong order there,
    // which a run of equal letters would hide.
    const std::string sent = std::string(100'000, 'q') + "end";
    // Writes on another thread so that a full socket buffer cannot stall the test; the loop below
    // drains it.
    std::jthread writer([&] { server.WriteAll(sent); });
    std::string got;
    for (std::size_t i = 0; i < sent.size(); ++i)
        got.push_back(static_cast<char>(client.Socket()->ReadByte()));
    EXPECT_EQ(got, sent);
}

TEST_F(ClientTest, WaitForDataEndsWithoutBytesWhenTheTimePasses) {
    ConnectClient();
    EXPECT_FALSE(client.Socket()->WaitForData(std::chrono::milliseconds(5)));
    // A zero wait only polls: it returns at once with false when nothing is there.
    EXPECT_FALSE(client.Socket()->WaitForData(std::chrono::milliseconds(0)));
    EXPECT_TRUE(client.Connected());
    server.WriteAll("x");
    AwaitData();
    EXPECT_EQ(client.Socket()->ReadByte(), 'x');
    server.Close();
    AwaitData();  // the close itself ends the wait
    EXPECT_THROW(client.Socket()->ReadByte(), EIdConnClosedGracefully);
}

TEST_F(ClientTest, DisconnectDropsUnreadBytesAndTheNextConnectStartsClean) {
    ConnectClient();
    server.WriteAll("old");
    AwaitData();
    // Leaves "ld" unread at the disconnect. The 'n' read at the end shows that neither letter
    // reaches the next connection.
    EXPECT_EQ(client.Socket()->ReadByte(), 'o');
    client.Disconnect();
    client.Disconnect();  // safe twice
    EXPECT_FALSE(client.Connected());
    ASSERT_NE(client.Socket(), nullptr);  // the handler stays
    // After a local Disconnect the check reports a graceful close, whereas Write reports that
    // there is no connection.
    EXPECT_THROW(client.CheckForGracefulDisconnect(true), EIdConnClosedGracefully);
    EXPECT_THROW(client.Socket()->Write(u"x"), EIdNotConnected);
    EXPECT_EQ(ServerRead(1), "");  // the server sees the close

    ConnectClient();
    server.WriteAll("new");
    AwaitData();
    EXPECT_EQ(client.Socket()->ReadByte(), 'n');
}

TEST_F(ClientTest, DestructorClosesTheConnection) {
    {
        TIdTCPClient other;
        Connect(other);
    }
    // The fixture still holds the server end, so only the destruction of other can have ended this
    // read.
    EXPECT_EQ(ServerRead(1), "");
}

TEST_F(ClientTest, AResetRaisesTheSocketError) {
    ConnectClient();
    server.Abort();
    AwaitData();
    // Connected() answers false on a reset instead of raising. It must not use the error up, as
    // the read and the check below still have to report it.
    EXPECT_FALSE(client.Connected());
    try {
        client.Socket()->ReadByte();
        ADD_FAILURE() << "ReadByte after a reset returned";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), ECONNRESET);
    }
    EXPECT_THROW(client.CheckForGracefulDisconnect(true), EIdSocketError);
}

// The receive buffer is the connection's: a client between connections keeps none.
TEST_F(ClientTest, TheReceiveBufferLivesOnlyWhileAConnectionIsOpen) {
    struct Case {
        const char* how;
        std::function<void()> end;
    } cases[] = {
        {"Disconnect with bytes unread",
         [this] {
             server.WriteAll("unread");
             AwaitData();
             client.Disconnect();
         }},
        {"the peer's close, once the last byte is read",
         [this] {
             server.WriteAndClose("ab");
             AwaitData();
             client.Socket()->ReadByte();
             // A single unread byte keeps the whole 64 KiB buffer. It goes once that byte is read
             // and the close is noticed.
             EXPECT_EQ(client.Socket()->ReceiveBufferSize(), 64u * 1024) << "a byte unread";
             client.Socket()->ReadByte();
             EXPECT_FALSE(client.Connected());
         }},
        {"a reset",
         [this] {
             server.Abort();
             AwaitData();
             EXPECT_FALSE(client.Connected());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        ConnectClient();
        EXPECT_EQ(client.Socket()->ReceiveBufferSize(), 64u * 1024);
        c.end();
        EXPECT_EQ(client.Socket()->ReceiveBufferSize(), 0u);
        // Also run after the first case, which has already disconnected; a second call does no
        // harm. Each round then starts from a closed client.
        client.Disconnect();
        server.Close();
    }
}

TEST_F(ClientTest, APositiveReadTimeoutBoundsReadByte) {
    client.ReadTimeout = 1;
    ConnectClient();
    EXPECT_THROW(client.Socket()->ReadByte(), EIdTimeout);
    // A timeout ends only the read, not the connection.
    EXPECT_TRUE(client.Connected());
}

}  // namespace
