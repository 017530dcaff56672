/*
 * Turns the back end's positional reply fields into the texts and rows the page shows. Access goes
 * through DataFields, which leaves out the echo, so short replies give empty texts instead of
 * reads past the end. For a list, PatientListRows gives the number of rows and ReadPatientRow is
 * then called for indexes below it; the row's views need the reply to stay alive and unchanged.
 */
#include "page/replylayouts.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/parse.h"

namespace {

constexpr std::size_t kFirstRowField = 5;
constexpr std::size_t kFieldsPerRow = 4;

// Reply fields are short: a plain search beats a call of memchr on them.
bool Holds(std::string_view text, char c) {
    return std::find(text.begin(), text.end(), c) != text.end();
}

// A text's first and second pieces cut at sep (FieldView's pieces 1 and 2),
// in one pass.
struct FirstTwo {
    std::string_view first, second;
};
// Anything after a second separator is ignored: "A,B,C" gives A and B. Without a separator the
// whole text is the first piece.
FirstTwo FirstTwoPieces(std::string_view text, char sep) {
    const auto end = text.end();
    const auto a = std::find(text.begin(), end, sep);
    if (a == end)
        return {text, {}};
    const auto b = std::find(a + 1, end, sep);
    return {std::string_view(text.begin(), a), std::string_view(a + 1, b)};
}

// The fields before the echo; a reply without any field has none.
std::size_t DataFields(const TDataBlock& reply) {
    return reply.empty() ? 0 : reply.size() - 1;
}

}  // namespace

rtl::String ReplyField(const TDataBlock& reply, std::size_t k) {
    return k < DataFields(reply) ? reply[k] : rtl::String();
}

std::string_view ReplyBytes(const TDataBlock& reply, std::size_t k) {
    return k < DataFields(reply) ? reply.Bytes(k) : std::string_view();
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
    // The blank is added even when both fields are empty.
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
    // Widened first, since n - 2 would overflow 32 bits for the lowest n.
    const std::int64_t counted = (std::int64_t{n} - 2) / 4;
    const std::size_t data = DataFields(reply);
    const std::int64_t held =
        data >= kFirstRowField ? static_cast<std::int64_t>((data - kFirstRowField) / kFieldsPerRow)
                               : 0;
    const std::int64_t shown = std::min<std::int64_t>(held, kMaxPatientRows);
    // With n = 10 the count asks for 2 rows, but a reply of 11 fields has 10 before the echo and
    // holds (10 - 5) / 4 = 1, so 1 is returned. shown is never negative, as clamp needs its bounds
    // in order.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(counted, 0, shown));
}

SexAndBirthDate SplitSexAndBirthDate(std::string_view field) {
    const FirstTwo pieces = FirstTwoPieces(field, ' ');
    const std::string_view dob = rtl::Trimmed(pieces.second);
    // Two blanks in a row also end here, because the second piece is then the empty text between
    // them.
    if (dob.empty())
        return {{}, field};
    const std::string_view sex = rtl::Trimmed(pieces.first);
    // In "12/03/1950 M" the parts are the wrong way round, so both are dropped.
    return {Holds(sex, '/') ? std::string_view() : sex,
            Holds(dob, '/') ? dob : std::string_view()};
}

void ReadPatientRow(const TDataBlock& reply, std::int32_t i, PatientRow& row) {
    // Row 2 starts at field 13. i must not be negative, as it is converted to an unsigned type.
    const std::size_t b = kFirstRowField + kFieldsPerRow * static_cast<std::size_t>(i);
    const std::size_t data = DataFields(reply);
    const auto field = [&](std::size_t k) {
        return k < data ? reply.Bytes(k) : std::string_view();
    };
    row.UrNumber = field(b);
    const FirstTwo pieces = FirstTwoPieces(field(b + 1), ',');
    row.Surname = pieces.first;
    row.GivenName = pieces.second;
    // The given name upper-cased, a space and the surname, trimmed as a whole.
    std::string& shown = row.Name;
    const std::size_t given = row.GivenName.size();
    shown.resize(given + 1 + row.Surname.size());
    char* const out = shown.data();
    for (std::size_t k = 0; k < given; ++k) {
        const char c = row.GivenName[k];
        out[k] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    }
    out[given] = ' ';
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!row.Surname.empty())
        std::memcpy(out + given + 1, row.Surname.data(), row.Surname.size());
    const std::string_view trimmed = rtl::Trimmed(shown);
    if (trimmed.size() != shown.size()) {
        // trimmed views shown itself, so its offset is taken before erasing; the tail goes first
        // so that the offset still holds.
        const std::size_t from = static_cast<std::size_t>(trimmed.data() - shown.data());
        shown.erase(from + trimmed.size()).erase(0, from);
    }
    const SexAndBirthDate sd = SplitSexAndBirthDate(field(b + 2));
    row.Sex = sd.Sex;
    row.DOB = sd.DOB;
    row.Address = field(b + 3);
}

PatientRow ReadPatientRow(const TDataBlock& reply, std::int32_t i) {
    PatientRow row;
    ReadPatientRow(reply, i, row);
    return row;
}
