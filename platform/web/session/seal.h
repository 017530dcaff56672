#pragma once
// web::TSessionKeys: the keys of the session store, and what they do: the
// store's key for a session id (HMAC-SHA-256 under the id-hashing key, so the
// store never sees an id) and the sealing of a session's state
// (XChaCha20-Poly1305 under the first sealing key, opened under any of them;
// a random 192-bit nonce for each seal, so nonces cannot collide).
//
// A sealed value is: format version (1 byte), the sealing key's tag (4 bytes,
// from a hash of the key), the nonce (24 bytes), the sealed state and its
// 16-byte tag. The associated data binds the store key, the format version,
// the fence and the write's sequence number, so a value moved to another key,
// or put back under a later fence or sequence, does not open.
//
// The key file: one key a line, "id <hex>" once and "seal <hex>" one or more
// times (the first seals, all open), each key 32 bytes (64 hex digits);
// blank lines and lines starting with '#' are skipped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace web {

inline constexpr unsigned char kSealVersion = 1;

enum class TOpenResult {
    Opened,
    Truncated,       // shorter than a sealed value
    UnknownVersion,  // a format this build does not read
    ForeignKey,      // sealed under a key this instance does not hold
    Tampered,        // does not open: changed, moved or rolled back
};
const char* OpenResultName(TOpenResult r);

class TSessionKeys {
  public:
    // Throws rtl::Exception naming the file when it is missing or unreadable,
    // readable by others than its owner and group, holds a key shorter than
    // 32 bytes, a line of another shape, no id key, several, or no sealing key.
    static TSessionKeys FromFile(const std::string& path);
    // The same rules for the file's text (without the file's own checks).
    static TSessionKeys FromText(std::string_view text, std::string_view where);

    // The store's key for a session id: a prefix and 64 hex digits.
    std::string KeyOf(std::string_view id) const;
    std::string Seal(std::string_view plain, std::string_view storeKey, std::uint64_t fence,
                     std::uint64_t seq) const;
    // The same value written at out, which has room for SealedSize(plain.size())
    // bytes: so that it goes straight into what carries it.
    static std::size_t SealedSize(std::size_t plainSize);
    void SealInto(char* out, std::string_view plain, std::string_view storeKey, std::uint64_t fence,
                  std::uint64_t seq) const;
    TOpenResult Open(std::string_view sealed, std::string_view storeKey, std::uint64_t fence,
                     std::uint64_t seq, std::string& plain) const;

  private:
    TSessionKeys() = default;
    struct TKey {
        std::string Bytes;  // 32
        std::uint32_t Tag = 0;
    };
    std::string idKey_;
    std::vector<TKey> sealKeys_;
};

}  // namespace web
