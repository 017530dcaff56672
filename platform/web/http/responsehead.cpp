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

// The statuses whose body Beast's payload preparation refuses.
bool CannotCarryBody(int status) {
    return status == 204 || status == 304;
}

// The fields whose values Beast derives from the message itself, and a code
// whose status line Beast writes otherwise, go through Beast.
bool Plain(const TResponse& r) {
    if (r.Status < 100 || r.Status > 999 || CannotCarryBody(r.Status) ||
        r.ContentType.size() > kLongestField)
        return false;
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
    http::response<http::empty_body> res{static_cast<http::status>(r.Status), version};
    if (!r.ContentType.empty())
        res.set(http::field::content_type, r.ContentType);
    for (const auto& [name, value] : r.Headers) res.insert(name, value);
    res.keep_alive(keepAlive);
    if (CannotCarryBody(static_cast<int>(res.result_int())) && length > 0)
        throw std::invalid_argument("invalid response body");
    res.content_length(length);
    std::ostringstream head;
    head << res.base();
    out += head.str();
}

}  // namespace

void AddStandardHeaders(TResponse& r) {
    constexpr std::string_view kBefore =
        "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'";
    constexpr std::string_view kAfter =
        "; img-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
    std::string policy;
    policy.reserve(kBefore.size() + 1 + r.StyleOrigin.size() + kAfter.size());
    policy += kBefore;
    if (!r.StyleOrigin.empty()) {
        policy += ' ';
        policy += r.StyleOrigin;
    }
    policy += kAfter;
    r.Headers.reserve(r.Headers.size() + 4);
    r.Headers.emplace_back("Cache-Control", "no-store");
    r.Headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.Headers.emplace_back("Referrer-Policy", "no-referrer");
    r.Headers.emplace_back("Content-Security-Policy", std::move(policy));
}

void AppendResponseHead(std::string& out, const TResponse& r, std::size_t length, unsigned version,
                        bool keepAlive) {
    if (!Plain(r))
        return AppendBeastHead(out, r, length, version, keepAlive);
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
    if (version < 11 && keepAlive)
        out += "Connection: keep-alive\r\n";
    else if (version >= 11 && !keepAlive)
        out += "Connection: close\r\n";
    out += "Content-Length: ";
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, length).ptr);
    out += "\r\n\r\n";
}

}  // namespace web
