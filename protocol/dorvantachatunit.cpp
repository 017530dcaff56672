#include "protocol/dorvantachatunit.h"

#include <algorithm>

#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>
#include <stdexcept>

#include "text/velmoraencrypt.h"

namespace {

// Where a data field of a request comes from.
struct Slot {
    enum Kind { Member, AccessLevel, Literal, ReportSelector, Empty } kind;
    rtl::CompactString TMMessage::*member = nullptr;
    const char16_t* literal = nullptr;
};

constexpr Slot F(rtl::CompactString TMMessage::*m) {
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

// Room that a new reply keeps from the one before; past it the room is given back,
// so an outsize reply does not stay in memory with its session.
constexpr std::size_t kKeptBytes = 1 << 16;
constexpr std::size_t kKeptFields = 1 << 16;

std::uint8_t ReplyCharacter(char16_t c) {
    if (c > 0xFF)
        throw rtl::Exception("A reply field holds a character above U+00FF");
    return static_cast<std::uint8_t>(c);
}

// Where the first STX, FS or ETX of data[0, n) is, or n. Reply fields are
// mostly printable, so the bytes are tested a word at a time: each framing
// byte's mark is set where a byte of the word equals it (the lowest mark set
// is always a true one; a borrow can set marks only above it).
std::size_t FramingAt(const std::uint8_t* data, std::size_t n) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighs = 0x8080808080808080;
    const auto marks = [](std::uint64_t w, std::uint8_t b) {
        const std::uint64_t x = w ^ (kOnes * b);
        return (x - kOnes) & ~x & kHighs;
    };
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, data + i, sizeof w);
            const std::uint64_t m = marks(w, STX) | marks(w, FS) | marks(w, ETX);
            if (m != 0)
                return i + static_cast<std::size_t>(std::countr_zero(m)) / 8;
        }
    }
    for (; i < n; ++i) {
        if (data[i] == STX || data[i] == FS || data[i] == ETX)
            return i;
    }
    return n;
}

bool HoldsFramingCharacter(rtl::StringView text) {
    for (const char16_t c : text) {
        if (c == STX || c == FS || c == ETX)
            return true;
    }
    return false;
}

[[noreturn]] void FramingCharacterFound() {
    throw EFramingCharacter("A request field holds a framing character (STX, FS or ETX)");
}

void Place(rtl::String& out, rtl::StringView text) {
    if (HoldsFramingCharacter(text))
        FramingCharacterFound();
    out += text;
}

void Place(rtl::String& out, const rtl::CompactString& text) {
    if (!text.Narrow()) {
        Place(out, text.Units());
        return;
    }
    const std::string_view bytes = text.Bytes();
    for (const char b : bytes) {
        if (b == STX || b == FS || b == ETX)
            FramingCharacterFound();
    }
    text.AppendTo(out);
}

}  // namespace

TMMessage::TMMessage() {
    ClearMessage();
}

void TMMessage::ClearMessage() {
    Mtype = 0;
    Bytecount = 0;
    ResponseFieldNum = -1;
    DataBlock.Release();
    for (rtl::CompactString* s :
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
    const rtl::String accessLevel = UnscrambleText(sAccessLevel.Str(), ScrambleKey());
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

TDataBlock::TDataBlock(std::initializer_list<rtl::StringView> fields) {
    for (const rtl::StringView field : fields) {
        AddField();
        for (const char16_t c : field) {
            const std::uint8_t b = ReplyCharacter(c);
            Append(size() - 1, &b, 1);
        }
    }
}

TDataBlock::TDataBlock(const TStringarray& fields) {
    for (const rtl::String& field : fields) {
        AddField();
        for (const char16_t c : field) {
            const std::uint8_t b = ReplyCharacter(c);
            Append(size() - 1, &b, 1);
        }
    }
}

rtl::String TDataBlock::operator[](std::size_t i) const {
    const std::string_view bytes = Bytes(i);
    rtl::String text(bytes.size(), u'\0');
    for (std::size_t k = 0; k < bytes.size(); ++k) text[k] = static_cast<unsigned char>(bytes[k]);
    return text;
}

rtl::String TDataBlock::at(std::size_t i) const {
    if (i >= size())
        throw std::out_of_range("TDataBlock::at");
    return (*this)[i];
}

bool TDataBlock::FieldIs(std::size_t i, rtl::StringView text) const {
    const std::string_view bytes = Bytes(i);
    if (bytes.size() != text.size())
        return false;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (static_cast<unsigned char>(bytes[k]) != text[k])
            return false;
    }
    return true;
}

TStringarray TDataBlock::Texts() const {
    TStringarray texts;
    texts.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) texts.push_back((*this)[i]);
    return texts;
}

