#pragma once
// Form descriptions: the settings, child components and event wiring of one
// designer-made component (a page or the server controller), as data.
//
// A description is read once, when the component is created. Settings are
// name/value pairs; each kind of component documents the names it reads
// (controls.h, appform.h, servercontroller.h) and accepts the designer-only
// names listed there without effect. Any other name, a value of the wrong kind,
// an unknown component class, a parent that is not an earlier region, a
// duplicate component name, or an event row naming a handler the component's
// class did not register makes creation throw EFormDescriptionError, whose
// message names the component and the setting.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/exception.h"

class EFormDescriptionError : public rtl::Exception {
  public:
    using rtl::Exception::Exception;
};

// One setting's value: a boolean, an integer, a text (UTF-8) or bytes (an
// image). Built implicitly: {"Left", 152}, {"Visible", false}, {"Caption", "Login..."},
// {"Picture", TValue::Bytes(embedded::bloodfilm_gif())}.
class TValue {
  public:
    enum class Kind { Bool, Int, Text, Bytes };

    TValue(bool b) : kind_(Kind::Bool), int_(b ? 1 : 0) {}
    TValue(int i) : kind_(Kind::Int), int_(i) {}
    TValue(std::int64_t i) : kind_(Kind::Int), int_(i) {}
    TValue(const char* text) : kind_(Kind::Text), text_(text) {}
    TValue(std::string text) : kind_(Kind::Text), text_(std::move(text)) {}
    static TValue Bytes(std::string_view bytes) {
        TValue v{std::string(bytes)};
        v.kind_ = Kind::Bytes;
        return v;
    }

    Kind kind() const { return kind_; }
    bool AsBool() const { return int_ != 0; }
    std::int64_t AsInt() const { return int_; }
    const std::string& AsText() const { return text_; }  // text (UTF-8) or bytes
    bool operator==(const TValue&) const = default;

  private:
    Kind kind_;
    std::int64_t int_ = 0;
    std::string text_;
};

struct TSetting {
    std::string Name;  // e.g. "Left", "Font.Size", "StyleSheet.URL"
    TValue Value;
    bool operator==(const TSetting&) const = default;
};

// A child component. Rows are created in table order, which is also their
// stacking order among equal z-indexes. Parent is empty for the form itself,
// else the name of a region listed earlier.
struct TComponentRow {
    std::string Name;   // the component's name, the rendered element's id
    std::string Class;  // "TIWRegion", "TIWEdit", "TIWLabel", "TIWButton", "TIWImage", "TIWGrid"
    std::string Parent;
    std::vector<TSetting> Settings;
    bool operator==(const TComponentRow&) const = default;
};

// Event wiring: Component empty means the described component itself
// (e.g. {"", "OnCreate", "IWAppFormCreate"}); Handler is the name its class registered.
struct TEventRow {
    std::string Component;
    std::string Event;  // "OnClick", "OnCellClick", "OnCreate", "OnNewSession"
    std::string Handler;
};

struct TFormDescription {
    std::string Name;   // e.g. "wfVelmoraSearch"
    std::string Class;  // e.g. "TwfVelmoraSearch"
    std::vector<TSetting> Settings;
    std::vector<TComponentRow> Components;
    std::vector<TEventRow> Events;
};
