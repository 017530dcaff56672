/*
 * Reads single settings as typed values, checking the stored kind before taking the value out and
 * throwing EFormDescriptionError when it does not fit. There is no conversion between kinds, so
 * the text "1" is not accepted as an integer.
 */
#include "platform/web/internal.h"

namespace web::internal {
namespace {

// Being noreturn, it lets SettingColor end in a call to it without a return value.
[[noreturn]] void WrongKind(const TSetting& s, std::string_view where, const char* wanted) {
    throw EFormDescriptionError(std::string(where) + ": setting " + s.Name + " needs " + wanted);
}

}  // namespace

bool SettingBool(const TSetting& s, std::string_view where) {
    if (s.Value.kind() != TValue::Kind::Bool)
        WrongKind(s, where, "a boolean");
    return s.Value.AsBool();
}

int SettingInt(const TSetting& s, std::string_view where) {
    if (s.Value.kind() != TValue::Kind::Int)
        WrongKind(s, where, "an integer");
    const auto v = s.Value.AsInt();
    // Checked before the cast, which would otherwise change the number silently: 2147483647 passes
    // and 2147483648 is refused.
    if (v < -2147483647LL - 1 || v > 2147483647LL)
        WrongKind(s, where, "a 32-bit integer");
    return static_cast<int>(v);
}

// Returns a reference, not a copy; a caller that keeps the text must copy it, as assigning it to a
// std::string does.
const std::string& SettingText(const TSetting& s, std::string_view where) {
    if (s.Value.kind() != TValue::Kind::Text)
        WrongKind(s, where, "a text");
    return s.Value.AsText();
}

TColor SettingColor(const TSetting& s, std::string_view where) {
    if (s.Value.kind() == TValue::Kind::Int) {
        const auto v = s.Value.AsInt();
        // Six hex digits are the limit: 0xFFFFFF passes, 0x1000000 and negative numbers do not.
        if (v < 0 || v > 0xFFFFFF)
            WrongKind(s, where, "a colour 0xRRGGBB");
        return static_cast<TColor>(v);
    }
    if (s.Value.kind() == TValue::Kind::Text) {
        const auto& t = s.Value.AsText();
        if (t == "clNone")
            return clNone;
        if (t == "clMenuBar")
            return clMenuBar;
        if (t == "clBtnFace")
            return clBtnFace;
        if (t == "clWebDarkGray")
            return clWebDarkGray;
    }
    // Reached by a text that matches none of the names exactly and by any kind other than integer
    // or text.
    WrongKind(s, where, "a colour (0xRRGGBB, clNone, clMenuBar, clBtnFace, clWebDarkGray)");
}

void UnknownSetting(const TSetting& s, std::string_view where) {
    throw EFormDescriptionError(std::string(where) + ": unknown setting " + s.Name);
}

}  // namespace web::internal
