// The head of an answer as written by hand is, byte for byte, what Beast's
// serializer writes for the response the server used to build from the same
// answer (content type set, fields inserted, keep-alive, payload prepared).
#include "platform/web/http/responsehead.h"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

namespace http = boost::beast::http;

// Builds the expected head by filling a real Beast response and streaming it. The fields come from
// web::AnswerFields, so the comparison settles how they are written; the values of the standard
// ones are pinned by the last test.
std::string BeastHead(const web::TResponse& r, std::size_t length, unsigned version,
                      bool keepAlive) {
    // The cast lets a number with no named enumerator through, which the 299 row needs.
    http::response<http::string_body> res{static_cast<http::status>(r.Status), version};
    // Setting an empty value would still write a Content-Type line, so an answer without a type,
    // such as a redirect, must skip this.
    if (!r.ContentType.empty())
        res.set(http::field::content_type, r.ContentType);
    // insert keeps a field already there under the same name, where set would replace it; the row
    // with X-A and x-a relies on both lines surviving.
    for (const auto& [name, value] : web::AnswerFields(r)) res.insert(name, value);
    // The filler is never compared. Its size is what prepare_payload turns into Content-Length.
    res.body() = std::string(length, 'x');
    res.keep_alive(keepAlive);
    // Must follow the body, whose size it reads. It also replaces a Content-Length already given:
    // the row with 99 and a two-byte body ends up with 2.
    res.prepare_payload();
    std::ostringstream head;
    // base() is the header part alone, so the filler body stays out of the string.
    head << res.base();
    return head.str();
}

using THeaders = std::vector<std::pair<std::string, std::string>>;

// Used with the standard flag off, so these travel as ordinary entries of Headers. The policy here
// is shorter than the one web::AddStandardHeaders brings.
const THeaders kPageHeaders = {
    {"Set-Cookie", "sid=0123456789abcdef0123456789abcdef; HttpOnly; SameSite=Strict; Path=/"},
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"}};

TEST(ResponseHead, IsWhatBeastWritesForTheSameAnswer) {
    // The answers the site gives (page, redirect, refusals, files, notices),
    // both HTTP versions, kept open and closed, and fields Beast itself looks at.
    struct Case {
        const char* name;
        int status;
        std::string contentType;
        THeaders headers;
        // AppendResponseHead is given this number and no body; BeastHead makes a body of that many
        // bytes.
        std::size_t length;
        // The rows are filled by position, so one that names a styleOrigin has to spell out this
        // flag too.
        bool standard = false;
        std::string styleOrigin = {};
    };
    // The 101 row has ten body bytes and is still expected to yield a head, unlike 204 and 304,
    // whose bodies the next test expects to be refused.
    const Case cases[] = {
        {"page with the standard fields",
         200,
         "text/html; charset=UTF-8",
         {{"Set-Cookie",
           "sid=0123456789abcdef0123456789abcdef; HttpOnly; SameSite=Strict; Path=/"}},
         19532,
         true},
        {"page with a style sheet elsewhere",
         200,
         "text/html; charset=UTF-8",
         {},
         19532,
         true,
         "http://styles.example:8080"},
        {"redirect with the standard fields", 303, "", {{"Location", "/"}}, 0, true},
        {"not modified with the standard fields", 304, "", {}, 0, true},
        {"page", 200, "text/html; charset=UTF-8", kPageHeaders, 19532},
        {"redirect", 303, "", {{"Location", "/"}, {"Cache-Control", "no-store"}}, 0},
        {"forbidden", 403, "text/html; charset=UTF-8", {}, 312},
        {"method", 405, "text/html; charset=UTF-8", {{"Allow", "GET, POST"}}, 300},
        {"ended", 410, "text/html; charset=UTF-8", {}, 280},
        {"too large", 413, "text/html; charset=UTF-8", {}, 1},
        {"header too large", 431, "text/html; charset=UTF-8", {}, 250},
        {"failed", 500, "", {}, 0},
        {"busy", 503, "text/html; charset=UTF-8", {{"Retry-After", "5"}}, 290},
        {"status without a reason", 299, "text/plain", {}, 3},
        {"informational", 101, "", {}, 10},
        {"script", 200, "text/javascript; charset=UTF-8", {}, 1 << 20},
        {"values trimmed", 200, " \ttext/plain\t ", {{"X-A", "  a b  "}, {"X-B", "\t"}}, 5},
        {"a field twice", 200, "text/plain", {{"X-A", "1"}, {"x-a", "2"}}, 0},
        {"connection given", 200, "text/plain", {{"Connection", "upgrade"}}, 2},
        {"closing given", 200, "text/plain", {{"connection", "close"}}, 2},
        {"keep-alive given", 200, "text/plain", {{"Connection", "keep-alive, x"}}, 2},
        {"length given", 200, "text/plain", {{"Content-Length", "99"}}, 2},
        {"transfer coding given", 200, "text/plain", {{"Transfer-Encoding", "gzip"}}, 2},
        {"no content", 204, "", {}, 0},
        {"not modified", 304, "", {{"Cache-Control", "no-store"}}, 0},
    };
    for (const Case& c : cases) {
        // Beast writes a version as major times ten plus minor, so 11 is HTTP/1.1. The default for
        // keeping a connection open differs between the two, so the same keepAlive value can need
        // a Connection field in one and none in the other.
        for (const unsigned version : {10u, 11u}) {
            for (const bool keepAlive : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + " HTTP/" + std::to_string(version) +
                             (keepAlive ? " kept open" : " closed"));
                // A new answer each round, so that standard fields added in one round can't carry
                // over into the next.
                web::TResponse r;
                r.Status = c.status;
                r.ContentType = c.contentType;
                r.Headers = c.headers;
                if (c.standard)
                    web::AddStandardHeaders(r);
                r.StyleOrigin = c.styleOrigin;
                // The text already in the string must still be in front afterwards, which shows
                // that the head is appended and not assigned.
                std::string head = "before:";
                web::AppendResponseHead(head, r, c.length, version, keepAlive);
                EXPECT_EQ(head, "before:" + BeastHead(r, c.length, version, keepAlive));
            }
        }
    }
}

