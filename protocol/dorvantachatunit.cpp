#include "protocol/dorvantachatunit.h"

#include <algorithm>

#include <array>
#include <chrono>
#include <initializer_list>
#include <iterator>
#include <span>

#include "text/velmoraencrypt.h"

namespace {

// Where a data field of a request comes from.
struct Slot {
    enum Kind { Member, AccessLevel, Literal, ReportSelector, Empty } kind;
    rtl::String TMMessage::*member = nullptr;
    const char16_t* literal = nullptr;
};

constexpr Slot F(rtl::String TMMessage::*m) {
    return {Slot::Member, m};
}
constexpr Slot kAccess{Slot::AccessLevel};
constexpr Slot kHtml{Slot::Literal, nullptr, u"HTML"};
constexpr Slot kSelector{Slot::ReportSelector};
constexpr Slot kEmpty{Slot::Empty};

struct Layout {
    std::int32_t mtype;
    const char16_t* keyword;
    const char16_t* count;
    std::span<const Slot> fields;
};

using M = TMMessage;
constexpr Slot kUserIdQ[] = {F(&M::sUserId),   F(&M::sUserPassword), F(&M::sTerminalId),
                             F(&M::sServReq),  F(&M::sDocPref),      F(&M::sDeptPref),
                             F(&M::sProcPref), F(&M::sStartRec),     F(&M::sCummStylePref)};
constexpr Slot kPatQ[] = {F(&M::sSearchText), F(&M::sSrchDir), F(&M::sRecordCount),
                          F(&M::sIndexName), kAccess};
constexpr Slot kDocQ[] = {F(&M::sSearchText), F(&M::sSrchDir), F(&M::sRecordCount), kAccess,
                          F(&M::sWardCode)};
constexpr Slot kResPatLQ[] = {
    F(&M::sUrCode),         F(&M::sSrchDir),        F(&M::sStartDate),    F(&M::sStartRecord),
    F(&M::sRecordCount),    F(&M::sDeptFilter),     F(&M::sProcFilter),   kAccess,
    F(&M::sdateTypeFilter), F(&M::sDateFromFilter), F(&M::sdateToFilter), F(&M::sFullReport)};
constexpr Slot kResDocLQ[] = {
    F(&M::sDocCode),        F(&M::sSrchDir),        F(&M::sStartDate),    F(&M::sStartRecord),
    F(&M::sRecordCount),    F(&M::sDeptFilter),     F(&M::sProcFilter),   kAccess,
    F(&M::sdateTypeFilter), F(&M::sDateFromFilter), F(&M::sdateToFilter), F(&M::sFullReport),
    F(&M::sWardCode)};
constexpr Slot kResQ[] = {kSelector, F(&M::sReportStyle), kHtml, kAccess};
constexpr Slot kResGQ[] = {F(&M::sLabResultCode), kAccess};
constexpr Slot kProcQ[] = {kAccess, F(&M::sResultId), F(&M::sSearchText), F(&M::sReportStyle),
                           kEmpty};
constexpr Slot kPswdQ[] = {kAccess, F(&M::sUserId), F(&M::sUserPwd), F(&M::sNewPwd)};

// Two counts differ from the number of data fields on purpose: the back end
// expects "9" for RESDOCLQ and "4" for PROCQ.
constexpr Layout kLayouts[] = {
    {kMtypeUserIdQ, u"USERIDQ", u"9", kUserIdQ},
    {kMtypePatQ, u"PATQ", u"5", kPatQ},
    {kMtypeDocQ, u"DOCQ", u"5", kDocQ},
    {kMtypeResPatLQ, u"RESPATLQ", u"12", kResPatLQ},
    {kMtypeResDocLQ, u"RESDOCLQ", u"9", kResDocLQ},
    {kMtypeResQ, u"RESQ", u"4", kResQ},
    {kMtypeResGQ, u"RESGQ", u"2", kResGQ},
    {kMtypeProcQ, u"PROCQ", u"4", kProcQ},
    {kMtypePswdQ, u"PSWDQ", u"4", kPswdQ},
};

const Layout* LayoutOf(std::int32_t mtype) {
    for (const Layout& l : kLayouts) {
        if (l.mtype == mtype)
            return &l;
    }
    return nullptr;
}

// A field that outgrows the text held inside it gets room for this many
// characters at once: most reply fields then need one allocation.
constexpr std::size_t kFieldReserve = 31;
// Room that a new reply keeps from the one before; past it the room is given back,
// so an outsize reply does not stay in memory with its session.
constexpr std::size_t kKeptFields = 1 << 16;
constexpr std::size_t kKeptFieldChars = 1 << 16;
// The room of at most this many fields of the reply before, each holding the
// room a field first reserves, is handed on to the fields of the next one while
// it is read, instead of being given back and taken anew for every field.
constexpr std::size_t kSpareFields = 1024;

// What the allocator adds to every block it hands out.
constexpr std::size_t kAllocationOverhead = 16;
// How many characters a text holds inside itself, without storage of its own.
std::size_t InlineChars() {
    static const std::size_t inlineChars = rtl::String().capacity();
    return inlineChars;
}

// The storage a field's text takes beyond its slot: none while it fits inside.
// The room a field has once it first reserved kFieldReserve characters.
std::size_t ReservedChars() {
    static const std::size_t reserved = [] {
        rtl::String text;
        text.reserve(kFieldReserve);
        return text.capacity();
    }();
    return reserved;
}

std::size_t TextCost(std::size_t capacity) {
    return capacity > InlineChars() ? (capacity + 1) * sizeof(char16_t) + kAllocationOverhead : 0;
}
std::size_t SlotsCost(std::size_t capacity) {
    return capacity * sizeof(rtl::String) + (capacity > 0 ? kAllocationOverhead : 0);
}

bool HoldsFramingCharacter(rtl::StringView text) {
    for (const char16_t c : text) {
        if (c == STX || c == FS || c == ETX)
            return true;
    }
    return false;
}

void Place(rtl::String& out, rtl::StringView text) {
    if (HoldsFramingCharacter(text)) {
        throw EFramingCharacter("A request field holds a framing character (STX, FS or ETX)");
    }
    out += text;
}

}  // namespace

