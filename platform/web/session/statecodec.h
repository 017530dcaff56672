#pragma once
// web::TStateWriter and web::TStateReader: the compact binary form in which a
// session's state is written for the session store and read back. Numbers are
// varints (signed ones zigzagged), texts carry their length and take one byte a
// code unit when every unit is below 0x100, two otherwise; nothing is aligned.
//
// The reader refuses whatever the writer could not have made: it throws
// EStateFormat for a value that runs past the end, a count past its bound, a
// varint longer than ten bytes, or a text whose length does not fit what is
// left. It never reads outside its input.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/exception.h"
#include "platform/rtl/text.h"

namespace web {

class EStateFormat : public rtl::Exception {
  public:
    using rtl::Exception::Exception;
};

class TStateWriter {
  public:
    TStateWriter() = default;
    // Writes into room's storage, emptied first: a buffer kept from an earlier
    // record is used again rather than grown from nothing.
    explicit TStateWriter(std::string room) : out_(std::move(room)) { out_.clear(); }

    void Uint(std::uint64_t value);
    void Int(std::int64_t value);
    void Bool(bool value) { out_ += value ? '\1' : '\0'; }
    void Bytes(std::string_view bytes);
    void Text(rtl::StringView text);
    void Texts(const std::vector<rtl::String>& texts);
    // The same bytes as Text would write, from what is held in another form
    // (no text made on the way): a text whose units are these bytes (each
    // unit below 0x100), and a text held as UTF-8 (as rtl::Utf8ToText reads it).
    void ByteText(std::string_view units);
    void Utf8Text(std::string_view utf8);

    // Many values written in one run, past the writer's checks: Run(n) gives
    // room for n bytes at the end and a pointer to it; the Put functions write
    // the bytes the member of the same name would (PutByteText's for an ASCII
    // text are also Utf8Text's) and return where they stopped, which EndRun is given
    // once the run is done. The caller counts n (at most kMostVarint bytes
    // for a number, that and its bytes for a text, or exactly, with the Size
    // functions). Nothing else is written in between. The Size functions count what the Put
    // functions write.
    static constexpr std::size_t kMostVarint = 10;
    static std::size_t UintSize(std::uint64_t v) {
        // Most are lengths and colours below 0x80: one byte, with no count of bits.
        return v < 0x80 ? 1 : (static_cast<std::size_t>(std::bit_width(v)) + 6) / 7;
    }
    static std::size_t IntSize(std::int64_t v) { return UintSize(Zigzag(v)); }
    static std::size_t ByteTextSize(std::string_view units) {
        return UintSize(static_cast<std::uint64_t>(units.size()) << 1) + units.size();
    }
    char* Run(std::size_t n);
    void EndRun(const char* end) { out_.resize(static_cast<std::size_t>(end - out_.data())); }
    static char* PutUint(char* p, std::uint64_t v) {
        while (v >= 0x80) {
            *p++ = static_cast<char>((v & 0x7f) | 0x80);
            v >>= 7;
        }
        *p++ = static_cast<char>(v);
        return p;
    }
    static char* PutInt(char* p, std::int64_t v) { return PutUint(p, Zigzag(v)); }
    static char* PutBool(char* p, bool v) {
        *p = v ? '\1' : '\0';
        return p + 1;
    }
    static char* PutByteText(char* p, std::string_view units) {
        p = PutUint(p, static_cast<std::uint64_t>(units.size()) << 1);
        if (!units.empty())
            std::memcpy(p, units.data(), units.size());
        return p + units.size();
    }

    // Room for n more bytes, so that what follows is written without growing.
    void Reserve(std::size_t n) { out_.reserve(out_.size() + n); }
    const std::string& Data() const { return out_; }
    std::string Take() { return std::move(out_); }
    std::size_t Size() const { return out_.size(); }

  private:
    static std::uint64_t Zigzag(std::int64_t v) {
        return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
    }
    std::string out_;
};

class TStateReader {
  public:
    explicit TStateReader(std::string_view in) : in_(in) {}

    std::uint64_t Uint();
    std::int64_t Int();
    bool Bool();
    std::string Bytes();
    rtl::String Text();
    std::vector<rtl::String> Texts();
    // A count written with Uint, refused above max.
    std::size_t Count(std::size_t max);
    // An int written with Int, refused outside [min, max].
    int Int32(int min, int max);

    bool AtEnd() const { return in_.empty(); }
    // Throws EStateFormat unless the input has been read to its end.
    void End() const;

  private:
    std::string_view Take(std::size_t n);
    std::string_view in_;
};

}  // namespace web
