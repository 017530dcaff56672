#pragma once
// rtl::CompactString: a text held in one word, for objects that keep many
// texts of which most are short or empty (a session's message fields).
//
// The word is null for the empty text; a narrow text (every unit at most
// U+00FF) of up to seven units sits in the word itself; any other text lives in
// a heap block of exactly its size: a four-byte head (length and width), then
// one byte a unit when narrow, two when any unit is above U+00FF. Which form a
// text takes follows from the text alone, so equal texts are held alike.
//
// Bytes() of a narrow text are its units, one byte each (the form in which
// the session store and the request writer take them, with no per-unit check);
// a wide text's units are Units(). Str() makes a String of either. Views are
// valid until the text is changed, moved from or destroyed.
//
// Throws std::bad_alloc when a block cannot be had, and std::length_error for
// a text of 2^31 units or more.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "platform/rtl/text.h"

namespace rtl {

class CompactString {
  public:
    CompactString() noexcept = default;
    CompactString(StringView text);  // NOLINT: a field is assigned a text
    CompactString(const CompactString& other);
    CompactString(CompactString&& other) noexcept : word_(other.word_) { other.word_ = 0; }
    CompactString& operator=(const CompactString& other);
    CompactString& operator=(CompactString&& other) noexcept;
    // Also correct when text views this string's own units.
    CompactString& operator=(StringView text);
    ~CompactString() { Free(word_); }

    bool empty() const noexcept { return word_ == 0; }
    std::size_t size() const noexcept;
    // Every unit at most U+00FF (so is the empty text).
    bool Narrow() const noexcept;
    // The units of a narrow text, a byte each; empty for a wide one.
    std::string_view Bytes() const noexcept;
    // The units of a wide text; empty for a narrow one.
    StringView Units() const noexcept;
    // Unit i, i < size().
    char16_t operator[](std::size_t i) const noexcept;
    String Str() const;
    void AppendTo(String& out) const;
    void clear() noexcept {
        Free(word_);
        word_ = 0;
    }

    // The bytes of the heap block it holds (0 for the empty text and a text
    // held in the word).
    std::size_t HeldBytes() const noexcept;

    friend bool operator==(const CompactString& a, const CompactString& b) noexcept;
    friend bool operator==(const CompactString& a, StringView b) noexcept;

  private:
    static std::uintptr_t Make(StringView text);
    static void Free(std::uintptr_t word) noexcept;
    bool Inline() const noexcept { return (word_ & 1) != 0; }
    const char* InlineChars() const noexcept;
    const std::uint32_t* Block() const noexcept {
        return reinterpret_cast<const std::uint32_t*>(word_);
    }

    std::uintptr_t word_ = 0;
};

static_assert(sizeof(CompactString) == sizeof(void*));

// For test output: the text as UTF-8 in quotes.
void PrintTo(const CompactString& text, std::ostream* os);

}  // namespace rtl