TMMessage::TMMessage() {
    ClearMessage();
}

void TMMessage::ClearMessage() {
    Mtype = 0;
    Bytecount = 0;
    ResponseFieldNum = -1;
    DataBlock.clear();
    RecountHeldCost();
    for (rtl::String* s :
         {&MessageType,     &Response,      &sMessgID,        &sCummStylePref, &sDocCode,
          &sSearchText,     &sRecordCount,  &sIndexName,      &sSrchDir,       &sStartDate,
          &sDateFromFilter, &sdateToFilter, &sdateTypeFilter, &sStartRecord,   &sDeptFilter,
          &sProcFilter,     &sResultId,     &sReportStyle,    &sUrCode,        &sServReq,
          &sUserPassword,   &sTerminalId,   &sUserId,         &sUserPwd,       &sNewPwd,
          &sDocPref,        &sDeptPref,     &sProcPref,       &sStartRec,      &sLastLogTimeDate,
          &sLastLogTerm,    &sAccessLevel,  &sLabResultCode,  &sFullReport,    &sWardCode}) {
        s->clear();
    }
}

rtl::String TMMessage::assembleMessage() const {
    // Unscrambled for every type, so a fault in the stored level shows on every request.
    const rtl::String accessLevel = UnscrambleText(sAccessLevel, ScrambleKey());
    const Layout* layout = LayoutOf(Mtype);
    if (layout == nullptr)
        return {};

    rtl::String out;
    out.reserve(64 + sSearchText.size() + accessLevel.size() + sMessgID.size());
    out.push_back(STX);
    Place(out, sMessgID);
    out.push_back(FS);
    out += layout->keyword;
    out.push_back(FS);
    out += layout->count;
    for (const Slot& slot : layout->fields) {
        out.push_back(FS);
        switch (slot.kind) {
            case Slot::Member:
                Place(out, this->*slot.member);
                break;
            case Slot::AccessLevel:
                Place(out, accessLevel);
                break;
            case Slot::Literal:
                out += slot.literal;
                break;
            case Slot::ReportSelector:
                if (sFullReport.empty()) {
                    Place(out, sResultId);
                } else {
                    Place(out, sFullReport);
                    out += u" *";
                }
                break;
            case Slot::Empty:
                break;
        }
    }
    out.push_back(ETX);
    return out;
}

void TMMessage::AppendGrowing(rtl::String& field, std::uint8_t databyte) {
    const std::size_t before = field.capacity();
    if (before < kFieldReserve) {
        if (!spare_.empty()) {
            rtl::String room = std::move(spare_.back());
            spare_.pop_back();
            room.assign(field);  // it fits: nothing is allocated
            field.swap(room);
        } else {
            field.reserve(kFieldReserve);
        }
    }
    field.push_back(databyte);
    heldCost_ += TextCost(field.capacity()) - TextCost(before);
}

