// Reply reassembly fed a whole reply: a fresh message with ResponseFieldNum 0,
// then every byte through buildResponse. From the first STX on, DataBlock
// holds exactly ResponseFieldNum + 1 fields, and those fields are the bytes
// after the last STX cut at FS (ETX itself is never stored). The same bytes
// in runs, as the exchange feeds them (buildResponseRun), come after every run
// to what they come to one by one.
#include <algorithm>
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

    // Runs of at most limit bytes; the limit comes from the input's size, so
    // the corpus tries several.
    constexpr std::size_t kLimits[] = {1, 3, 8, 17, 64, SIZE_MAX};
    const std::size_t limit = kLimits[size % std::size(kLimits)];
    TMMessage runs;
    TMMessage bytes;
    runs.ResponseFieldNum = 0;
    bytes.ResponseFieldNum = 0;
    for (std::size_t at = 0; at < size;) {
        ReassemblyCode code{};
        const std::size_t n = runs.buildResponseRun(data + at, std::min(limit, size - at), &code);
        Require(n >= 1 && n <= std::min(limit, size - at), "a run takes 1 to the bytes given");
        for (std::size_t i = 0; i + 1 < n; ++i)
            Require(bytes.buildResponse(data[at + i]) == ReassemblyCode::GoesOn,
                    "only a run's last byte frames");
        Require(bytes.buildResponse(data[at + n - 1]) == code, "a run's code");
        at += n;
        Require(runs.ResponseFieldNum == bytes.ResponseFieldNum, "runs: ResponseFieldNum");
        Require(runs.DataBlock == bytes.DataBlock, "runs: the fields");
        Require(runs.HeldCost() == bytes.HeldCost(), "runs: the cost");
    }
    return 0;
}