bool operator==(const TDataBlock& a, const TDataBlock& b) {
    return a.fields_ == b.fields_ && a.used_ == b.used_ &&
           std::equal(a.ends_.begin(), a.ends_.begin() + static_cast<std::ptrdiff_t>(a.fields_),
                      b.ends_.begin()) &&
           std::equal(a.bytes_.begin(), a.bytes_.begin() + a.used_, b.bytes_.begin());
}

bool operator==(const TDataBlock& a, const TStringarray& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a.FieldIs(i, b[i]))
            return false;
    }
    return true;
}

std::size_t TDataBlock::HeldCost() const {
    // A released block holds nothing; any other counts all its room, so that
    // the cost changes only where the room grows.
    return bytes_.size() + ends_.size() * sizeof(std::uint32_t);
}

void TDataBlock::Restart(std::size_t keptBytes, std::size_t keptFields) {
    if (bytes_.size() > keptBytes || ends_.size() > keptFields)
        Release();
    clear();
    AddField();
}

void TDataBlock::CutAt(std::size_t i) {
    if (i < fields_) {
        used_ = i == 0 ? 0 : ends_[i - 1];
    } else if (i >= ends_.size()) {
        GrowFields(i + 1);
    }
    std::fill(ends_.begin() + static_cast<std::ptrdiff_t>(std::min(i, fields_)),
              ends_.begin() + static_cast<std::ptrdiff_t>(i + 1), used_);
    fields_ = i + 1;
}

void TDataBlock::Insert(std::size_t i, const std::uint8_t* data, std::size_t n) {
    if (n > kMostBytes - used_)
        throw std::length_error("A reply of more than 4 GiB");
    if (n > Room())
        GrowBytes(used_ + n);
    char* const at = bytes_.data() + ends_[i];
    std::memmove(at + n, at, used_ - ends_[i]);
    std::memcpy(at, data, n);
    used_ += static_cast<std::uint32_t>(n);
    for (std::size_t k = i; k < fields_; ++k) ends_[k] += static_cast<std::uint32_t>(n);
}

void TDataBlock::GrowBytes(std::size_t need) {
    bytes_.resize(std::max({need, 2 * bytes_.size(), kFirstBytes}));
}

void TDataBlock::GrowFields(std::size_t need) {
    ends_.resize(std::max({need, 2 * ends_.size(), kFirstFields}));
}

void TDataBlock::Release() noexcept {
    std::vector<char>().swap(bytes_);
    std::vector<std::uint32_t>().swap(ends_);
    clear();
}

