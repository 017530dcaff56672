// Listening endpoints, address ranges and the browser's address behind proxies.
#include <gtest/gtest.h>

#include "platform/rtl/exception.h"
#include "platform/web/http/address.h"
#include "platform/web/http/forwarded.h"

namespace {

using web::TCidrList;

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
        const auto e = web::ParseEndpoint(c.text, "VELMORA_LISTEN");
        EXPECT_EQ(e.Address, c.address);
        EXPECT_EQ(e.Port, c.port);
        EXPECT_EQ(e.ToString(), c.shown);
    }
}

TEST(Endpoint, RefusesWhatIsNotAddressAndPort) {
    for (const char* bad : {"",
                            "8888",
                            ":8888",
                            "0.0.0.0",
                            "0.0.0.0:",
                            "0.0.0.0:0",
                            "0.0.0.0:65536",
                            "0.0.0.0:80x",
                            "0.0.0.0:-1",
                            "localhost:8888",
                            "1.2.3:80",
                            "01.2.3.4:80",
                            "1.2.3.256:80",
                            "::1:8888",
                            "[::1]",
                            "[::1]8888",
                            "[127.0.0.1]:80",
                            "[::ffff:1.2.3.4]:80",
                            "[fe80::1%lo]:80",
                            " 1.2.3.4:80",
                            "1.2.3.4:80 "}) {
        SCOPED_TRACE(bad);
        try {
            web::ParseEndpoint(bad, "VELMORA_LISTEN");
            ADD_FAILURE() << "accepted";
        } catch (const rtl::Exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind("VELMORA_LISTEN: the value ", 0), 0u) << e.what();
        }
    }
    EXPECT_EQ(web::ParseEndpoint("127.0.0.1:0", "X", true).Port, 0);
}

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
    const auto list = TCidrList::Parse(" 10.0.0.0/8, 192.168.1.7 ,fd00::/8, ::1, 0.0.0.0/32", "P");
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
    EXPECT_TRUE(TCidrList::Parse("0.0.0.0/0", "P").Contains("203.0.113.9"));
    EXPECT_FALSE(TCidrList::Parse("0.0.0.0/0", "P").Contains("2001:db8::1"));
    EXPECT_TRUE(TCidrList::Parse("::/0", "P").Contains("2001:db8::1"));
    EXPECT_TRUE(TCidrList::Parse("", "P").Empty());
    EXPECT_TRUE(TCidrList::Parse("  ", "P").Empty());
}

TEST(CidrList, RefusesMalformedRanges) {
    for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.1/8", "10.0.0.0/", "10.0.0.0/x",
                            "10.0.0.0/-1", "10.0.0.0/8,", ",10.0.0.0/8", "10.0.0.0/8,,::1",
                            "10.0.0", "example.org", "::ffff:10.0.0.0/104", "10.0.0.0 /8"}) {
        SCOPED_TRACE(bad);
        try {
            TCidrList::Parse(bad, "VELMORA_TRUSTED_PROXIES");
            ADD_FAILURE() << "accepted";
        } catch (const rtl::Exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind("VELMORA_TRUSTED_PROXIES: ", 0), 0u) << e.what();
        }
    }
}

TEST(ForwardedFor, RightMostUntrustedEntryFromTrustedPeers) {
    // Proxies at 10.0.0.0/8 and fd00::/8; browsers anywhere else.
    const auto trusted = TCidrList::Parse("10.0.0.0/8,fd00::/8", "P");
    struct Case {
        const char* what;
        const char* peer;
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
    const auto trusted = TCidrList::Parse("127.0.0.1", "P");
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
        SCOPED_TRACE(std::string(c.peer) + " " + (c.headers.empty() ? "-" : c.headers[0]));
        EXPECT_EQ(web::ForwardedHttps(c.peer, c.headers, trusted), c.https);
    }
}

}  // namespace
