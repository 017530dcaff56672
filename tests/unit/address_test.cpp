// Listening endpoints, address ranges and the browser's address behind proxies.
#include <gtest/gtest.h>

#include "platform/web/http/address.h"
#include "platform/web/http/forwarded.h"
#include "platform/web/session/redis.h"

namespace {

using web::TCidrList;

// Each row is parsed and shown again, so address, port and text are checked against one parse. An
// IPv6 address loses its brackets in Address and gets them back in ToString; 2001:DB8::0:1 also
// becomes lower case and shortest, 2001:db8::1.
TEST(Endpoint, ParsesIPv4AndBracketedIPv6) {
    struct Case {
        const char* text;
        const char* address;
        int port;
        const char* shown;
    } cases[] = {
        {"0.0.0.0:8888", "0.0.0.0", 8888, "0.0.0.0:8888"},
        {"127.0.0.1:1", "127.0.0.1", 1, "127.0.0.1:1"},
        {"[::1]:65535", "::1", 65535, "[::1]:65535"},
        {"[::]:8080", "::", 8080, "[::]:8080"},
        {"[2001:DB8::0:1]:80", "2001:db8::1", 80, "[2001:db8::1]:80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto e = web::ParseEndpoint(c.text).Value();
        EXPECT_EQ(e.Address, c.address);
        EXPECT_EQ(e.Port, c.port);
        EXPECT_EQ(e.ToString(), c.shown);
    }
}

TEST(Endpoint, RefusesWhatIsNotAddressAndPortSayingWhy) {
    const std::string form =
        "the value is not address:port (an IPv4 address such as 127.0.0.1:8888, or [::1]:8888)";
    const std::string port = "the value has no port from 1 to 65535";
    const std::string brackets = "the value does not hold an IPv6 address inside its brackets";
    const struct Case {
        const char* text;
        const std::string& why;
    } cases[] = {
        {"", form},
        {"8888", form},
        {":8888", form},
        {"0.0.0.0", form},
        {"0.0.0.0:", port},
        {"0.0.0.0:0", port},
        {"0.0.0.0:65536", port},
        {"0.0.0.0:80x", port},
        {"0.0.0.0:-1", port},
        {"localhost:8888", form},
        {"1.2.3:80", form},
        {"01.2.3.4:80", form},
        {"1.2.3.256:80", form},
        {"::1:8888", form},
        {"[::1]", form},
        {"[::1]8888", form},
        {"[127.0.0.1]:80", brackets},
        {"[::ffff:1.2.3.4]:80", brackets},
        {"[fe80::1%lo]:80", brackets},
        {" 1.2.3.4:80", form},
        {"1.2.3.4:80 ", port},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = web::ParseEndpoint(c.text);
        // The text after << is evaluated only when the assertion fails, that is when parsed holds
        // a value, so Value() is not called on a refusal.
        ASSERT_FALSE(parsed) << "accepted as " << parsed.Value().ToString();
        EXPECT_EQ(parsed.Error(), c.why);
    }
    EXPECT_EQ(web::ParseEndpoint("127.0.0.1:0", true).Value().Port, 0);
}

// An IPv4-mapped address comes out as plain IPv4, so one host has one spelling whichever kind of
// socket it arrived on. Brackets, a port, a zone such as %eth0 and host names make the text no
// address at all.
TEST(Address, CanonicalFormOrNotAnAddress) {
    struct Case {
        const char* text;
        const char* canonical;  // nullptr: not an address
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"2001:DB8::0:1", "2001:db8::1"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"", nullptr},
        {"[::1]", nullptr},
        {"10.0.0.1:80", nullptr},
        {"fe80::1%eth0", nullptr},
        {"localhost", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto canonical = web::CanonicalAddress(c.text);
        if (c.canonical == nullptr) {
            EXPECT_FALSE(canonical);
            EXPECT_EQ(canonical.ValueOr("peer"), "peer");
        } else {
            ASSERT_TRUE(canonical);
            EXPECT_EQ(canonical.Value(), c.canonical);
        }
    }
}

// IPv4 keeps its whole address whatever the prefix; IPv6 is cut to the prefix. With 64 the first
// four groups stay, so 2001:db8:1:2::5 and 2001:db8:1:3::5 are two clients. With 56 the fourth
// group 0002 keeps only its high byte, 00, which leaves 2001:db8:1::/56. At 128 nothing is cut and
// no suffix is added, and text that is no address comes back unchanged.
TEST(Client, IPv4ByAddressIPv6ByItsNetwork) {
    struct Case {
        const char* address;
        int prefix;
        const char* client;
    } cases[] = {
        {"192.0.2.7", 64, "192.0.2.7"},
        {"::ffff:192.0.2.7", 64, "192.0.2.7"},
        {"2001:db8:1:2::5", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", 64, "2001:db8:1:2::/64"},
        {"2001:DB8:1:2:0:0:0:1", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:3::5", 64, "2001:db8:1:3::/64"},
        {"2001:db8:1:2::5", 48, "2001:db8:1::/48"},
        {"2001:db8:1:2::5", 56, "2001:db8:1::/56"},
        {"2001:db8:1:2::5", 128, "2001:db8:1:2::5"},
        {"::1", 64, "::/64"},
        {"not an address", 64, "not an address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + "/" + std::to_string(c.prefix));
        EXPECT_EQ(web::ClientOf(c.address, c.prefix), c.client);
    }
    EXPECT_TRUE(web::IsLoopback("127.0.0.9"));
    EXPECT_TRUE(web::IsLoopback("::1"));
    EXPECT_TRUE(web::IsLoopback("::ffff:127.0.0.1"));
    EXPECT_FALSE(web::IsLoopback("10.0.0.1"));
    EXPECT_FALSE(web::IsLoopback("2001:db8::1"));
    EXPECT_FALSE(web::IsLoopback("nonsense"));
}

TEST(CidrList, MembershipByPrefix) {
    // Blanks around entries are dropped, and an address without a prefix stands for itself alone:
    // /32 for IPv4, /128 for IPv6.
    const auto list =
        TCidrList::Parse(" 10.0.0.0/8, 192.168.1.7 ,fd00::/8, ::1, 0.0.0.0/32").Value();
    EXPECT_EQ(list.ToString(), "10.0.0.0/8,192.168.1.7/32,fd00::/8,::1/128,0.0.0.0/32");
    struct Case {
        const char* address;
        bool inside;
    } cases[] = {
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"11.0.0.0", false},
        {"9.255.255.255", false},
        {"192.168.1.7", true},
        {"192.168.1.8", false},
        {"fd12:3456::1", true},
        {"fe00::1", false},
        {"::1", true},
        {"::2", false},
        {"::ffff:10.1.2.3", true},  // an IPv4 peer on a dual-stack socket
        {"::ffff:11.1.2.3", false},
        {"0.0.0.0", true},
        {"not an address", false},
        {"", false},
        {"10.0.0.1:80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(list.Contains(c.address), c.inside);
    }
    EXPECT_TRUE(TCidrList::Parse("0.0.0.0/0").Value().Contains("203.0.113.9"));
    EXPECT_FALSE(TCidrList::Parse("0.0.0.0/0").Value().Contains("2001:db8::1"));
    EXPECT_TRUE(TCidrList::Parse("::/0").Value().Contains("2001:db8::1"));
    // Blank text is a valid list with no entries, unlike an empty entry beside a comma, which the
    // next test refuses.
    EXPECT_TRUE(TCidrList::Parse("").Value().Empty());
    EXPECT_TRUE(TCidrList::Parse("  ").Value().Empty());
}

TEST(CidrList, RefusesMalformedRangesSayingWhichEntryAndWhy) {
    const std::string empty = "the value has an empty entry";
    const std::string notRange = "is not an IPv4 or IPv6 address range (such as 10.0.0.0/8)";
    const std::string prefix4 = "needs a prefix length from 0 to 32";
    const std::string prefix6 = "needs a prefix length from 0 to 128";
    const std::string hostBits = "has address bits set beyond its prefix length";
    const struct Case {
        const char* text;
        std::string why;
    } cases[] = {
        {"10.0.0.0/33", "entry 1 " + prefix4},
        {"::/129", "entry 1 " + prefix6},
        {"10.0.0.1/8", "entry 1 " + hostBits},
        {"10.0.0.0/", "entry 1 " + prefix4},
        {"10.0.0.0/x", "entry 1 " + prefix4},
        {"10.0.0.0/-1", "entry 1 " + prefix4},
        {"10.0.0.0/8,", empty},
        {",10.0.0.0/8", empty},
        {"10.0.0.0/8,,::1", empty},
        {"10.0.0", "entry 1 " + notRange},
        {"example.org", "entry 1 " + notRange},
        {"::ffff:10.0.0.0/104", "entry 1 " + notRange},
        {"10.0.0.0 /8", "entry 1 " + notRange},
        {"10.0.0.0/8, 192.168.0.1/24", "entry 2 " + hostBits},
        {"::1, fd00::/8, fd00::/200", "entry 3 " + prefix6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = TCidrList::Parse(c.text);
        ASSERT_FALSE(parsed) << "accepted as " << parsed.Value().ToString();
        EXPECT_EQ(parsed.Error(), c.why);
    }
}

TEST(ForwardedFor, RightMostUntrustedEntryFromTrustedPeers) {
    // Proxies at 10.0.0.0/8 and fd00::/8; browsers anywhere else.
    const auto trusted = TCidrList::Parse("10.0.0.0/8,fd00::/8").Value();
    struct Case {
        const char* what;
        const char* peer;
        // One string for each header line, in order; they read as one joined list, so the last
        // string holds the entries nearest the server.
        std::vector<std::string> headers;
        const char* browser;
    } cases[] = {
        {"no header", "10.0.0.1", {}, "10.0.0.1"},
        {"one proxy", "10.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
        {"spoofed left-most entries", "10.0.0.1", {"1.1.1.1, 6.6.6.6, 203.0.113.5"}, "203.0.113.5"},
        {"a chain of trusted proxies",
         "10.0.0.1",
         {"203.0.113.5, 10.0.0.9, 10.2.3.4"},
         "203.0.113.5"},
        {"spoof behind a chain", "10.0.0.1", {"10.9.9.9, 203.0.113.5, 10.0.0.9"}, "203.0.113.5"},
        {"every entry trusted: the left-most", "10.0.0.1", {"10.0.0.7, 10.0.0.8"}, "10.0.0.7"},
        {"several headers in order",
         "10.0.0.1",
         {"6.6.6.6", "203.0.113.5, 10.0.0.9"},
         "203.0.113.5"},
        {"several headers, last one the proxy's",
         "10.0.0.1",
         {"203.0.113.5", "198.51.100.2"},
         "198.51.100.2"},
        {"IPv6 browser through IPv6 proxy", "fd00::1", {"2001:db8::7"}, "2001:db8::7"},
        {"IPv6 written long", "fd00::1", {"2001:DB8:0:0:0:0:0:7"}, "2001:db8::7"},
        {"IPv4 browser through mapped peer", "::ffff:10.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
        {"mapped browser address", "10.0.0.1", {"::ffff:203.0.113.5"}, "203.0.113.5"},
        {"blanks and empty elements", "10.0.0.1", {" ,\t203.0.113.5 , ,", ""}, "203.0.113.5"},
        {"empty header", "10.0.0.1", {""}, "10.0.0.1"},
        {"only commas", "10.0.0.1", {" , ,"}, "10.0.0.1"},
        {"garbage", "10.0.0.1", {"<script>"}, "10.0.0.1"},
        {"garbage right of the browser", "10.0.0.1", {"203.0.113.5, unknown"}, "10.0.0.1"},
        {"garbage left of the browser", "10.0.0.1", {"unknown, 203.0.113.5"}, "203.0.113.5"},
        {"with a port", "10.0.0.1", {"203.0.113.5:4711"}, "10.0.0.1"},
        {"bracketed IPv6", "10.0.0.1", {"[2001:db8::7]"}, "10.0.0.1"},
        {"a name", "10.0.0.1", {"browser.example"}, "10.0.0.1"},
        {"untrusted peer: header ignored", "198.51.100.9", {"203.0.113.5"}, "198.51.100.9"},
        {"untrusted IPv6 peer", "2001:db8::1", {"203.0.113.5"}, "2001:db8::1"},
        {"untrusted peer shown canonical", "::ffff:198.51.100.9", {"1.2.3.4"}, "198.51.100.9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(web::ClientAddress(c.peer, c.headers, trusted), c.browser);
    }
    EXPECT_EQ(web::ClientAddress("10.0.0.1", {"203.0.113.5"}, TCidrList()), "10.0.0.1")
        << "no proxy trusted by default";
}

TEST(ForwardedProto, HttpsOnlyFromTrustedPeers) {
    const auto trusted = TCidrList::Parse("127.0.0.1").Value();
    struct Case {
        const char* peer;
        std::vector<std::string> headers;
        bool https;
    } cases[] = {
        {"127.0.0.1", {"https"}, true},
        {"127.0.0.1", {"HTTPS"}, true},
        {"127.0.0.1", {" https "}, true},
        {"127.0.0.1", {"http"}, false},
        {"127.0.0.1", {}, false},
        {"127.0.0.1", {""}, false},
        {"127.0.0.1", {"http, https"}, true},
        {"127.0.0.1", {"https", "http"}, false},
        {"127.0.0.1", {"httpsx"}, false},
        {"127.0.0.2", {"https"}, false},
    };
    for (const auto& c : cases) {
        // The label shows just the first header, with - for none, since headers[0] on an empty
        // vector is undefined.
        SCOPED_TRACE(std::string(c.peer) + " " + (c.headers.empty() ? "-" : c.headers[0]));
        EXPECT_EQ(web::ForwardedHttps(c.peer, c.headers, trusted), c.https);
    }
}

// The store's address: what is read from each accepted shape (as shown again),
// and the reason for each refused one. Names are left out: resolving them
// would leave loopback.
TEST(RedisAddress, ReadsTcpAndUnixFormsOrSaysWhy) {
    // A missing port reads as 6379 and a missing database as 0, and ToString writes both out. 007
    // is read as the number 7. A unix address still carries 6379 and 0 in its fields, but its text
    // leaves them out.
    const struct {
        const char* text;
        const char* shown;
        int port;
        int db;
    } accepted[] = {
        {"redis://127.0.0.1", "redis://127.0.0.1:6379/0", 6379, 0},
        {"redis://127.0.0.1:7000/3", "redis://127.0.0.1:7000/3", 7000, 3},
        {"redis://127.0.0.1:65535/1000", "redis://127.0.0.1:65535/1000", 65535, 1000},
        {"redis://127.0.0.1:1/007", "redis://127.0.0.1:1/7", 1, 7},
        {"redis://[::1]:6380", "redis://[::1]:6380/0", 6380, 0},
        {"redis://[::1]/2", "redis://[::1]:6379/2", 6379, 2},
        {"unix:/run/redis.sock", "unix:/run/redis.sock", 6379, 0},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.text);
        const auto a = web::TRedisAddress::Parse(c.text);
        ASSERT_TRUE(a) << a.Error();
        EXPECT_EQ(a.Value().ToString(), c.shown);
        EXPECT_EQ(a.Value().Port, c.port);
        EXPECT_EQ(a.Value().Db, c.db);
    }

    const std::string form = "expected redis://host:port[/db] or unix:/path";
    const std::string port = "the port is not a number from 1 to 65535";
    const std::string db = "the database is not a number from 0 to 1000";
    // The scheme must be lower case, and rediss is not taken for redis. Port and database take
    // digits only, so +80 and -0 are refused although their values would fit. All text after the
    // slash is one number: 1/2, a leading blank and nothing at all fail alike.
    const struct {
        const char* text;
        std::string why;
    } refused[] = {
        {"", form},
        {"127.0.0.1:6379", form},
        {"REDIS://127.0.0.1", form},
        {"rediss://127.0.0.1", form},
        {"unix:", "unix: takes an absolute path"},
        {"unix:redis.sock", "unix: takes an absolute path"},
        {"redis://", "no host"},
        {"redis://:6379", "no host"},
        {"redis://[]:6379", "no host"},
        {"redis://[::1", "an unclosed [ in the host"},
        {"redis://[::1]6379", "expected :port after the host"},
        {"redis://127.0.0.1:0", port},
        {"redis://127.0.0.1:65536", port},
        {"redis://127.0.0.1:+80", port},
        {"redis://127.0.0.1:-1", port},
        {"redis://127.0.0.1:80x", port},
        {"redis://127.0.0.1:6379/", db},
        {"redis://127.0.0.1:6379/1001", db},
        {"redis://127.0.0.1:6379/-0", db},
        {"redis://127.0.0.1:6379/1/2", db},
        {"redis://127.0.0.1:6379/ 1", db},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        const auto a = web::TRedisAddress::Parse(c.text);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.Error(), c.why);
    }
}

}  // namespace
