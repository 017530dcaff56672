#pragma once
// The browser's address and scheme when requests come through proxies.
//
// Only a connection from a trusted proxy is believed. Its X-Forwarded-For
// headers, taken together as one comma-separated list in the order received,
// are read from the right: each proxy appends the address it received the
// request from, so the right-most entry that is not itself a trusted proxy is
// the browser (entries further left are whatever the browser chose to send).
// When every entry is trusted the left-most one is the browser. Empty list
// elements are skipped; no header, no entries, or an entry that is not an IP
// address before the browser's is reached gives the peer's own address.
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/http/address.h"

namespace web {

// The browser's address in canonical form (see CanonicalAddress); the peer's
// text as given when it is not an address.
std::string ClientAddress(std::string_view peer, const std::vector<std::string>& forwardedFor,
                          const TCidrList& trusted);

// True when a trusted peer says the browser's request came over HTTPS: the
// last X-Forwarded-Proto value (the nearest proxy's) is "https", in any case.
bool ForwardedHttps(std::string_view peer, const std::vector<std::string>& forwardedProto,
                    const TCidrList& trusted);

}  // namespace web
