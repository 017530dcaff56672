#pragma once
// Reading one reply into a message object: the bytes received are given in
// whatever pieces they arrived in, reassembled in runs, and the reader says
// what the bytes taken so far come to. It does no I/O and reads no clock; the
// exchange moves the bytes and keeps the time.
#include <cstddef>
#include <cstdint>

#include "protocol/dorvantachatunit.h"

// What the bytes of a reading come to so far.
enum class ReplyVerdict {
    NeedMore,   // no ETX yet, and within the caps
    Complete,   // the reply's ETX was taken, within the caps
    TooLong,    // more bytes were taken than the byte cap allows
    TooCostly,  // the fields cost more than the cost cap to hold
};

// What one call of TReplyReader::Read did.
struct ReplyStep {
    std::size_t used = 0;  // bytes taken from the front of those given
    ReplyVerdict verdict = ReplyVerdict::NeedMore;
    // The reply's ETX was the last byte taken: Complete, or a cap that it passed.
    bool etx = false;
    // The ETX was taken, or the reading has just reached another kCheckBytes:
    // the caller checks what the bytes cannot tell (its time limit) now.
    bool checkpoint = false;
};

class TReplyReader {
  public:
    // A reading stops every this many bytes for the caller's check.
    static constexpr std::size_t kCheckBytes = 4096;

    // Starts a reading into message (kept by reference; it must outlive the
    // reader): ResponseFieldNum becomes 0 and DataBlock stays as it is, so
    // bytes before the reply's STX act on the last reply's fields. The reading
    // passes byteCap once it has taken more than byteCap bytes, costCap once
    // the fields cost more than costCap to hold (TMMessage::HeldCost).
    TReplyReader(TMMessage& message, std::size_t byteCap, std::size_t costCap);

    // Takes bytes from the front of data[0, n), n > 0, as that many calls of
    // buildResponse would, and stops after the first of: the last of them, the
    // reply's ETX, the byte that passes a cap, the next check mark. After a
    // verdict other than NeedMore the reading is over; Read is not called again.
    ReplyStep Read(const std::uint8_t* data, std::size_t n);

    // Bytes taken since the reading began.
    std::size_t Taken() const { return taken_; }

  private:
    TMMessage& message_;
    std::size_t byteCap_;
    std::size_t costCap_;
    std::size_t taken_ = 0;
};
