#include "page/replylayouts.h"

#include <algorithm>
#include <utility>

#include "platform/rtl/parse.h"
#include "text/delimited.h"

namespace {

constexpr std::size_t kFirstRowField = 5;
constexpr std::size_t kFieldsPerRow = 4;

bool Holds(rtl::StringView text, char16_t c) {
    return text.find(c) != rtl::StringView::npos;
}

// The fields before the echo; a reply without any field has none.
std::size_t DataFields(const TDataBlock& reply) {
    return reply.empty() ? 0 : reply.size() - 1;
}

}  // namespace

rtl::String ReplyField(const TDataBlock& reply, std::size_t k) {
    return k < DataFields(reply) ? reply[k] : rtl::String();
}

bool HoldsLoginLayout(const TDataBlock& reply) {
    return reply.size() >= kLoginReplyFields;
}

bool SaysBadPassword(const TDataBlock& reply) {
    return rtl::AsciiLower(ReplyField(reply, 4)) == u"bad password";
}

rtl::String LoginAccessLevel(const TDataBlock& reply) {
    return ReplyField(reply, 11);
}

PatientDetailsReply ReadPatientDetails(const TDataBlock& reply) {
    PatientDetailsReply d;
    d.UrCode = ReplyField(reply, 3);
    d.Surname = ReplyField(reply, 4);
    d.GivenName = ReplyField(reply, 5);
    d.Address = rtl::String(ReplyField(reply, 7)) + u" " + rtl::String(ReplyField(reply, 8));
    d.Gender = ReplyField(reply, 12);
    d.DOB = ReplyField(reply, 13);
    return d;
}

rtl::String PatientDetailsCaption(const PatientDetailsReply& d) {
    return d.Surname + u", " + d.GivenName + u"(" + d.Gender + u") " + d.DOB;
}

std::int32_t PatientListRows(const TDataBlock& reply) {
    const std::int32_t n = rtl::StrToInt(ReplyField(reply, 2));
    const std::int64_t counted = (std::int64_t{n} - 2) / 4;
    const std::size_t data = DataFields(reply);
    const std::int64_t held =
        data >= kFirstRowField ? static_cast<std::int64_t>((data - kFirstRowField) / kFieldsPerRow)
                               : 0;
    const std::int64_t shown = std::min<std::int64_t>(held, kMaxPatientRows);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(counted, 0, shown));
}

SexAndBirthDate SplitSexAndBirthDate(rtl::StringView field) {
    const rtl::StringView dob = rtl::Trimmed(FieldView(field, u' ', 2));
    if (dob.empty())
        return {u"", rtl::String(field)};
    const rtl::StringView sex = rtl::Trimmed(FieldView(field, u' ', 1));
    return {Holds(sex, u'/') ? rtl::String() : rtl::String(sex),
            Holds(dob, u'/') ? rtl::String(dob) : rtl::String()};
}

PatientRow ReadPatientRow(const TDataBlock& reply, std::int32_t i) {
    const std::size_t b = kFirstRowField + kFieldsPerRow * static_cast<std::size_t>(i);
    PatientRow row;
    row.UrNumber = ReplyField(reply, b);
    const rtl::String name = ReplyField(reply, b + 1);
    const rtl::StringView surname = FieldView(name, u',', 1);
    const rtl::StringView given = FieldView(name, u',', 2);
    row.Surname = surname;
    row.GivenName = given;
    // The given name upper-cased, a space and the surname, trimmed as a whole.
    rtl::String shown;
    shown.reserve(given.size() + 1 + surname.size());
    shown = given;
    for (char16_t& c : shown) c = (c >= u'a' && c <= u'z') ? c - 32 : c;
    shown += u' ';
    shown += surname;
    const rtl::StringView trimmed = rtl::Trimmed(shown);
    row.Name = trimmed.size() == shown.size() ? std::move(shown) : rtl::String(trimmed);
    SexAndBirthDate sd = SplitSexAndBirthDate(ReplyField(reply, b + 2));
    row.Sex = std::move(sd.Sex);
    row.DOB = std::move(sd.DOB);
    row.Address = ReplyField(reply, b + 3);
    return row;
}