std::size_t TMMessage::buildResponseRun(const std::uint8_t* data, std::size_t n,
                                        std::int32_t* code) {
    const auto framing = [](std::uint8_t b) { return b == STX || b == FS || b == ETX; };
    if (framing(data[0])) {
        *code = ControlByte(data[0]);
        return 1;
    }
    *code = kReplyGoesOn;
    if (static_cast<std::size_t>(ResponseFieldNum) >= DataBlock.size()) {
        std::size_t run = 1;  // no field to go to: dropped
        while (run < n && !framing(data[run])) ++run;
        return run;
    }
    rtl::String& field = DataBlock[static_cast<std::size_t>(ResponseFieldNum)];
    const std::size_t size = field.size();
    const std::size_t room = field.capacity() - size;
    if (room == 0) {
        AppendGrowing(field, data[0]);
        return 1;
    }
    // Widened as they are scanned, then appended within the field's room.
    char16_t wide[256];
    const std::size_t most = std::min({n, room, std::size(wide)});
    std::size_t run = 0;
    do {
        wide[run] = data[run];
        ++run;
    } while (run < most && !framing(data[run]));
    field.append(wide, run);
    return run;
}

void TMMessage::KeepRoomOfFields() {
    spare_.reserve(std::min(DataBlock.size(), kSpareFields));
    for (std::size_t i = 1; i < DataBlock.size() && spare_.size() < kSpareFields; ++i) {
        rtl::String& field = DataBlock[i];
        if (field.capacity() == ReservedChars())
            spare_.push_back(std::move(field));
    }
}

void TMMessage::ReleaseRoomOfFields() noexcept {
    TStringarray().swap(spare_);
}

void TMMessage::RecountHeldCost() {
    std::size_t cost = SlotsCost(DataBlock.capacity());
    for (const rtl::String& field : DataBlock) cost += TextCost(field.capacity());
    heldCost_ = cost;
}

void TMMessage::ReleaseOutsizeReply(std::size_t keep) {
    ReleaseRoomOfFields();
    RecountHeldCost();
    if (heldCost_ > keep) {
        TStringarray().swap(DataBlock);
        RecountHeldCost();
    }
}

std::int32_t TMMessage::ControlByte(std::uint8_t databyte) {
    switch (databyte) {
        case STX:
            if (DataBlock.capacity() > kKeptFields ||
                (!DataBlock.empty() && DataBlock[0].capacity() > kKeptFieldChars)) {
                TStringarray fresh(1);  // what an outsize earlier reply held is given back
                DataBlock.swap(fresh);
                ReleaseRoomOfFields();
            } else {
                KeepRoomOfFields();
                DataBlock.resize(1);
                DataBlock[0].clear();
            }
            heldCost_ = SlotsCost(DataBlock.capacity()) + TextCost(DataBlock[0].capacity());
            ResponseFieldNum = 0;
            return kReplyStarted;
        case FS:
            ++ResponseFieldNum;
            if (static_cast<std::size_t>(ResponseFieldNum) == DataBlock.size()) {
                const std::size_t before = DataBlock.capacity();
                DataBlock.emplace_back();
                heldCost_ += SlotsCost(DataBlock.capacity()) - SlotsCost(before);
            } else {
                // Only bytes before a reply's STX come here, once a reading.
                DataBlock.resize(static_cast<std::size_t>(ResponseFieldNum) + 1);
                DataBlock[ResponseFieldNum].clear();
                RecountHeldCost();
            }
            return kReplyGoesOn;
        default:  // ETX
            // Room the reply did not need leaves with the reading.
            ReleaseRoomOfFields();
            return kReplyComplete;
    }
}

rtl::String NewMessageID(const rtl::Clock& clock) {
    const rtl::LocalTime stamp = clock.Now() + std::chrono::minutes(15);
    const std::string digits = rtl::FormatDateTime("yyddmmhhnnsszzz", stamp);
    int sum = 0;
    for (const char c : digits) sum += c - '0';
    return u"<" + rtl::IntToStr(sum % 11) + u">" + rtl::FromAscii(digits);
}

rtl::String NewMessageID() {
    return NewMessageID(rtl::SystemClock());
}
