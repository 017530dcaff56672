#pragma once
// Decoding of posted form fields (application/x-www-form-urlencoded).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rtl/text.h"

namespace web {

// Name/value pairs in order. '+' is a space; %XX a byte (a malformed escape is
// kept as it stands); the bytes are then decoded as UTF-8, invalid sequences
// becoming U+FFFD. Names are returned as UTF-8 bytes, values as text.
std::vector<std::pair<std::string, rtl::String>> DecodeFormFields(std::string_view body);

}  // namespace web
