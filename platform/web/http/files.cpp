/*
 * Two tables in one process-wide Registry hold served bytes: files under paths their callers
 * choose, and GIF pictures under a name computed from their content. Both store views, so the
 * registered bytes must stay alive and unchanged as long as they can be looked up. Lookups share
 * the lock; inserting takes it exclusively.
 */
#include "platform/web/http/files.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/web/internal.h"

namespace web {
namespace {

struct FileEntry {
    std::string_view bytes;
    std::string contentType;
};

struct Registry {
    std::shared_mutex lock;
    std::map<std::string, FileEntry, std::less<>> files;
    std::map<std::string, std::string_view, std::less<>> pictures;
};

Registry& Files() {
    static Registry r;
    return r;
}

// 64-bit FNV-1a, with the digits filled in from the right so that leading zeros stay and the
// length is fixed at 16. Empty input gives the starting value, "cbf29ce484222325".
std::string Fnv1aHex(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    static const char* digits = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4) out[i] = digits[h & 15];
    return out;
}

}  // namespace

void RegisterBuiltInFile(std::string path, std::string contentType, std::string_view bytes) {
    auto& r = Files();
    const std::unique_lock guard(r.lock);
    r.files[std::move(path)] = FileEntry{bytes, std::move(contentType)};
}

bool FindBuiltInFile(std::string_view path, std::string_view& bytes, std::string& contentType) {
    auto& r = Files();
    const std::shared_lock guard(r.lock);
    auto it = r.files.find(path);
    if (it == r.files.end())
        return false;
    bytes = it->second.bytes;
    contentType = it->second.contentType;
    return true;
}

namespace internal {

std::string RegisterPicture(std::string_view gif) {
    std::string path = "img/" + Fnv1aHex(gif) + ".gif";
    auto& r = Files();
    {
        const std::shared_lock guard(r.lock);
        if (r.pictures.count(path) != 0)
            return path;
    }
    // The shared lock is released before this one is taken, so another thread may add the same
    // picture in between; emplace then leaves its entry as it is.
    const std::unique_lock guard(r.lock);
    r.pictures.emplace(path, gif);
    return path;
}

bool FindPicture(std::string_view relativePath, std::string_view& bytes) {
    auto& r = Files();
    const std::shared_lock guard(r.lock);
    auto it = r.pictures.find(relativePath);
    if (it == r.pictures.end())
        return false;
    bytes = it->second;
    return true;
}

}  // namespace internal
}  // namespace web
