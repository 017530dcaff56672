// Session ids: made fresh, found in the Cookie header, compared as secrets.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/web/session/sessionid.h"

namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

TEST(SessionId, FreshIdsAreShapedAsIdsAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = web::RandomHex(web::kSessionIdBytes);
        EXPECT_TRUE(web::IsIdShaped(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(web::RandomHex(3).size(), 6u);
}

TEST(SessionId, TakenFromTheCookieHeaderOnlyWhenOneWellShapedSidCame) {
    struct Case {
        std::string header;
        std::string id;  // empty: none taken
    } cases[] = {
        {"sid=" + kId, kId},
        {"theme=dark; sid=" + kId, kId},
        {"theme=dark;\t sid=" + kId + "; lang=en", kId},
        {"", ""},
        {"theme=dark", ""},
        {"sid=", ""},
        {"sid=" + kId + "; sid=" + kOther, ""},        // two: which one is meant cannot be told
        {"sid=" + kId + "; sid=" + kId, ""},           // two, even when the same
        {"sid=" + kId.substr(1), ""},                  // one digit short
        {"sid=" + kId + "0", ""},                      // one digit long
        {"sid=0123456789ABCDEF0123456789ABCDEF", ""},  // ids are lowercase
        {"sid=0123456789abcdeg0123456789abcdef", ""},
        {"xsid=" + kId, ""},
        {"SID=" + kId, ""},
        {"sid =" + kId, ""},
        {"sid=" + kId + " ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(web::SessionIdIn(c.header), c.id);
    }
}

TEST(SessionId, SecretsCompareWhole) {
    EXPECT_TRUE(web::SameSecret(kId, kId));
    EXPECT_TRUE(web::SameSecret("", ""));
    EXPECT_FALSE(web::SameSecret(kId, kOther));
    EXPECT_FALSE(web::SameSecret(kId, kId.substr(0, 31)));
    EXPECT_FALSE(web::SameSecret(kId.substr(0, 31) + "0", kId));  // the last byte differs
    EXPECT_FALSE(web::SameSecret("a", ""));
}

TEST(SessionId, CookieIsHttpOnlyStrictForTheWholeSite) {
    EXPECT_EQ(web::SessionCookie(kId), "sid=" + kId + "; HttpOnly; SameSite=Strict; Path=/");
}

}  // namespace
