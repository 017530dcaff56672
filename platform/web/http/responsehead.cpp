/*
 * Turns a TResponse into the bytes of its head by one of two routes. Plain picks out the ordinary
 * answers, whose head is appended piece by piece straight to the output; the rest are built as a
 * Beast message and printed. Both routes have to give the same fields in the same order, so a
 * change to one needs its match in the other. The standard fields therefore exist twice: as name
 * and value pairs for AnswerFields, which the Beast route uses, and as ready text for the direct
 * route.
 */
#include "platform/web/http/responsehead.h"

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace web {
namespace {

namespace http = boost::beast::http;

// A field value as Beast keeps it: without leading or trailing spaces and tabs.
std::string_view Trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// What Beast holds per field (name and value each with two more characters).
constexpr std::size_t kLongestField = std::numeric_limits<std::uint16_t>::max() - 2;

// The fields every answer carries, and the policy's parts around the style
// sheet's origin.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kFixedFields = {{
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
}};
constexpr std::string_view kPolicyName = "Content-Security-Policy";
constexpr std::string_view kPolicyBefore =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'";
constexpr std::string_view kPolicyAfter =
    "; img-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

// The same fields as one piece of a head, made once.
constexpr std::string_view kFixedHead =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self' "
    "'unsafe-inline'";
// Catches a change to the policy's first part made in one place only. The three fields ahead of it
// are not compared, so kFixedFields and kFixedHead must be kept in step by hand.
static_assert(kFixedHead.ends_with(kPolicyBefore));

// The origin becomes one more style-src source because kPolicyBefore ends inside that directive
// and kPolicyAfter begins with the semicolon that closes it. Another directive added at the end of
// kPolicyBefore would take the origin instead.
void AppendPolicy(std::string& out, std::string_view styleOrigin) {
    out.reserve(out.size() + kPolicyBefore.size() + 1 + styleOrigin.size() + kPolicyAfter.size());
    out += kPolicyBefore;
    if (!styleOrigin.empty()) {
        out += ' ';
        out += styleOrigin;
    }
    out += kPolicyAfter;
}

// The statuses whose body Beast's payload preparation refuses.
bool CannotCarryBody(int status) {
    return status == 204 || status == 304;
}

// The fields whose values Beast derives from the message itself, and a code
// whose status line Beast writes otherwise, go through Beast.
bool Plain(const TResponse& r) {
    // The direct route writes exactly three status digits, hence the range. 204 and 304 leave it
    // even with an empty body, so the check for a forbidden body is needed only in
    // AppendBeastHead.
    if (r.Status < 100 || r.Status > 999 || CannotCarryBody(r.Status) ||
        r.ContentType.size() > kLongestField)
        return false;
    // A policy that would pass a field's room.
    if (r.StandardFields &&
        (kPolicyBefore.size() + 1 + r.StyleOrigin.size() + kPolicyAfter.size() > kLongestField))
        return false;
    // AppendResponseHead adds its own Connection and Content-Length without looking for earlier
    // ones, so an answer that brings such a field in Headers, in any letter case, is left to
    // Beast.
    for (const auto& [name, value] : r.Headers) {
        if (name.size() > kLongestField || value.size() > kLongestField ||
            boost::beast::iequals(name, "Connection") ||
            boost::beast::iequals(name, "Content-Length") ||
            boost::beast::iequals(name, "Transfer-Encoding") ||
            boost::beast::iequals(name, "Proxy-Connection"))
            return false;
    }
    return true;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += Trimmed(value);
    out += "\r\n";
}

// The same head made by Beast itself.
void AppendBeastHead(std::string& out, const TResponse& r, std::size_t length, unsigned version,
                     bool keepAlive) {
    // The message has an empty body type because only its head is wanted; the real length is set
    // by hand below.
    http::response<http::empty_body> res{static_cast<http::status>(r.Status), version};
    if (!r.ContentType.empty())
        res.set(http::field::content_type, r.ContentType);
    // insert keeps fields that share a name, so two Set-Cookie fields both survive, where set
    // would leave only the last.
    for (const auto& [name, value] : AnswerFields(r)) res.insert(name, value);
    // Set before the length, so that a Connection field added here stands ahead of Content-Length,
    // as on the direct route.
    res.keep_alive(keepAlive);
    if (CannotCarryBody(static_cast<int>(res.result_int())) && length > 0)
        throw std::invalid_argument("invalid response body");
    res.content_length(length);
    std::ostringstream head;
    head << res.base();
    out += head.str();
}

}  // namespace

void AddStandardHeaders(TResponse& r) noexcept {
    r.StandardFields = true;
}

std::vector<std::pair<std::string, std::string>> AnswerFields(const TResponse& r) {
    std::vector<std::pair<std::string, std::string>> fields;
    // The extra one is the policy, which is not in kFixedFields because its value depends on
    // r.StyleOrigin.
    fields.reserve(r.Headers.size() + (r.StandardFields ? kFixedFields.size() + 1 : 0));
    fields.assign(r.Headers.begin(), r.Headers.end());
    if (r.StandardFields) {
        for (const auto& [name, value] : kFixedFields) fields.emplace_back(name, value);
        std::string policy;
        AppendPolicy(policy, r.StyleOrigin);
        fields.emplace_back(kPolicyName, std::move(policy));
    }
    return fields;
}

void AppendResponseHead(std::string& out, const TResponse& r, std::size_t length, unsigned version,
                        bool keepAlive) {
    if (!Plain(r))
        return AppendBeastHead(out, r, length, version, keepAlive);
    // Version 11 and status 404 give "HTTP/1.1 404 ": 11 / 10 and 11 % 10 are both 1, and the
    // status splits into 404 / 100 = 4, 40 % 10 = 0 and 404 % 10 = 4.
    const std::array<char, 13> line = {'H',
                                       'T',
                                       'T',
                                       'P',
                                       '/',
                                       static_cast<char>('0' + version / 10),
                                       '.',
                                       static_cast<char>('0' + version % 10),
                                       ' ',
                                       static_cast<char>('0' + r.Status / 100),
                                       static_cast<char>('0' + r.Status / 10 % 10),
                                       static_cast<char>('0' + r.Status % 10),
                                       ' '};
    out.append(line.data(), line.size());
    const auto reason = http::obsolete_reason(static_cast<http::status>(r.Status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    if (!r.ContentType.empty())
        AppendField(out, "Content-Type", r.ContentType);
    for (const auto& [name, value] : r.Headers) AppendField(out, name, value);
    // kFixedHead stops in the middle of the policy's value with no line end, so the origin and
    // kPolicyAfter must follow it directly, and only then the line end.
    if (r.StandardFields) {
        out += kFixedHead;
        if (!r.StyleOrigin.empty()) {
            out += ' ';
            out += r.StyleOrigin;
        }
        out += kPolicyAfter;
        out += "\r\n";
    }
    // HTTP/1.1 keeps a connection open unless told otherwise and HTTP/1.0 closes it, so the field
    // is written only when the answer departs from its version's default.
    if (version < 11 && keepAlive)
        out += "Connection: keep-alive\r\n";
    else if (version >= 11 && !keepAlive)
        out += "Connection: close\r\n";
    out += "Content-Length: ";
    // A 64-bit length has at most 20 digits, so to_chars always has room here and its ptr marks
    // the end of what it wrote.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, length).ptr);
    out += "\r\n\r\n";
}

}  // namespace web
