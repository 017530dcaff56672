#pragma once
// The picture of the test and benchmark pages: a one-pixel GIF, and the form
// description row that shows it where the enquiry page has its picture.
#include <string_view>

#include "platform/web/form/formdescription.h"

namespace testsupport {

inline std::string_view OnePixelGif() {
    static constexpr char kBytes[] =
        "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00\x00"
        "\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b";
    return {kBytes, sizeof kBytes - 1};
}

// IWImage1, a child of the form, 150 x 100 at (3, 75), showing OnePixelGif().
inline TComponentRow PictureRow() {
    return {"IWImage1",
            "TIWImage",
            "",
            {{"Left", 3},
             {"Top", 75},
             {"Width", 150},
             {"Height", 100},
             {"ZIndex", 0},
             {"Picture", TValue::Bytes(OnePixelGif())},
             {"OutputType", "ioGIF"}}};
}

}  // namespace testsupport
