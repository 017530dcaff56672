#include "platform/web/http/address.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstring>

#include "platform/rtl/exception.h"

namespace web {
namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> ParseAddress(std::string_view text) {
    // Zones ("fe80::1%eth0") name an interface of this host, never a browser.
    if (text.empty() || text.size() > 64 || text.find('%') != std::string_view::npos)
        return std::nullopt;
    boost::system::error_code ec;
    auto a = ip::make_address(std::string(text), ec);
    if (ec)
        return std::nullopt;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The message names the setting and says what is wrong, never the value: a
// value set by mistake may be a secret meant for another setting.
[[noreturn]] void Invalid(std::string_view setting, std::string_view subject,
                          std::string_view why) {
    throw rtl::Exception(std::string(setting) + ": " + std::string(subject) + " " +
                         std::string(why));
}

std::optional<int> ParseNumber(std::string_view s, int max) {
    if (s.empty() || s.size() > 5)
        return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > max)
        return std::nullopt;
    return v;
}

}  // namespace

std::string TEndpoint::ToString() const {
    const std::string port = std::to_string(Port);
    return IsV6() ? "[" + Address + "]:" + port : Address + ":" + port;
}

std::optional<std::string> CanonicalAddress(std::string_view text) {
    auto a = ParseAddress(text);
    if (!a)
        return std::nullopt;
    return a->to_string();
}

TEndpoint ParseEndpoint(std::string_view text, std::string_view setting, bool allowAnyPort) {
    constexpr std::string_view kForm =
        "is not address:port (an IPv4 address such as 127.0.0.1:8888, or [::1]:8888)";
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            Invalid(setting, "the value", kForm);
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        const auto a = ParseAddress(host);
        if (!a || !a->is_v6() || host.find('.') != std::string_view::npos)
            Invalid(setting, "the value", "does not hold an IPv6 address inside its brackets");
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos)
            Invalid(setting, "the value", kForm);
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        const auto a = ParseAddress(host);
        if (!a || !a->is_v4() || host.find(':') != std::string_view::npos)
            Invalid(setting, "the value", kForm);
    }
    const auto number = ParseNumber(port, 65535);
    if (!number || (*number == 0 && !allowAnyPort))
        Invalid(setting, "the value", "has no port from 1 to 65535");
    return TEndpoint{ParseAddress(host)->to_string(), *number};
}

TCidrList TCidrList::Parse(std::string_view text, std::string_view setting) {
    TCidrList list;
    if (Trim(text).empty())
        return list;
    std::string_view rest = text;
    int index = 0;
    for (bool more = true; more;) {
        ++index;
        const std::size_t comma = rest.find(',');
        const std::string_view entry = Trim(rest.substr(0, comma));
        more = comma != std::string_view::npos;
        rest = more ? rest.substr(comma + 1) : std::string_view();
        if (entry.empty())
            Invalid(setting, "the value", "has an empty entry");
        const std::size_t slash = entry.find('/');
        const auto a = ParseAddress(entry.substr(0, slash));
        // A mapped form in a range would silently stand for its IPv4 address.
        if (!a || (a->is_v4() && entry.substr(0, slash).find(':') != std::string_view::npos))
            Invalid(setting, "entry " + std::to_string(index),
                    "is not an IPv4 or IPv6 address range (such as 10.0.0.0/8)");
        Range r;
        r.v6 = a->is_v6();
        const int bits = r.v6 ? 128 : 32;
        r.prefix = bits;
        if (slash != std::string_view::npos) {
            const auto n = ParseNumber(entry.substr(slash + 1), bits);
            if (!n)
                Invalid(setting, "entry " + std::to_string(index),
                        r.v6 ? "needs a prefix length from 0 to 128"
                             : "needs a prefix length from 0 to 32");
            r.prefix = *n;
        }
        if (r.v6) {
            const auto b = a->to_v6().to_bytes();
            std::memcpy(r.bytes, b.data(), 16);
        } else {
            const auto b = a->to_v4().to_bytes();
            std::memcpy(r.bytes, b.data(), 4);
        }
        for (int i = r.prefix; i < bits; ++i) {
            if ((r.bytes[i / 8] >> (7 - i % 8)) & 1)
                Invalid(setting, "entry " + std::to_string(index),
                        "has address bits set beyond its prefix length");
        }
        list.ranges_.push_back(r);
    }
    return list;
}

bool IsLoopback(std::string_view address) {
    const auto a = ParseAddress(address);
    return a && a->is_loopback();
}

std::string ClientOf(std::string_view address, int v6Prefix) {
    const auto a = ParseAddress(address);
    if (!a)
        return std::string(address);
    if (!a->is_v6())
        return a->to_string();
    const int prefix = std::clamp(v6Prefix, 0, 128);
    if (prefix == 128)
        return a->to_string();
    auto bytes = a->to_v6().to_bytes();
    for (int i = 0; i < 128; ++i) {
        if (i >= prefix)
            bytes[static_cast<std::size_t>(i / 8)] &=
                static_cast<unsigned char>(~(1 << (7 - i % 8)));
    }
    return ip::make_address_v6(bytes).to_string() + "/" + std::to_string(prefix);
}

bool TCidrList::Contains(std::string_view address) const {
    const auto a = ParseAddress(address);
    if (!a)
        return false;
    std::uint8_t bytes[16] = {};
    if (a->is_v6()) {
        const auto b = a->to_v6().to_bytes();
        std::memcpy(bytes, b.data(), 16);
    } else {
        const auto b = a->to_v4().to_bytes();
        std::memcpy(bytes, b.data(), 4);
    }
    for (const Range& r : ranges_) {
        if (r.v6 != a->is_v6())
            continue;
        bool match = true;
        for (int i = 0; i < r.prefix && match; ++i) {
            const int mask = 1 << (7 - i % 8);
            match = (bytes[i / 8] & mask) == (r.bytes[i / 8] & mask);
        }
        if (match)
            return true;
    }
    return false;
}

std::string TCidrList::ToString() const {
    std::string out;
    for (const Range& r : ranges_) {
        if (!out.empty())
            out += ',';
        if (r.v6) {
            ip::address_v6::bytes_type b;
            std::memcpy(b.data(), r.bytes, 16);
            out += ip::address_v6(b).to_string();
        } else {
            ip::address_v4::bytes_type b;
            std::memcpy(b.data(), r.bytes, 4);
            out += ip::address_v4(b).to_string();
        }
        out += "/" + std::to_string(r.prefix);
    }
    return out;
}

}  // namespace web
