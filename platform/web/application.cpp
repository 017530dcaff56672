#include "platform/web/application.h"

#include "platform/web/appform.h"

TIWApplication::TIWApplication(rtl::String ip) : ip_(std::move(ip)) {}

TIWApplication::~TIWApplication() {
    // The page refers to Data without owning it, so it goes first.
    form_.reset();
    Data.reset();
}

void TIWApplication::ShowMessage(const rtl::String& text) {
    if (messages_.size() < kMaxMessages)
        messages_.push_back(text);
}
