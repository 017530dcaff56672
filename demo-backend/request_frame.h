#pragma once
// Cuts the bytes a client sends into Dorvanta requests: STX, fields separated by
// FS, ETX. The reader never buffers more than one frame's worth of bytes, so a
// client that streams garbage costs at most the frame bound.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace demo {

inline constexpr char kStx = '\x02';
inline constexpr char kEtx = '\x03';
inline constexpr char kFs = '\x1c';

// The reply frame for the given fields: STX, the fields joined by FS, ETX.
// The fields must hold no framing byte; the responder only passes texts it made
// itself or fields cut from a request, which cannot hold one.
std::string BuildFrame(const std::vector<std::string>& fields);

class RequestFrameReader {
  public:
    enum class Status {
        kNeedMore,  // every byte was taken; the frame is not complete yet
        kFrame,     // a complete frame: Fields() holds it
        kBad,       // not a frame: the connection should be closed
    };
    struct Step {
        Status status;
        std::size_t consumed;  // bytes of the input taken by this step
    };

    // maxFrame bounds the bytes between STX and ETX.
    explicit RequestFrameReader(std::size_t maxFrame);

    // Takes bytes from data until a frame is complete (kFrame, consumed counts up
    // to and including its ETX), the input runs out (kNeedMore), or the input is
    // not a frame (kBad): a byte other than STX between frames, a second STX inside
    // a frame, or a frame longer than maxFrame. After kBad every later call
    // returns kBad again.
    Step Feed(std::string_view data);

    // The fields of the last complete frame, field 0 first; valid until the next Feed.
    const std::vector<std::string>& Fields() const { return fields_; }

  private:
    std::size_t maxFrame_;
    std::size_t frameBytes_ = 0;
    bool inFrame_ = false;
    bool bad_ = false;
    bool complete_ = false;
    std::vector<std::string> fields_;
};

}  // namespace demo
