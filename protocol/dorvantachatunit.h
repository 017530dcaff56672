#pragma once
// The Dorvanta chat protocol's message object: the fields of one request, the
// request's framed text, its identifier, and the reassembly of a reply.
#include <cstdint>
#include <vector>

#include "platform/rtl/clock.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/text.h"

inline constexpr char16_t STX = 0x02;
inline constexpr char16_t FS = 0x1C;
inline constexpr char16_t ETX = 0x03;

using TStringarray = std::vector<rtl::String>;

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

// What TMMessage::buildResponse tells of the byte it took.
inline constexpr std::int32_t kReplyStarted = 1;    // STX
inline constexpr std::int32_t kReplyGoesOn = 0;     // FS or a data byte
inline constexpr std::int32_t kReplyComplete = 99;  // ETX

// A text that the request's layout places holds STX, FS or ETX.
class EFramingCharacter : public rtl::Exception {
  public:
    using rtl::Exception::Exception;
};

class TMMessage {
  public:
    TMMessage();  // Create: the reset state of ClearMessage

    rtl::String MessageType;
    std::int32_t Mtype;
    TStringarray DataBlock;
    std::int32_t Bytecount;
    std::int32_t ResponseFieldNum;
    rtl::String Response;
    rtl::String sMessgID;
    rtl::String sCummStylePref;
    rtl::String sDocCode;
    rtl::String sSearchText;
    rtl::String sRecordCount;
    rtl::String sIndexName;
    rtl::String sSrchDir;
    rtl::String sStartDate;
    rtl::String sDateFromFilter;
    rtl::String sdateToFilter;
    rtl::String sdateTypeFilter;
    rtl::String sStartRecord;
    rtl::String sDeptFilter;
    rtl::String sProcFilter;
    rtl::String sResultId;
    rtl::String sReportStyle;
    rtl::String sUrCode;
    rtl::String sServReq;
    rtl::String sUserPassword;
    rtl::String sTerminalId;
    rtl::String sUserId;
    rtl::String sUserPwd;
    rtl::String sNewPwd;
    rtl::String sDocPref;
    rtl::String sDeptPref;
    rtl::String sProcPref;
    rtl::String sStartRec;
    rtl::String sLastLogTimeDate;
    rtl::String sLastLogTerm;
    rtl::String sAccessLevel;  // held scrambled only
    rtl::String sLabResultCode;
    rtl::String sFullReport;
    rtl::String sWardCode;

    // The framed request for Mtype (empty for a type without a layout). Throws
    // EFramingCharacter when a text it would place holds STX, FS or ETX; changes no field.
    rtl::String assembleMessage() const;

    // Consumes one reply byte: kReplyStarted for STX, kReplyComplete for ETX,
    // kReplyGoesOn otherwise. A data byte with no field to go to is dropped.
    std::int32_t buildResponse(std::uint8_t databyte) {
        // Data bytes are nearly all of a reply, so they take the short way.
        if (databyte == STX || databyte == FS || databyte == ETX)
            return ControlByte(databyte);
        if (static_cast<std::size_t>(ResponseFieldNum) < DataBlock.size()) {
            rtl::String& field = DataBlock[static_cast<std::size_t>(ResponseFieldNum)];
            if (field.size() == field.capacity())
                AppendGrowing(field, databyte);
            else
                field.push_back(databyte);
        }
        return kReplyGoesOn;
    }

    // Consumes the first bytes of data[0, n), n > 0, as that many calls of
    // buildResponse would, and returns how many: a framing byte alone, or a run
    // of data bytes up to the next framing byte that the current field holds
    // without growing (or the one byte that grows it). *code is the last byte's
    // code. HeldCost changes at most at the last byte, so a reader that tests it
    // after each run tests it at every byte where it changes.
    std::size_t buildResponseRun(const std::uint8_t* data, std::size_t n, std::int32_t* code);

    // What DataBlock costs to hold, in bytes: its slots (a fixed cost per field,
    // spare room included) and the storage of every field's text. buildResponse
    // keeps it up to date; after DataBlock was changed by other means,
    // RecountHeldCost counts it afresh.
    std::size_t HeldCost() const { return heldCost_; }
    void RecountHeldCost();

    // When DataBlock costs more than keep to hold, drops its fields and gives
    // their storage back; a smaller reply stays as it is.
    void ReleaseOutsizeReply(std::size_t keep);

  private:
    void ClearMessage();
    std::int32_t ControlByte(std::uint8_t databyte);
    void AppendGrowing(rtl::String& field, std::uint8_t databyte);
    // At a reply's STX: the room of the earlier reply's fields (within bounds)
    // is kept for the fields that outgrow their inline room; given back at ETX.
    void KeepRoomOfFields();
    void ReleaseRoomOfFields() noexcept;

    std::size_t heldCost_ = 0;
    TStringarray spare_;  // emptied fields with room of their own, none between readings
};

// "<check>" followed by the local time plus 15 minutes as "yyddmmhhnnsszzz";
// check = the digit sum modulo 11.
rtl::String NewMessageID();
rtl::String NewMessageID(const rtl::Clock& clock);
