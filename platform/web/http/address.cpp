/*
 * Parses and compares IP addresses, endpoints and address ranges. Text goes through ParseAddress,
 * which turns an IPv4-mapped IPv6 address into plain IPv4, so that both spellings of one address
 * compare equal later. Ranges are stored with their host bits cleared, and membership is tested by
 * clearing the same bits of the candidate and comparing bytes. Configuration parsers report
 * failure as a result with a message, whereas the yes-or-no queries treat unreadable text as no
 * match.
 */
#include "platform/web/http/address.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "platform/rtl/parse.h"

namespace web {
namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> ParseAddress(std::string_view text) {
    // Zones ("fe80::1%eth0") name an interface of this host, never a browser.
    if (text.empty() || text.size() > 64 || text.find('%') != std::string_view::npos)
        return std::nullopt;
    boost::system::error_code ec;
    // The overload taking an error code reports bad text through ec instead of throwing.
    auto a = ip::make_address(std::string(text), ec);
    if (ec)
        return std::nullopt;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

// What is wrong, said of its subject ("the value", "entry 2"), never quoting
// the value: a value set by mistake may be a secret meant for another setting.
rtl::Failure<TAddressError> Invalid(std::string_view subject, std::string_view why) {
    return rtl::Fail(std::string(subject) + " " + std::string(why));
}

// A range keeps its network's bytes; Asio's network types do the prefix
// arithmetic.
ip::network_v4 V4(const TCidrList::Range& r) {
    ip::address_v4::bytes_type b;
    // An IPv4 range uses the first four of the sixteen bytes; b.size() is 4, so the rest are left
    // out.
    std::copy_n(r.bytes.begin(), b.size(), b.begin());
    return ip::network_v4(ip::address_v4(b), static_cast<unsigned short>(r.prefix));
}

ip::network_v6 V6(const TCidrList::Range& r) {
    return ip::network_v6(ip::address_v6(r.bytes), static_cast<unsigned short>(r.prefix));
}

// The range of prefix bits (0 to 32 or 128) that holds a.
TCidrList::Range ToRange(const ip::address& a, int prefix) {
    TCidrList::Range r;
    r.v6 = a.is_v6();
    r.prefix = prefix;
    if (r.v6) {
        r.bytes =
            ip::network_v6(a.to_v6(), static_cast<unsigned short>(prefix)).network().to_bytes();
    } else {
        const auto b =
            ip::network_v4(a.to_v4(), static_cast<unsigned short>(prefix)).network().to_bytes();
        // The other twelve bytes stay zero from the initialiser, which lets ranges be compared as
        // whole arrays.
        std::copy(b.begin(), b.end(), r.bytes.begin());
    }
    return r;
}

// True when a lies in r: both of one family, and a's first r.prefix bits are r's.
bool InRange(const TCidrList::Range& r, const ip::address& a) {
    // The family test must come first: an IPv6 prefix may exceed 32, and network_v4 throws on such
    // a length.
    return r.v6 == a.is_v6() && ToRange(a, r.prefix).bytes == r.bytes;
}

}  // namespace

std::string TEndpoint::ToString() const {
    const std::string port = std::to_string(Port);
    return IsV6() ? "[" + Address + "]:" + port : Address + ":" + port;
}

rtl::Result<std::string, TNotAnAddress> CanonicalAddress(std::string_view text) {
    auto a = ParseAddress(text);
    if (!a)
        return rtl::Fail(TNotAnAddress{});
    return a->to_string();
}

rtl::Result<TEndpoint, TAddressError> ParseEndpoint(std::string_view text, bool allowAnyPort) {
    constexpr std::string_view kForm =
        "is not address:port (an IPv4 address such as 127.0.0.1:8888, or [::1]:8888)";
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        // In "[::1]:8888" the bracket closes at index 4, so host is the three characters from
        // index 1 and port starts at index 6. The size test keeps text[close + 1] within the text
        // when nothing follows the bracket.
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return Invalid("the value", kForm);
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        const auto a = ParseAddress(host);
        if (!a || !a->is_v6() || host.find('.') != std::string_view::npos)
            return Invalid("the value", "does not hold an IPv6 address inside its brackets");
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return Invalid("the value", kForm);
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        const auto a = ParseAddress(host);
        if (!a || !a->is_v4() || host.find(':') != std::string_view::npos)
            return Invalid("the value", kForm);
    }
    const auto number = rtl::ParseDecimal(port, allowAnyPort ? 0 : 1, 65535);
    if (!number)
        return Invalid("the value", "has no port from 1 to 65535");
    // Both branches have already parsed host successfully, so this dereference cannot meet an
    // empty result. Going through to_string stores "::1" even when the text spelled out all the
    // zeros.
    return TEndpoint{ParseAddress(host)->to_string(), static_cast<int>(*number)};
}

