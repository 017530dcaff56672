#pragma once
// The page's form description: its settings, regions, controls and event
// wiring. The style sheet's address goes into it; it is built the first time a
// page is made.
#include <string>

#include "platform/web/form/formdescription.h"

// The page's title, which its header bar shows as its heading.
inline constexpr char kVelmoraPageTitle[] = "Pathology Results Enquiry";

// Call before the first page is made (the module's start-up work does). Throws
// rtl::Exception once a page has been made: the address would no longer be used.
void SetVelmoraStyleSheetURL(std::string url);

// The page's form description, built on the first call with the style sheet's
// address set by then.
const TFormDescription& wfVelmoraSearchDescription();
