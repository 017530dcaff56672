/*
 * Writes and reads the primitive values that session records are built from: numbers, byte strings
 * and texts. The writer appends to one string; the reader cuts pieces off the front of a view,
 * which has to outlive it. Nothing in the bytes tells which kind of value comes next, so reads
 * must follow the order of the writes.
 */
#include "platform/web/session/statecodec.h"

#include <algorithm>
#include <cstring>

namespace web {
namespace {

// Bounds that no state the writer makes comes near; past them the input is no
// state of ours.
constexpr std::size_t kMaxTexts = 1u << 16;

}  // namespace

// The pointer holds until out_ grows again. A run may be counted too long, as EndRun cuts off what
// was not used.
char* TStateWriter::Run(std::size_t n) {
    const std::size_t at = out_.size();
    out_.resize(at + n);
    return out_.data() + at;
}

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC 0x02.
void TStateWriter::Uint(std::uint64_t v) {
    while (v >= 0x80) {
        out_ += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out_ += static_cast<char>(v);
}

// The sign goes to the lowest bit, so that small negative numbers stay short: -1 is written as 1,
// 1 as 2, -2 as 3.
void TStateWriter::Int(std::int64_t v) {
    Uint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

void TStateWriter::Bytes(std::string_view bytes) {
    Uint(bytes.size());
    out_.append(bytes);
}

void TStateWriter::Text(rtl::StringView text) {
    // The length and, in its lowest bit, how wide each unit is.
    const bool narrow = rtl::AllLatin1(text);
    // Three narrow units give the head 6, three wide ones 7.
    Uint((static_cast<std::uint64_t>(text.size()) << 1) | (narrow ? 0u : 1u));
    const std::size_t at = out_.size();
    out_.resize(at + text.size() * (narrow ? 1 : 2));
    char* p = out_.data() + at;
    if (narrow) {
        for (char16_t c : text) *p++ = static_cast<char>(c);
    } else {
        for (char16_t c : text) {
            *p++ = static_cast<char>(c & 0xff);
            *p++ = static_cast<char>(c >> 8);
        }
    }
}

void TStateWriter::ByteText(std::string_view units) {
    Uint(static_cast<std::uint64_t>(units.size()) << 1);
    out_.append(units);
}

void TStateWriter::Utf8Text(std::string_view utf8) {
    // ASCII is its own units; anything else goes by way of the text.
    if (!rtl::HasHighByte(utf8))
        ByteText(utf8);
    else
        Text(rtl::Utf8ToText(utf8));
}

void TStateWriter::Texts(const std::vector<rtl::String>& texts) {
    Uint(texts.size());
    for (const rtl::String& t : texts) Text(t);
}

std::string_view TStateReader::Take(std::size_t n) {
    if (n > in_.size())
        throw EStateFormat("state: value runs past the end");
    const std::string_view part = in_.substr(0, n);
    in_.remove_prefix(n);
    return part;
}

std::uint64_t TStateReader::Uint() {
    std::uint64_t v = 0;
    // Ten bytes at most, with shifts 0 to 63; of the tenth, the lowest bit alone still fits in v.
    for (int shift = 0; shift < 70; shift += 7) {
        const auto b = static_cast<unsigned char>(Take(1)[0]);
        v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0)
            return v;
    }
    throw EStateFormat("state: number too long");
}

std::int64_t TStateReader::Int() {
    const std::uint64_t u = Uint();
    // The second operand is 0 for an even u and all ones for an odd one: 3 gives 1 with its bits
    // turned, which is -2.
    return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

bool TStateReader::Bool() {
    const char c = Take(1)[0];
    if (c != '\0' && c != '\1')
        throw EStateFormat("state: not a truth value");
    return c == '\1';
}

std::string TStateReader::Bytes() {
    const std::uint64_t n = Uint();
    // Compared in 64 bits, before the cast to size_t could shorten n.
    if (n > in_.size())
        throw EStateFormat("state: value runs past the end");
    return std::string(Take(static_cast<std::size_t>(n)));
}

rtl::String TStateReader::Text() {
    const std::uint64_t head = Uint();
    const std::uint64_t units = head >> 1;
    const bool wide = (head & 1) != 0;
    // Checked before the text is allocated, so that a length in the input cannot ask for more
    // units than there are bytes left.
    if (units > in_.size() || (wide && units * 2 > in_.size()))
        throw EStateFormat("state: text runs past the end");
    const std::string_view bytes = Take(static_cast<std::size_t>(wide ? units * 2 : units));
    rtl::String text(static_cast<std::size_t>(units), u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (wide) {
            text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                            (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
        } else {
            text[i] = static_cast<unsigned char>(bytes[i]);
        }
    }
    return text;
}

std::vector<rtl::String> TStateReader::Texts() {
    const std::size_t n = Count(kMaxTexts);
    std::vector<rtl::String> texts;
    // A text takes at least one byte, so the bytes left bound the room that a large count can
    // reserve.
    texts.reserve(std::min(n, in_.size()));
    for (std::size_t i = 0; i < n; ++i) texts.push_back(Text());
    return texts;
}

std::size_t TStateReader::Count(std::size_t max) {
    const std::uint64_t n = Uint();
    if (n > max)
        throw EStateFormat("state: count out of bounds");
    return static_cast<std::size_t>(n);
}

int TStateReader::Int32(int min, int max) {
    const std::int64_t v = Int();
    if (v < min || v > max)
        throw EStateFormat("state: number out of bounds");
    return static_cast<int>(v);
}

void TStateReader::End() const {
    if (!in_.empty())
        throw EStateFormat("state: bytes left after the end");
}

}  // namespace web