rtl::Result<TCidrList, TAddressError> TCidrList::Parse(std::string_view text) {
    TCidrList list;
    // Blank text is the empty list, but a blank entry beside a comma is an error, so this case
    // must be settled before the loop.
    if (rtl::Trimmed(text).empty())
        return list;
    std::string_view rest = text;
    int index = 0;
    for (bool more = true; more;) {
        ++index;
        const std::size_t comma = rest.find(',');
        const std::string_view entry = rtl::Trimmed(rest.substr(0, comma));
        more = comma != std::string_view::npos;
        rest = more ? rest.substr(comma + 1) : std::string_view();
        if (entry.empty())
            return Invalid("the value", "has an empty entry");
        const std::size_t slash = entry.find('/');
        const auto a = ParseAddress(entry.substr(0, slash));
        // A mapped form in a range would silently stand for its IPv4 address.
        if (!a || (a->is_v4() && entry.substr(0, slash).find(':') != std::string_view::npos))
            return Invalid("entry " + std::to_string(index),
                           "is not an IPv4 or IPv6 address range (such as 10.0.0.0/8)");
        const int bits = a->is_v6() ? 128 : 32;
        int prefix = bits;
        if (slash != std::string_view::npos) {
            const auto n = rtl::ParseDecimal(entry.substr(slash + 1), 0, bits);
            if (!n)
                return Invalid("entry " + std::to_string(index),
                               a->is_v6() ? "needs a prefix length from 0 to 128"
                                          : "needs a prefix length from 0 to 32");
            prefix = static_cast<int>(*n);
        }
        const Range r = ToRange(*a, prefix);
        if (r.bytes != ToRange(*a, bits).bytes)
            return Invalid("entry " + std::to_string(index),
                           "has address bits set beyond its prefix length");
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
    // network_v6 throws on a length outside 0 to 128, so the value is brought into range: -5
    // becomes 0, which makes all IPv6 addresses one client, and 200 becomes 128.
    const int prefix = std::clamp(v6Prefix, 0, 128);
    if (prefix == 128)
        return a->to_string();
    // canonical() clears the host bits, so addresses of one network yield the same key: with
    // prefix 64, 2001:db8:1:2::5 and 2001:db8:1:2::9 both give "2001:db8:1:2::/64".
    return ip::network_v6(a->to_v6(), static_cast<unsigned short>(prefix)).canonical().to_string();
}

// Scans the ranges in order and stops at the first match; an empty list contains nothing.
bool TCidrList::Contains(std::string_view address) const {
    const auto a = ParseAddress(address);
    return a && std::any_of(ranges_.begin(), ranges_.end(),
                            [&](const Range& r) { return InRange(r, *a); });
}

std::string TCidrList::ToString() const {
    std::string out;
    for (const Range& r : ranges_) {
        if (!out.empty())
            out += ',';
        out += r.v6 ? V6(r).to_string() : V4(r).to_string();
    }
    return out;
}

}  // namespace web
