#pragma once
// Inside the page module: the style sheet's address goes into the page's form
// description, which is built the first time a page is made.
#include <string>

// The page's title, which its header bar shows as its heading.
inline constexpr char kVelmoraPageTitle[] = "Pathology Results Enquiry";

// Call before the first page is made (the module's start-up work does). Throws
// rtl::Exception once a page has been made: the address would no longer be used.
void SetVelmoraStyleSheetURL(std::string url);
