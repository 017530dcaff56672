#pragma once
// Network addresses as the server's settings state them: a listening endpoint
// ("address:port", IPv4 dotted or "[IPv6]") and a list of address ranges
// (CIDRs, IPv4 and IPv6). Parsing returns an rtl::Result: the value, or what is
// wrong with the text, said of "the value" or of "entry N" and never quoting it
// ("the value has no port from 1 to 65535"), for the settings reader to put
// after the setting's name in its start-up error.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/result.h"

namespace web {

// Why a text is not an address, a range or an endpoint, as a sentence that
// follows the name of what was being read.
using TAddressError = std::string;

// The only way CanonicalAddress fails: the text is not an IP address.
struct TNotAnAddress {};

struct TEndpoint {
    std::string Address;  // canonical text: "0.0.0.0", "::1" (no brackets)
    int Port = 0;         // 0 to 65535; 0 asks for any free port
    bool IsV6() const { return Address.find(':') != std::string::npos; }
    // "0.0.0.0:8888" or "[::1]:8888".
    std::string ToString() const;
};

// Parses "a.b.c.d:port" or "[v6]:port". allowAnyPort admits port 0.
rtl::Result<TEndpoint, TAddressError> ParseEndpoint(std::string_view text,
                                                    bool allowAnyPort = false);

// The canonical text of an IP address (IPv4 dotted, IPv6 compressed; an
// IPv4-mapped IPv6 address is given as its IPv4 address), or TNotAnAddress.
// No brackets, ports, zones or names are accepted.
rtl::Result<std::string, TNotAnAddress> CanonicalAddress(std::string_view text);

// True for a loopback address (127.0.0.0/8, ::1), in any form CanonicalAddress accepts.
bool IsLoopback(std::string_view address);

// The client an address is counted as, wherever shares are counted per client:
// an IPv4 address is a client of its own; an IPv6 address counts as its network
// of v6Prefix bits (0 to 128), given as "2001:db8:1:2::/64" (a prefix of 128
// gives the address itself, without "/128"), as one household or machine is
// handed a whole /64. Text that is not an address is its own client.
std::string ClientOf(std::string_view address, int v6Prefix);

class TCidrList {
  public:
    TCidrList() = default;
    // Comma-separated ranges "a.b.c.d/n" (n 0-32) or "v6/n" (n 0-128); a bare
    // address is a range of one. Blanks around entries are ignored; an empty text
    // is the empty list. Host bits set below the prefix are an error, as they
    // usually mean a mistyped range.
    static rtl::Result<TCidrList, TAddressError> Parse(std::string_view text);

    // True when the address (any text CanonicalAddress accepts) is in a range.
    // An IPv4-mapped IPv6 address matches the IPv4 ranges.
    bool Contains(std::string_view address) const;
    bool Empty() const { return ranges_.empty(); }
    // The ranges in canonical form, comma-separated ("" when empty).
    std::string ToString() const;

    // A range: its network's address (IPv4 in the first four bytes) and prefix.
    struct Range {
        bool v6 = false;
        std::array<unsigned char, 16> bytes{};
        int prefix = 0;
    };

  private:
    std::vector<Range> ranges_;
};

}  // namespace web
