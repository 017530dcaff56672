#include "platform/web/session/sessionid.h"

#include <algorithm>

#include "platform/rtl/random.h"

namespace web {
namespace {

constexpr char kCookieName[] = "sid";

}  // namespace

std::string RandomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    rtl::SecureRandomBytes(raw.data(), raw.size());
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool IsIdShaped(std::string_view v) {
    return v.size() == kSessionIdBytes * 2 && std::all_of(v.begin(), v.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string SessionIdIn(std::string_view header) {
    std::string_view found;
    int count = 0;
    while (!header.empty()) {
        const std::size_t end = header.find(';');
        std::string_view part = header.substr(0, end);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
            part.remove_prefix(1);
        const std::size_t eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == kCookieName) {
            found = part.substr(eq + 1);
            ++count;
        }
        if (end == std::string_view::npos)
            break;
        header.remove_prefix(end + 1);
    }
    if (count != 1 || !IsIdShaped(found))
        return {};
    return std::string(found);
}

bool SameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

std::string SessionCookie(const std::string& id) {
    constexpr std::string_view kAttributes = "; HttpOnly; SameSite=Strict; Path=/";
    std::string cookie;
    cookie.reserve(sizeof kCookieName + id.size() + kAttributes.size());
    cookie += kCookieName;
    cookie += '=';
    cookie += id;
    cookie += kAttributes;
    return cookie;
}

}  // namespace web
