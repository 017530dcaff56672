#pragma once
// The Dorvanta chat protocol's message object: the fields of one request, the
// request's framed text, its identifier, and the reassembly of a reply.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rtl/clock.h"
#include "platform/rtl/compactstring.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/text.h"

inline constexpr char16_t STX = 0x02;
inline constexpr char16_t FS = 0x1C;
inline constexpr char16_t ETX = 0x03;

using TStringarray = std::vector<rtl::String>;

// The fields of a reply as they were read, held compactly: a reply's
// characters are its bytes (U+0000 to U+00FF), so each is one byte of one
// buffer, and each field is where it ends there. Read as the texts of its
// fields, as a TStringarray would be.
class TDataBlock {
  public:
    TDataBlock() = default;
    // Fields from texts (for tests and tools). Throws rtl::Exception when a
    // text holds a character above U+00FF, which no reply can.
    TDataBlock(std::initializer_list<rtl::StringView> fields);
    TDataBlock(const TStringarray& fields);  // NOLINT: reads as one
    TDataBlock(const TDataBlock&) = default;
    TDataBlock& operator=(const TDataBlock&) = default;
    // A block moved from holds no field.
    TDataBlock(TDataBlock&& other) noexcept
        : bytes_(std::move(other.bytes_)),
          ends_(std::move(other.ends_)),
          used_(std::exchange(other.used_, 0)),
          fields_(std::exchange(other.fields_, 0)) {}
    TDataBlock& operator=(TDataBlock&& other) noexcept {
        if (this == &other)
            return *this;
        bytes_ = std::move(other.bytes_);
        ends_ = std::move(other.ends_);
        used_ = std::exchange(other.used_, 0);
        fields_ = std::exchange(other.fields_, 0);
        other.bytes_.clear();
        other.ends_.clear();
        return *this;
    }

    std::size_t size() const { return fields_; }
    bool empty() const { return fields_ == 0; }
    // Field i as text, i < size().
    rtl::String operator[](std::size_t i) const;
    // The same; throws std::out_of_range when i >= size().
    rtl::String at(std::size_t i) const;
    rtl::String back() const { return (*this)[size() - 1]; }
    // Field i's characters, a byte each, i < size().
    std::string_view Bytes(std::size_t i) const {
        const std::uint32_t from = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_.data() + from, ends_[i] - from);
    }
    // True when field i (i < size()) is exactly text.
    bool FieldIs(std::size_t i, rtl::StringView text) const;
    TStringarray Texts() const;

    friend bool operator==(const TDataBlock& a, const TDataBlock& b);
    friend bool operator==(const TDataBlock& a, const TStringarray& b);

    // What it costs to hold, in bytes: a byte for each character and four for
    // each field's offset, the room made for more of either included.
    std::size_t HeldCost() const;
    // Room for fields (spare room included).
    std::size_t capacity() const { return ends_.size(); }

    // Building, as a reply is read. One empty field, keeping the room unless
    // it is larger than the bounds a later reply keeps.
    void Restart(std::size_t keptBytes, std::size_t keptFields);
    // An empty field after the last.
    void AddField() {
        if (fields_ == ends_.size())
            GrowFields(fields_ + 1);
        ends_[fields_++] = used_;
    }
    // Fields 0 to i - 1 as they are, then field i, empty, as the last.
    void CutAt(std::size_t i);
    // Bytes added to the end of field i (i < size()). Throws std::length_error
    // past 4 GiB in all.
    void Append(std::size_t i, const std::uint8_t* data, std::size_t n) {
        if (i + 1 == fields_ && n <= Room()) {
            if (n != 0)
                std::memcpy(bytes_.data() + used_, data, n);
            used_ += static_cast<std::uint32_t>(n);
            ends_[i] = used_;
        } else {
            Insert(i, data, n);
        }
    }
    // Takes bytes from the front of data[0, n) as a reply's reading would,
    // when the last field is the one being read: data bytes go to the end of
    // the last field, and an FS ends it and starts another. It stops before
    // the first STX or ETX and before a byte that the room made for bytes or
    // fields cannot hold, so that nothing grows. Returns how many bytes it
    // took; *started is the number of fields it started (FS bytes taken).
    std::size_t AppendToLast(const std::uint8_t* data, std::size_t n, std::size_t* started);
    // Room left for bytes before the buffer grows.
    std::size_t Room() const { return bytes_.size() - used_; }
    // Room left for fields before their offsets grow.
    std::size_t FieldRoom() const { return ends_.size() - fields_; }
    void clear() {
        used_ = 0;
        fields_ = 0;
    }
    // Holds no field and gives its storage back.
    void Release() noexcept;

  private:
    static constexpr std::size_t kMostBytes = UINT32_MAX;
    static constexpr std::size_t kFirstBytes = 32;
    static constexpr std::size_t kFirstFields = 8;
    void Insert(std::size_t i, const std::uint8_t* data, std::size_t n);
    void GrowBytes(std::size_t need);
    void GrowFields(std::size_t need);

    // The room made: bytes_.size() bytes and ends_.size() field ends, of
    // which the first used_ and fields_ are held. Room is made as a string
    // makes it (twice as much, or what is needed), and a reading writes into
    // it without asking at every byte.
    std::vector<char> bytes_;
    std::vector<std::uint32_t> ends_;
    std::uint32_t used_ = 0;
    std::size_t fields_ = 0;
};

