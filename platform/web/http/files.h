#pragma once
// Built-in files served as they are (e.g. a page's style sheet). The program
// reads no file at run time: the bytes come from velmora_embed (embed.cmake).
#include <string>
#include <string_view>

namespace web {

// Serves bytes at the URL path (e.g. "/velmora/css/velmora.css") with the given
// Content-Type. Call during start-up, before the server starts; the bytes must
// outlive the server (embedded data does). A later call for the same path replaces it.
void RegisterBuiltInFile(std::string path, std::string contentType, std::string_view bytes);

// The bytes and type registered for a path, or false.
bool FindBuiltInFile(std::string_view path, std::string_view& bytes, std::string& contentType);

}  // namespace web
