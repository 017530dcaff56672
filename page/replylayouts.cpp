#include "page/replylayouts.h"

#include <algorithm>

#include "text/delimited.h"

namespace {

constexpr std::size_t kFirstRowField = 5;
constexpr std::size_t kFieldsPerRow = 4;

bool Holds(rtl::StringView text, char16_t c) {
    return text.find(c) != rtl::StringView::npos;
}

// The fields before the echo; a reply without any field has none.
std::size_t DataFields(const TStringarray& reply) {
    return reply.empty() ? 0 : reply.size() - 1;
}

}  // namespace

rtl::StringView ReplyField(const TStringarray& reply, std::size_t k) {
    return k < DataFields(reply) ? rtl::StringView(reply[k]) : rtl::StringView();
}

bool HoldsLoginLayout(const TStringarray& reply) {
    return reply.size() >= kLoginReplyFields;
}

bool SaysBadPassword(const TStringarray& reply) {
    return rtl::AsciiLower(ReplyField(reply, 4)) == u"bad password";
}

rtl::StringView LoginAccessLevel(const TStringarray& reply) {
    return ReplyField(reply, 11);
}

PatientDetailsReply ReadPatientDetails(const TStringarray& reply) {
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

std::int32_t PatientListRows(const TStringarray& reply) {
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
    SexAndBirthDate out{u"", rtl::String(field)};
    if (rtl::Trim(FieldOf(field, u' ', 2)).empty())
        return out;
    out.Sex = rtl::Trim(FieldOf(field, u' ', 1));
    out.DOB = rtl::Trim(FieldOf(field, u' ', 2));
    if (!Holds(out.DOB, u'/'))
        out.DOB.clear();
    if (Holds(out.Sex, u'/'))
        out.Sex.clear();
    return out;
}

PatientRow ReadPatientRow(const TStringarray& reply, std::int32_t i) {
    const std::size_t b = kFirstRowField + kFieldsPerRow * static_cast<std::size_t>(i);
    PatientRow row;
    row.UrNumber = ReplyField(reply, b);
    const rtl::StringView name = ReplyField(reply, b + 1);
    row.Surname = FieldOf(name, u',', 1);
    row.GivenName = FieldOf(name, u',', 2);
    row.Name = rtl::Trim(rtl::AsciiUpper(row.GivenName) + u" " + row.Surname);
    SexAndBirthDate sd = SplitSexAndBirthDate(ReplyField(reply, b + 2));
    row.Sex = std::move(sd.Sex);
    row.DOB = std::move(sd.DOB);
    row.Address = ReplyField(reply, b + 3);
    return row;
}
