// Reply reassembly fed a whole reply, as the exchange feeds it: a fresh message
// with ResponseFieldNum 0, then every byte through buildResponse. From the first
// STX on, DataBlock holds exactly ResponseFieldNum + 1 fields, and those fields
// are the bytes after the last STX cut at FS (ETX itself is never stored).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/dorvantachatunit.h"

namespace {

void Require(bool ok, const char* what) {
    if (!ok) {
        __builtin_printf("reassembly invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TMMessage m;
    m.ResponseFieldNum = 0;

    bool started = false;
    TStringarray expected;  // the fields after the last STX, built independently
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        const auto code = static_cast<std::int32_t>(m.buildResponse(b));
        Require(code == (b == STX ? 1 : b == ETX ? 99 : 0), "return code");
        if (b == STX) {
            started = true;
            expected.assign(1, rtl::String());
        } else if (started && b == FS) {
            expected.emplace_back();
        } else if (started && b != ETX) {
            expected.back().push_back(b);
        }
        if (started) {
            Require(m.ResponseFieldNum >= 0, "ResponseFieldNum not negative");
            Require(m.DataBlock.size() == static_cast<std::size_t>(m.ResponseFieldNum) + 1,
                    "DataBlock.size() == ResponseFieldNum + 1");
        }
    }
    if (started)
        Require(m.DataBlock == expected, "fields after the last STX");
    return 0;
}
