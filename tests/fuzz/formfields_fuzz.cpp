// The web layer's form-body decoder on any body. It never throws; the fields are
// the non-empty '&'-separated pieces, in order; every value is well-formed
// UTF-16; and decoding is stable: encoding the decoded fields again (every byte
// as %XX) and decoding that gives the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/rtl/text.h"
#include "platform/web/form/post.h"

namespace {

void Require(bool ok, const char* what) {
    if (!ok) {
        __builtin_printf("form decoder invariant broken: %s\n", what);
        std::abort();
    }
}

void AppendEncoded(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
}

bool WellFormedUtf16(rtl::StringView text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto fields = web::DecodeFormFields(body);

    std::size_t pieces = 0;
    for (std::size_t pos = 0; pos <= body.size();) {
        std::size_t end = body.find('&', pos);
        if (end == std::string_view::npos)
            end = body.size();
        if (end > pos)
            ++pieces;
        pos = end + 1;
    }
    Require(fields.size() == pieces, "one field per non-empty piece");

    std::string again;
    for (const auto& [name, value] : fields) {
        Require(WellFormedUtf16(value), "value is well-formed UTF-16");
        if (!again.empty())
            again += '&';
        AppendEncoded(again, name);
        again += '=';
        AppendEncoded(again, rtl::TextToUtf8(value));
    }
    Require(web::DecodeFormFields(again) == fields, "decoding is stable");
    return 0;
}
