#pragma once
// The root of the web layer's objects and its colour values.
#include <cstdint>

// What an event handler receives as its Sender: the control, form or controller
// that raised the event.
class TObject {
  public:
    TObject() = default;
    virtual ~TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
};

// A colour: 0xRRGGBB for a plain colour (red in the high byte), or one of the
// negative named values below. clNone means "not set": nothing is rendered for it.
using TColor = std::int32_t;
inline constexpr TColor clNone = -1;
inline constexpr TColor clMenuBar = -2;  // the system's menu-bar shade
inline constexpr TColor clBtnFace = -3;  // the system's button-face shade
inline constexpr TColor clWebDarkGray = 0xA9A9A9;