std::size_t TDataBlock::AppendToLast(const std::uint8_t* data, std::size_t n,
                                     std::size_t* started) {
    // Framing bytes are below 0x20 and reply fields are mostly printable: a
    // word is copied as it is read, and one test finds its first byte below
    // 0x20 (the lowest mark set is always a true one; a borrow can set marks
    // only above it). The bytes copied past that byte lie in the room beyond
    // the last field, and the next copy or field overwrites them.
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighs = 0x8080808080808080;
    char* const out = bytes_.data();
    const std::size_t room = bytes_.size();
    std::size_t at = used_;
    std::size_t fields = fields_;
    std::size_t i = 0;
    for (;;) {
        if constexpr (std::endian::native == std::endian::little) {
            while (i + 8 <= n && at + 8 <= room) {
                std::uint64_t w;
                std::memcpy(&w, data + i, sizeof w);
                std::memcpy(out + at, &w, sizeof w);
                const std::uint64_t low = (w - kOnes * 0x20) & ~w & kHighs;
                if (low != 0) {
                    const std::size_t k = static_cast<std::size_t>(std::countr_zero(low)) / 8;
                    i += k;
                    at += k;
                    break;
                }
                i += 8;
                at += 8;
            }
        }
        while (i < n && at < room && data[i] >= 0x20) out[at++] = static_cast<char>(data[i++]);
        if (i == n)
            break;
        const std::uint8_t b = data[i];
        if (b == FS) {
            if (fields == ends_.size())
                break;
            ends_[fields - 1] = static_cast<std::uint32_t>(at);
            ++fields;
        } else if (b == STX || b == ETX || at == room) {
            break;
        } else {
            out[at++] = static_cast<char>(b);
        }
        ++i;
    }
    ends_[fields - 1] = static_cast<std::uint32_t>(at);
    *started = fields - fields_;
    fields_ = fields;
    used_ = static_cast<std::uint32_t>(at);
    return i;
}

std::size_t TMMessage::buildResponseRun(const std::uint8_t* data, std::size_t n,
                                        ReassemblyCode* code) {
    *code = ReassemblyCode::GoesOn;
    const auto field = static_cast<std::size_t>(ResponseFieldNum);
    std::size_t used = 0;
    if (field < DataBlock.size() && field + 1 == DataBlock.size()) {
        // Nearly every byte of a reply comes here: the last field is being read.
        std::size_t started = 0;
        used = DataBlock.AppendToLast(data, n, &started);
        ResponseFieldNum += static_cast<std::int32_t>(started);
    } else {
        // Bytes before a reply's STX: they go to an earlier field of the last
        // reply, or nowhere when there is no field for them.
        used = FramingAt(data, n);
        if (used > 0 && field < DataBlock.size()) {
            // Within the room the block has, or the one byte that grows it.
            const std::size_t room = DataBlock.Room();
            if (used > room)
                used = std::max<std::size_t>(1, room);
            DataBlock.Append(field, data, used);
        }
    }
    if (used > 0)
        return used;
    // A framing byte, or a byte that grows the block: alone, as buildResponse takes it.
    *code = buildResponse(data[0]);
    return 1;
}

void TMMessage::ReleaseOutsizeReply(std::size_t keep) noexcept {
    if (HeldCost() > keep)
        DataBlock.Release();
}

ReassemblyCode TMMessage::ControlByte(std::uint8_t databyte) {
    switch (databyte) {
        case STX:
            // What an outsize earlier reply held is given back.
            DataBlock.Restart(kKeptBytes, kKeptFields);
            ResponseFieldNum = 0;
            return ReassemblyCode::Started;
        case FS:
            ++ResponseFieldNum;
            if (static_cast<std::size_t>(ResponseFieldNum) == DataBlock.size())
                DataBlock.AddField();
            else  // only bytes before a reply's STX come here, once a reading
                DataBlock.CutAt(static_cast<std::size_t>(ResponseFieldNum));
            return ReassemblyCode::GoesOn;
        default:  // ETX
            return ReassemblyCode::Complete;
    }
}

rtl::String NewMessageID(const rtl::Clock& clock) {
    const rtl::LocalTime stamp = clock.Now() + std::chrono::minutes(15);
    const std::string digits = rtl::FormatDateTime("yyddmmhhnnsszzz", stamp);
    int sum = 0;
    for (const char c : digits) sum += c - '0';
    rtl::String id;
    id.reserve(digits.size() + 4);
    id += u'<';
    id += rtl::IntToStr(sum % 11);
    id += u'>';
    for (const char c : digits) id += static_cast<char16_t>(c);
    return id;
}

rtl::String NewMessageID() {
    return NewMessageID(rtl::SystemClock());
}
