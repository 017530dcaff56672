/*
 * Joins fields into a frame and cuts a byte stream back into fields, however the bytes are split
 * between reads. Feed keeps its position in members from call to call and stops after each
 * complete frame, so the caller takes the fields and then feeds the remaining bytes.
 */
#include "demo-backend/request_frame.h"

namespace demo {

std::string BuildFrame(const std::vector<std::string>& fields) {
    // Two bytes for STX and ETX plus one FS between neighbours: three fields need four framing
    // bytes.
    std::size_t size = 2 + (fields.empty() ? 0 : fields.size() - 1);
    for (const auto& f : fields) size += f.size();
    std::string out;
    out.reserve(size);
    out.push_back(kStx);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i != 0)
            out.push_back(kFs);
        out.append(fields[i]);
    }
    out.push_back(kEtx);
    return out;
}

RequestFrameReader::RequestFrameReader(std::size_t maxFrame) : maxFrame_(maxFrame) {}

RequestFrameReader::Step RequestFrameReader::Feed(std::string_view data) {
    if (bad_)
        return {Status::kBad, 0};
    if (complete_) {
        fields_.clear();
        complete_ = false;
    }
    std::size_t i = 0;
    while (i < data.size()) {
        const char byte = data[i++];
        if (!inFrame_) {
            if (byte != kStx) {
                bad_ = true;
                return {Status::kBad, i};
            }
            inFrame_ = true;
            frameBytes_ = 0;
            // Starts with one empty field, so STX followed directly by ETX yields one empty field,
            // not none.
            fields_.assign(1, std::string());
            continue;
        }
        if (byte == kEtx) {
            inFrame_ = false;
            complete_ = true;
            return {Status::kFrame, i};
        }
        // Separators count towards the limit, STX and ETX do not. ETX is checked earlier, so a
        // frame of exactly maxFrame bytes still passes.
        if (byte == kStx || ++frameBytes_ > maxFrame_) {
            bad_ = true;
            fields_.clear();
            return {Status::kBad, i};
        }
        if (byte == kFs) {
            fields_.emplace_back();
        } else {
            fields_.back().push_back(byte);
        }
    }
    return {Status::kNeedMore, i};
}

}  // namespace demo