// Both writers must throw the same exception type. What the string holds after a throw is not
// checked.
TEST(ResponseHead, ABodyWhereNoneMayGoAndAnOverlongFieldAreRefusedAsBeastRefusesThem) {
    struct Case {
        const char* name;
        int status;
        THeaders headers;
        std::size_t length;
    };
    const Case cases[] = {
        {"a body on 204", 204, {}, 1},
        {"a body on 304", 304, {}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        web::TResponse r;
        r.Status = c.status;
        r.Headers = c.headers;
        std::string head;
        EXPECT_THROW(web::AppendResponseHead(head, r, c.length, 11, true), std::invalid_argument);
        EXPECT_THROW(BeastHead(r, c.length, 11, true), std::invalid_argument);
    }
    web::TResponse r;
    // Beast keeps field sizes in 16 bits, so a value of 70000 characters is past what it can hold.
    // The body length stays 0 so that the refusal comes from the field.
    r.Headers = {{"X-Long", std::string(70000, 'v')}};
    std::string head;
    EXPECT_THROW(web::AppendResponseHead(head, r, 0, 11, true), std::length_error);
    EXPECT_THROW(BeastHead(r, 0, 11, true), std::length_error);
}

TEST(ResponseHead, StandardFieldsFollowTheAnswersOwnAndNameTheStyleSheetsOrigin) {
    // The fields every answer carries (no caching, no sniffing, no referrer,
    // no inline script, no framing), with and without a style sheet elsewhere.
    struct Case {
        const char* name;
        std::string styleOrigin;
        // The whole style-src directive with its closing semicolon, spliced into the middle of the
        // expected policy below.
        std::string styleSources;
    };
    const Case cases[] = {
        {"own style sheet", "", "style-src 'self' 'unsafe-inline';"},
        {"style sheet elsewhere", "https://css.example",
         "style-src 'self' 'unsafe-inline' https://css.example;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        web::TResponse r;
        r.Headers = {{"Set-Cookie", "sid=1"}};
        r.StyleOrigin = c.styleOrigin;
        // Before AddStandardHeaders the answer's own field is all there is; a StyleOrigin by
        // itself adds nothing.
        EXPECT_EQ(web::AnswerFields(r), (THeaders{{"Set-Cookie", "sid=1"}}));
        web::AddStandardHeaders(r);
        // Added after the standard fields were asked for, yet expected ahead of them: they follow
        // the answer's own whatever the order of the calls.
        r.Headers.emplace_back("Location", "/");
        const THeaders fields = web::AnswerFields(r);
        // An ASSERT, since the range of five and the index 5 below would run past the end of a
        // shorter list.
        ASSERT_EQ(fields.size(), 6u);
        EXPECT_EQ(THeaders(fields.begin(), fields.begin() + 5),
                  (THeaders{{"Set-Cookie", "sid=1"},
                            {"Location", "/"},
                            {"Cache-Control", "no-store"},
                            {"X-Content-Type-Options", "nosniff"},
                            {"Referrer-Policy", "no-referrer"}}));
        EXPECT_EQ(fields[5].first, "Content-Security-Policy");
        EXPECT_EQ(fields[5].second, "default-src 'none'; script-src 'self'; " + c.styleSources +
                                        " img-src 'self'; form-action 'self'; base-uri 'none'; "
                                        "frame-ancestors 'none'");
    }
}

}  // namespace
