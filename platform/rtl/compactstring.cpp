/*
 * Packs a text into one machine word and reads it back. Make alone chooses the form: zero for the
 * empty text, an odd word for a short narrow text, an even block address for the rest; every
 * reader tells them apart by zero and the lowest bit. A block belongs to exactly one object, so
 * copies duplicate it, moves take it over and zero the source, and Free ignores words that own
 * nothing. Since Make always picks the same form for the same text, comparison can often stop at
 * the words.
 */
#include "platform/rtl/compactstring.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>

namespace rtl {
namespace {

// The word's low-order byte is the tag of a text held in the word: its length
// times two, plus one (a block's address is even). The other seven bytes are
// the units.
constexpr std::size_t kInlineMost = sizeof(std::uintptr_t) - 1;
// The tag has to be the word's low-order byte, which is first in memory on a little-endian machine
// and last on a big-endian one; the units take the bytes on the other side.
constexpr std::size_t kTagAt = std::endian::native == std::endian::little ? 0 : kInlineMost;
constexpr std::size_t kCharsAt = std::endian::native == std::endian::little ? 1 : 0;
static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);

// A block's head: its length times two, plus one when its units are two bytes.
constexpr std::size_t kHead = sizeof(std::uint32_t);
// The largest length whose double plus one still fits the 32-bit head: 2 * (2^31 - 1) + 1 is 2^32
// - 1.
constexpr std::size_t kMostUnits = (std::size_t{1} << 31) - 1;

}  // namespace

std::uintptr_t CompactString::Make(StringView text) {
    const std::size_t n = text.size();
    if (n == 0)
        return 0;
    if (n > kMostUnits)
        throw std::length_error("rtl::CompactString: text too long");
    const bool narrow = AllLatin1(text);
    if (narrow && n <= kInlineMost) {
        // Zeroed so that unused bytes are the same for equal texts; operator== compares whole
        // words and relies on it.
        unsigned char bytes[sizeof(std::uintptr_t)] = {};
        // For the text AB the tag is 2 * 2 + 1 = 5, and the word is 0x424105 on a little-endian
        // machine.
        bytes[kTagAt] = static_cast<unsigned char>((n << 1) | 1);
        for (std::size_t i = 0; i < n; ++i)
            bytes[kCharsAt + i] = static_cast<unsigned char>(text[i]);
        std::uintptr_t word;
        std::memcpy(&word, bytes, sizeof word);
        return word;
    }
    // Memory from operator new is aligned well beyond two bytes, so the address is even and cannot
    // be taken for a tag.
    void* block = ::operator new(kHead + n * (narrow ? 1 : 2));
    const auto head = static_cast<std::uint32_t>((n << 1) | (narrow ? 0u : 1u));
    std::memcpy(block, &head, kHead);
    char* p = static_cast<char*>(block) + kHead;
    if (narrow) {
        for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(text[i]);
    } else {
        std::memcpy(p, text.data(), n * sizeof(char16_t));
    }
    return reinterpret_cast<std::uintptr_t>(block);
}

void CompactString::Free(std::uintptr_t word) noexcept {
    if (word != 0 && (word & 1) == 0)
        ::operator delete(reinterpret_cast<void*>(word));
}

CompactString::CompactString(StringView text) : word_(Make(text)) {}

// If the allocation throws, the destructor does not run for this half-made object, so the address
// copied from other is not freed here.
CompactString::CompactString(const CompactString& other) : word_(other.word_) {
    if (word_ != 0 && !Inline()) {
        const std::size_t bytes = other.HeldBytes();
        void* block = ::operator new(bytes);
        std::memcpy(block, other.Block(), bytes);
        word_ = reinterpret_cast<std::uintptr_t>(block);
    }
}

CompactString& CompactString::operator=(const CompactString& other) {
    if (this != &other) {
        // The copy is made before anything changes, so a failed allocation leaves this text as it
        // was; after the swap, copy frees the old block.
        CompactString copy(other);
        std::swap(word_, copy.word_);
    }
    return *this;
}

