// The demo back end's request frame reader. The first two bytes pick the frame
// bound and how the rest is cut into reads; the frames and the final status must
// not depend on the cutting (they are compared with one read per byte and with a
// reference reader written here from the frame rules), every step makes
// progress, and a frame never passes the bound or holds a framing byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "demo-backend/request_frame.h"

namespace {

using Fields = std::vector<std::string>;
using demo::RequestFrameReader;

void Require(bool ok, const char* what) {
    if (!ok) {
        __builtin_printf("frame reader invariant broken: %s\n", what);
        std::abort();
    }
}

struct Outcome {
    std::vector<Fields> frames;
    bool bad = false;
    bool operator==(const Outcome&) const = default;
};

// Feeds the input in reads of the lengths cuts gives (cycled; 0 stands for 1).
Outcome ReadAll(std::string_view input, std::size_t maxFrame, std::string_view cuts) {
    RequestFrameReader reader(maxFrame);
    Outcome out;
    std::size_t at = 0;
    std::size_t cut = 0;
    while (at < input.size() && !out.bad) {
        std::size_t len = cuts.empty() ? input.size() : static_cast<unsigned char>(cuts[cut]);
        cut = cuts.empty() ? 0 : (cut + 1) % cuts.size();
        if (len == 0)
            len = 1;
        std::string_view chunk = input.substr(at, len);
        while (!chunk.empty()) {
            const auto step = reader.Feed(chunk);
            Require(step.consumed <= chunk.size(), "consumed within the input");
            if (step.status == RequestFrameReader::Status::kBad) {
                out.bad = true;
                Require(reader.Feed("\x02\x03").status == RequestFrameReader::Status::kBad,
                        "bad stays bad");
                break;
            }
            Require(step.consumed > 0, "a step takes at least one byte");
            if (step.status == RequestFrameReader::Status::kFrame) {
                out.frames.push_back(reader.Fields());
            } else {
                Require(step.consumed == chunk.size(), "need-more takes every byte");
            }
            chunk.remove_prefix(step.consumed);
            at += step.consumed;
        }
    }
    return out;
}

Outcome Reference(std::string_view input, std::size_t maxFrame) {
    Outcome out;
    bool inFrame = false;
    std::size_t bytes = 0;
    Fields fields;
    for (const char b : input) {
        if (!inFrame) {
            if (b != demo::kStx)
                return out.bad = true, out;
            inFrame = true;
            bytes = 0;
            fields.assign(1, std::string());
        } else if (b == demo::kEtx) {
            inFrame = false;
            out.frames.push_back(fields);
        } else if (b == demo::kStx || ++bytes > maxFrame) {
            return out.bad = true, out;
        } else if (b == demo::kFs) {
            fields.emplace_back();
        } else {
            fields.back().push_back(b);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::size_t maxFrame = data[0] % 64;
    const std::size_t cutBytes = data[1] % 8;
    if (size < 2 + cutBytes)
        return 0;
    const std::string_view cuts(reinterpret_cast<const char*>(data) + 2, cutBytes);
    const std::string_view input(reinterpret_cast<const char*>(data) + 2 + cutBytes,
                                 size - 2 - cutBytes);

    const Outcome whole = ReadAll(input, maxFrame, {});
    const Outcome cut = ReadAll(input, maxFrame, cuts);
    const Outcome byByte = ReadAll(input, maxFrame, std::string_view("\x01", 1));
    Require(whole == Reference(input, maxFrame), "matches the frame rules");
    Require(cut == whole, "independent of how reads are cut");
    Require(byByte == whole, "independent of one-byte reads");
    for (const Fields& frame : whole.frames) {
        std::size_t bytes = frame.size() - 1;
        for (const std::string& f : frame) {
            bytes += f.size();
            for (const char c : f)
                Require(c != demo::kStx && c != demo::kEtx && c != demo::kFs, "no framing byte");
        }
        Require(bytes <= maxFrame, "frame within its bound");
    }
    return 0;
}
