#pragma once
// Pieces of the web layer shared between its own files; not for page code.
#include <string>
#include <string_view>

#include "platform/web/form/formdescription.h"
#include "platform/web/form/object.h"

namespace web::internal {

// Registers picture bytes (which must outlive the process's server) and returns
// the path relative to the internal files URL under which they are served.
std::string RegisterPicture(std::string_view gif);
// The picture registered under that relative path.
bool FindPicture(std::string_view relativePath, std::string_view& bytes);

// Value readers for description settings; they throw EFormDescriptionError
// naming `where` and the setting when the value has another kind.
bool SettingBool(const TSetting& s, std::string_view where);
int SettingInt(const TSetting& s, std::string_view where);
const std::string& SettingText(const TSetting& s, std::string_view where);
TColor SettingColor(const TSetting& s, std::string_view where);
[[noreturn]] void UnknownSetting(const TSetting& s, std::string_view where);

}  // namespace web::internal