CompactString& CompactString::operator=(CompactString&& other) noexcept {
    // Without this test a self-move would free the block and then lose the text.
    if (this != &other) {
        Free(word_);
        word_ = other.word_;
        other.word_ = 0;
    }
    return *this;
}

CompactString& CompactString::operator=(StringView text) {
    // Made before the old one goes, since text may be a view of it.
    const std::uintptr_t made = Make(text);
    Free(word_);
    word_ = made;
    return *this;
}

// Points into the object itself, not the heap, so the result is only good while this object stays
// in place.
const char* CompactString::InlineChars() const noexcept {
    return reinterpret_cast<const char*>(&word_) + kCharsAt;
}

std::size_t CompactString::size() const noexcept {
    if (word_ == 0)
        return 0;
    if (Inline())
        return (word_ & 0xFF) >> 1;
    // Dropping the width bit leaves the length: a wide text of 3 units has the head 7, and 7 >> 1
    // is 3.
    return *Block() >> 1;
}

// In a block the head's lowest bit means two-byte units; in the word itself the lowest bit means
// held inline, so Inline must be asked first.
bool CompactString::Narrow() const noexcept {
    return word_ == 0 || Inline() || (*Block() & 1) == 0;
}

std::string_view CompactString::Bytes() const noexcept {
    if (word_ == 0)
        return {};
    if (Inline())
        return {InlineChars(), (word_ & 0xFF) >> 1};
    if ((*Block() & 1) != 0)
        return {};
    return {reinterpret_cast<const char*>(Block()) + kHead, *Block() >> 1};
}

StringView CompactString::Units() const noexcept {
    if (Narrow())
        return {};
    return {reinterpret_cast<const char16_t*>(reinterpret_cast<const char*>(Block()) + kHead),
            *Block() >> 1};
}

char16_t CompactString::operator[](std::size_t i) const noexcept {
    // Through unsigned char, since a plain char may be signed and would turn 0xE9 into 0xFFE9. The
    // index is not checked.
    if (Narrow())
        return static_cast<unsigned char>(Bytes()[i]);
    return Units()[i];
}

String CompactString::Str() const {
    String out;
    AppendTo(out);
    return out;
}

void CompactString::AppendTo(String& out) const {
    if (!Narrow()) {
        out += Units();
        return;
    }
    const std::string_view bytes = Bytes();
    // The old length, taken before the resize, is where the new units start; what out already held
    // stays.
    const std::size_t at = out.size();
    out.resize(at + bytes.size());
    std::transform(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at),
                   [](char b) { return static_cast<char16_t>(static_cast<unsigned char>(b)); });
}

std::size_t CompactString::HeldBytes() const noexcept {
    if (word_ == 0 || Inline())
        return 0;
    // Counts the head too: 8 narrow units take 12 bytes, 3 wide ones take 10. The copy constructor
    // allocates and copies exactly this many.
    return kHead + size() * (Narrow() ? 1 : 2);
}

bool operator==(const CompactString& a, const CompactString& b) noexcept {
    // Settles empty and inline texts, and an object compared with itself.
    if (a.word_ == b.word_)
        return true;
    if (a.Inline() || b.Inline() || a.word_ == 0 || b.word_ == 0)
        return false;  // equal texts are held alike: both would be the same word
    // Equal heads mean equal length and width, so the memcmp that follows stays within both
    // blocks; adding 1 to the pointer skips the four-byte head.
    return *a.Block() == *b.Block() &&
           std::memcmp(a.Block() + 1, b.Block() + 1, a.HeldBytes() - kHead) == 0;
}

bool operator==(const CompactString& a, StringView b) noexcept {
    if (a.size() != b.size())
        return false;
    if (!a.Narrow())
        return a.Units() == b;
    const std::string_view bytes = a.Bytes();
    for (std::size_t i = 0; i < b.size(); ++i) {
        // The byte is widened rather than the unit cut down, so a unit above U+00FF in b never
        // matches: U+0141 is not taken for 0x41.
        if (static_cast<unsigned char>(bytes[i]) != b[i])
            return false;
    }
    return true;
}

void PrintTo(const CompactString& text, std::ostream* os) {
    *os << '"' << TextToUtf8(text.Str()) << '"';
}

}  // namespace rtl
