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
#include <cstddef>
#include <cstdint>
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

    // Room for n more bytes, so that what follows is written without growing.
    void Reserve(std::size_t n) { out_.reserve(out_.size() + n); }
    const std::string& Data() const { return out_; }
    std::string Take() { return std::move(out_); }
    std::size_t Size() const { return out_.size(); }

  private:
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
