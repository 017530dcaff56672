#include "protocol/replyreader.h"

#include <algorithm>
#include <cstdint>

TReplyReader::TReplyReader(TMMessage& message, std::size_t byteCap, std::size_t costCap)
    : message_(message), byteCap_(byteCap), costCap_(costCap) {
    message_.ResponseFieldNum = 0;
}

ReplyStep TReplyReader::Read(const std::uint8_t* data, std::size_t n) {
    ReplyStep step;
    while (step.used < n) {
        // A run ends at the next check mark and at the byte past the byte cap,
        // so that the check and the verdict come at exactly those bytes. The
        // cost changes only at a run's last byte, so testing it after each run
        // tests it at every byte where it changes.
        const std::size_t toMark = kCheckBytes - taken_ % kCheckBytes;
        const std::size_t toCap = taken_ < byteCap_ ? byteCap_ - taken_ : 0;
        const std::size_t most =
            std::min({n - step.used, toMark, toCap < SIZE_MAX ? toCap + 1 : toCap});
        ReassemblyCode code = ReassemblyCode::GoesOn;
        const std::size_t run = message_.buildResponseRun(data + step.used, most, &code);
        step.used += run;
        taken_ += run;
        step.etx = code == ReassemblyCode::Complete;
        step.checkpoint = step.etx || taken_ % kCheckBytes == 0;
        if (taken_ > byteCap_)
            step.verdict = ReplyVerdict::TooLong;
        else if (message_.HeldCost() > costCap_)
            step.verdict = ReplyVerdict::TooCostly;
        else if (step.etx)
            step.verdict = ReplyVerdict::Complete;
        if (step.verdict != ReplyVerdict::NeedMore || step.checkpoint)
            break;
    }
    return step;
}
