/*
 * Both functions consult the forwarded headers only when the peer is in the trusted list, then
 * flatten them with Elements and work from the right-hand end, where the nearest proxy writes.
 */
#include "platform/web/http/forwarded.h"

#include <algorithm>
#include <cctype>

#include "platform/rtl/parse.h"

namespace web {
namespace {

// The list's non-empty elements, in order.
std::vector<std::string_view> Elements(const std::vector<std::string>& headers) {
    // The elements are views into the strings of headers, which must outlive them. "a, ,b" gives
    // "a" and "b".
    std::vector<std::string_view> out;
    for (const std::string& h : headers) {
        std::string_view rest = h;
        for (;;) {
            const std::size_t comma = rest.find(',');
            const std::string_view e = rtl::Trimmed(rest.substr(0, comma));
            if (!e.empty())
                out.push_back(e);
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

}  // namespace

std::string ClientAddress(std::string_view peer, const std::vector<std::string>& forwardedFor,
                          const TCidrList& trusted) {
    const std::string self = CanonicalAddress(peer).ValueOr(peer);
    if (forwardedFor.empty() || !trusted.Contains(self))
        return self;
    const auto entries = Elements(forwardedFor);
    std::string leftmost;
    // With P and Q trusted and P the peer, "X, B, Q" passes over Q and returns B; X is never
    // looked at.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const auto address = CanonicalAddress(*it);
        // Trusted entries already passed are given up too: the answer is the peer, not leftmost.
        if (!address)
            return self;
        if (!trusted.Contains(address.Value()))
            return address.Value();
        leftmost = address.Value();
    }
    // Still empty when the headers held nothing but commas and blanks.
    return leftmost.empty() ? self : leftmost;
}

bool ForwardedHttps(std::string_view peer, const std::vector<std::string>& forwardedProto,
                    const TCidrList& trusted) {
    if (forwardedProto.empty() || !trusted.Contains(peer))
        return false;
    const auto values = Elements(forwardedProto);
    if (values.empty())
        return false;
    const std::string_view last = values.back();
    // The length is compared first because std::equal reads as many characters of "https" as last
    // has.
    return last.size() == 5 && std::equal(last.begin(), last.end(), "https", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

}  // namespace web