// Request types (TMMessage::Mtype), each named for the keyword it sends.
inline constexpr std::int32_t kMtypeUserIdQ = 1;    // USERIDQ: log in
inline constexpr std::int32_t kMtypePatQ = 3;       // PATQ: patients by name
inline constexpr std::int32_t kMtypeDocQ = 6;       // DOCQ
inline constexpr std::int32_t kMtypeResPatLQ = 9;   // RESPATLQ
inline constexpr std::int32_t kMtypeResDocLQ = 11;  // RESDOCLQ
inline constexpr std::int32_t kMtypeResQ = 13;      // RESQ
inline constexpr std::int32_t kMtypeResGQ = 16;     // RESGQ
inline constexpr std::int32_t kMtypeProcQ = 18;     // PROCQ
inline constexpr std::int32_t kMtypePswdQ = 29;     // PSWDQ

// What TMMessage::buildResponse tells of the byte it took, in the reassembly's
// own codes. Complete says only that the ETX came: whether the exchange got
// its answer is the exchange's outcome, a type of its own.
enum class ReassemblyCode : std::int32_t {
    GoesOn = 0,     // FS or a data byte
    Started = 1,    // STX
    Complete = 99,  // ETX
};
static_assert(static_cast<std::int32_t>(ReassemblyCode::GoesOn) == 0);
static_assert(static_cast<std::int32_t>(ReassemblyCode::Started) == 1);
static_assert(static_cast<std::int32_t>(ReassemblyCode::Complete) == 99);

// A text that the request's layout places holds STX, FS or ETX.
class EFramingCharacter : public rtl::Exception {
  public:
    using rtl::Exception::Exception;
};

class TMMessage {
  public:
    TMMessage();  // Create: the reset state of ClearMessage

    rtl::CompactString MessageType;
    std::int32_t Mtype;
    TDataBlock DataBlock;
    std::int32_t Bytecount;
    std::int32_t ResponseFieldNum;
    rtl::CompactString Response;
    rtl::CompactString sMessgID;
    rtl::CompactString sCummStylePref;
    rtl::CompactString sDocCode;
    rtl::CompactString sSearchText;
    rtl::CompactString sRecordCount;
    rtl::CompactString sIndexName;
    rtl::CompactString sSrchDir;
    rtl::CompactString sStartDate;
    rtl::CompactString sDateFromFilter;
    rtl::CompactString sdateToFilter;
    rtl::CompactString sdateTypeFilter;
    rtl::CompactString sStartRecord;
    rtl::CompactString sDeptFilter;
    rtl::CompactString sProcFilter;
    rtl::CompactString sResultId;
    rtl::CompactString sReportStyle;
    rtl::CompactString sUrCode;
    rtl::CompactString sServReq;
    rtl::CompactString sUserPassword;
    rtl::CompactString sTerminalId;
    rtl::CompactString sUserId;
    rtl::CompactString sUserPwd;
    rtl::CompactString sNewPwd;
    rtl::CompactString sDocPref;
    rtl::CompactString sDeptPref;
    rtl::CompactString sProcPref;
    rtl::CompactString sStartRec;
    rtl::CompactString sLastLogTimeDate;
    rtl::CompactString sLastLogTerm;
    rtl::CompactString sAccessLevel;  // held scrambled only
    rtl::CompactString sLabResultCode;
    rtl::CompactString sFullReport;
    rtl::CompactString sWardCode;

    // The framed request for Mtype (empty for a type without a layout). Throws
    // EFramingCharacter when a text it would place holds STX, FS or ETX; changes no field.
    rtl::String assembleMessage() const;

    // Consumes one reply byte: Started for STX, Complete for ETX, GoesOn
    // otherwise. A data byte with no field to go to is dropped.
    ReassemblyCode buildResponse(std::uint8_t databyte) {
        // Data bytes are nearly all of a reply, so they take the short way.
        if (databyte == STX || databyte == FS || databyte == ETX)
            return ControlByte(databyte);
        if (static_cast<std::size_t>(ResponseFieldNum) < DataBlock.size())
            DataBlock.Append(static_cast<std::size_t>(ResponseFieldNum), &databyte, 1);
        return ReassemblyCode::GoesOn;
    }

    // Consumes the first bytes of data[0, n), n > 0, as that many calls of
    // buildResponse would, and returns how many: STX or ETX alone, or a run of
    // data bytes and of FS bytes that end the last field, up to the next STX or
    // ETX, as far as DataBlock holds them without growing (or the one byte that
    // grows it). *code is the last byte's code. HeldCost changes at most at the
    // last byte, so a reader that tests it after each run tests it at every
    // byte where it changes.
    std::size_t buildResponseRun(const std::uint8_t* data, std::size_t n, ReassemblyCode* code);

    // What DataBlock costs to hold, in bytes (TDataBlock::HeldCost).
    std::size_t HeldCost() const { return DataBlock.HeldCost(); }

    // When DataBlock costs more than keep to hold, drops its fields and gives
    // their storage back; a smaller reply stays as it is.
    void ReleaseOutsizeReply(std::size_t keep) noexcept;

  private:
    void ClearMessage();
    ReassemblyCode ControlByte(std::uint8_t databyte);
};

// "<check>" followed by the local time plus 15 minutes as "yyddmmhhnnsszzz";
// check = the digit sum modulo 11.
rtl::String NewMessageID();
rtl::String NewMessageID(const rtl::Clock& clock);
