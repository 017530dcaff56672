/*
 * Tests the demo back end's framing in both directions: RequestFrameReader cuts incoming bytes
 * into fields, and BuildFrame writes replies. Cut drives the reader as a receiver would, feeding
 * chunks of any size, advancing by the consumed count and collecting Fields whenever a frame is
 * complete. Bad input is final for a reader, so Cut stops there.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo-backend/request_frame.h"

namespace demo {
namespace {

using Status = RequestFrameReader::Status;

// The frames a reader cuts from the given chunks, fed one after another; a bad
// input ends with the marker "<bad>".
std::vector<std::vector<std::string>> Cut(const std::vector<std::string>& chunks,
                                          std::size_t maxFrame = 64) {
    // One reader serves all chunks, because a partial frame must survive from one Feed to the
    // next.
    RequestFrameReader reader(maxFrame);
    std::vector<std::vector<std::string>> frames;
    for (const std::string& chunk : chunks) {
        std::string_view rest = chunk;
        // Feed may stop at the end of a frame with bytes left over, so the rest is fed again; this
        // is how two frames in one chunk are both found. The loop relies on each call consuming
        // something unless it reports bad input.
        while (!rest.empty()) {
            const auto step = reader.Feed(rest);
            EXPECT_LE(step.consumed, rest.size());
            rest.remove_prefix(step.consumed);
            if (step.status == Status::kFrame)
                frames.push_back(reader.Fields());
            if (step.status == Status::kBad) {
                frames.push_back({"<bad>"});
                return frames;
            }
        }
    }
    return frames;
}

TEST(DemoRequestFrame, CutsFramesIntoFields) {
    using Frames = std::vector<std::vector<std::string>>;
    // Some literals below are split because a hex escape takes in every hex digit that follows:
    // "\x02a" would be a single character. The bound counts the bytes between STX and ETX, so 64
    // pass and 65 don't; without an ETX, 40 and 40 bytes fail as well.
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        Frames frames;
    };
    // Framing as the requests use it: STX, fields joined by FS, ETX; no escapes.
    const Case cases[] = {
        {"empty frame is one empty field", {"\x02\x03"}, {{""}}},
        {"fields",
         {"\x02id\x1cPATQ\x1c"
          "5\x03"},
         {{"id", "PATQ", "5"}}},
        {"empty fields stay", {"\x02\x1c\x1c\x03"}, {{"", "", ""}}},
        {"high and NUL bytes are data",
         {std::string("\x02\xe9\0x\x03", 5)},
         {{std::string("\xe9\0x", 3)}}},
        {"split across reads",
         {"\x02"
          "a",
          "b\x1c", "c", "\x03"},
         {{"ab", "c"}}},
        {"two frames in one read",
         {"\x02"
          "a\x03\x02"
          "b\x03"},
         {{"a"}, {"b"}}},
        {"incomplete frame gives nothing",
         {"\x02"
          "abc"},
         {}},
        {"byte before the first frame",
         {"x\x02"
          "a\x03"},
         {{"<bad>"}}},
        {"line end after a frame",
         {"\x02"
          "a\x03\r\n"},
         {{"a"}, {"<bad>"}}},
        {"ETX outside a frame", {"\x03"}, {{"<bad>"}}},
        {"second STX inside a frame",
         {"\x02"
          "a\x02"
          "b\x03"},
         {{"<bad>"}}},
        {"frame at the bound", {"\x02" + std::string(64, 'x') + "\x03"}, {{std::string(64, 'x')}}},
        {"frame over the bound", {"\x02" + std::string(65, 'x') + "\x03"}, {{"<bad>"}}},
        {"no ETX within the bound, in pieces",
         {"\x02" + std::string(40, 'x'), std::string(40, 'x')},
         {{"<bad>"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Cut(c.chunks), c.frames);
    }
}

// The second input is a well-formed frame and is still refused: the reader doesn't look for the
// next STX to recover.
TEST(DemoRequestFrame, StaysBadAfterBadInput) {
    RequestFrameReader reader(64);
    EXPECT_EQ(reader.Feed("zz").status, Status::kBad);
    EXPECT_EQ(reader
                  .Feed("\x02"
                        "a\x03")
                  .status,
              Status::kBad);
}

// An empty list and a list with one empty field give the same bytes, so the difference can't be
// read back; the reader returns one empty field for both.
TEST(DemoRequestFrame, BuildsReplyFrames) {
    EXPECT_EQ(BuildFrame({}), "\x02\x03");
    EXPECT_EQ(BuildFrame({""}), "\x02\x03");
    EXPECT_EQ(BuildFrame({"a", "", "b"}),
              "\x02"
              "a\x1c\x1c"
              "b\x03");
}

}  // namespace
}  // namespace demo
