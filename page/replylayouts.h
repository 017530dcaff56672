#pragma once
// Reading the replies the page shows: the login reply, one patient's details
// (type 4) and a patient list (type 5). Fields are indexed as the back end
// places them. The last field of every reply is the echoed identifier, never
// data: a field the reply does not hold before it, the echo's own place
// included, reads as empty text.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/text.h"
#include "protocol/dorvantachatunit.h"

inline constexpr std::int32_t kPatientDetailsReply = 4;
inline constexpr std::int32_t kPatientListReply = 5;
// The fewest fields a login reply holds: fields 0 to 11, then the echo.
inline constexpr std::size_t kLoginReplyFields = 13;
// The most patient rows a list shows, whatever its count says.
inline constexpr std::int32_t kMaxPatientRows = 1000;

// Field k of the reply, or empty when k is the echo's place or beyond it.
rtl::String ReplyField(const TDataBlock& reply, std::size_t k);
// The same field's characters, a byte each (TDataBlock::Bytes).
std::string_view ReplyBytes(const TDataBlock& reply, std::size_t k);

// True when the reply holds field 11 before its echo.
bool HoldsLoginLayout(const TDataBlock& reply);

// True when field 4, lower-cased (ASCII letters only), is exactly "bad password".
bool SaysBadPassword(const TDataBlock& reply);
// Field 11: the user's access level, in plain text.
rtl::String LoginAccessLevel(const TDataBlock& reply);

struct PatientDetailsReply {
    rtl::String UrCode;  // field 3
    rtl::String Surname, GivenName;
    rtl::String Address;  // field 7, one space, field 8
    rtl::String Gender, DOB;
};
PatientDetailsReply ReadPatientDetails(const TDataBlock& reply);
// Surname, ", ", given name, "(", gender, ") ", date of birth.
rtl::String PatientDetailsCaption(const PatientDetailsReply& details);

// The number of patient rows of a type-5 reply: (n - 2) / 4 truncated toward
// zero for the count n in field 2, never below 0, never more than the rows
// whose four fields all lie before the echo, and never more than
// kMaxPatientRows. Throws rtl::EConvertError when field 2 is not a decimal integer.
std::int32_t PatientListRows(const TDataBlock& reply);

// One row of a patient list as the grid shows it. Its texts are the reply's
// characters a byte each (U+0000 to U+00FF, as TDataBlock::Bytes holds them):
// all but Name view the reply's bytes and are valid while it is unchanged.
struct PatientRow {
    std::string_view UrNumber;
    std::string_view Surname, GivenName;  // the name field cut at ","
    std::string Name;  // given name upper-cased, a space, the surname, trimmed
    std::string_view Sex, DOB;
    std::string_view Address;
};
// Row i (from 0) of a patient list into row; its fields start at 4·i + 5.
// row.Name keeps its room from one row to the next.
void ReadPatientRow(const TDataBlock& reply, std::int32_t i, PatientRow& row);
PatientRow ReadPatientRow(const TDataBlock& reply, std::int32_t i);
// A row views its reply, so it is never read from one about to go.
void ReadPatientRow(TDataBlock&& reply, std::int32_t i, PatientRow& row) = delete;
PatientRow ReadPatientRow(TDataBlock&& reply, std::int32_t i) = delete;

// Views of a sex-and-birth-date field's two parts.
struct SexAndBirthDate {
    std::string_view Sex, DOB;
};
// "M 12/03/1950" -> M and 12/03/1950. Without a second blank-separated piece the
// whole text is the birth date; a birth date without "/" and a sex with "/" are dropped.
SexAndBirthDate SplitSexAndBirthDate(std::string_view field);
