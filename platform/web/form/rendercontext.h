#pragma once
// What a page is rendered with besides its form: the session's event token,
// where the internal files are, the alerts to show and the limits the browser
// is told of. The renderer (render.h) and the kinds of control read it
// (renderparts.h).
#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/rtl/text.h"

namespace web {

struct TRenderContext {
    std::string_view Token;     // the session's event token
    std::string_view FilesURL;  // the internal files URL, "/" by default
    bool LoadingAnimation = true;
    const std::vector<rtl::String>* Alerts = nullptr;
    // Characters (16-bit codes) the server keeps of an edit's text, rendered as
    // each edit's maxlength so a browser stops typing where a post would be
    // refused; 0 renders none.
    std::size_t MaxEditLength = 0;
};

}  // namespace web
