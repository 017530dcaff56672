/*
 * Turns session ids into store keys and encrypts session records so that each opens only in the
 * place it was sealed for. The key text supplies one id key, used by KeyOf, and one or more
 * sealing keys. Seal uses the first sealing key, while Open picks by the tag in the record, so a
 * new key put ahead of the old one leaves existing records readable. Store key, version, fence and
 * sequence number are authenticated with the record, so Open must be given the same values as
 * Seal.
 */
#include "platform/web/session/seal.h"

#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/rtl/exception.h"
#include "platform/rtl/parse.h"

namespace web {
namespace {

constexpr std::size_t kKeyBytes = 32;
// A record starts with a version byte, a 4-byte key tag and a 24-byte nonce, 29 bytes in all; the
// ciphertext and its 16-byte authenticator follow.
constexpr std::size_t kHeadBytes = 1 + 4 + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::string_view kPrefix = "vs:";

// The static makes this run once, even with several threads. sodium_init returns 1 when the
// library is already started, which passes as well.
void EnsureSodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw rtl::Exception("the session store's cryptography could not start");
}

// The messages name the source of the key but not its text, so that key material stays out of
// logs.
std::string FromHex(std::string_view hex, std::string_view where) {
    if (hex.size() % 2 != 0)
        throw rtl::Exception(std::string(where) + ": a key is not whole bytes of hex");
    std::string out(hex.size() / 2, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Decoding stops at the first character that is not hex without reporting an error, so the end
    // has to be compared too: "abzz" stops after one byte and is refused.
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(),
                       hex.size(), nullptr, &length, &end) != 0 ||
        end != hex.data() + hex.size() || length != out.size())
        throw rtl::Exception(std::string(where) + ": a key is not hex");
    return out;
}

// Names a key inside a record without revealing it: the first four bytes of its hash, highest
// first, so 01 02 03 04 becomes 0x01020304. Two keys may share a tag, which Open allows for.
std::uint32_t TagOf(const std::string& key) {
    unsigned char h[crypto_generichash_BYTES_MIN];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                       nullptr, 0);
    return static_cast<std::uint32_t>(h[0]) << 24 | static_cast<std::uint32_t>(h[1]) << 16 |
           static_cast<std::uint32_t>(h[2]) << 8 | h[3];
}

// Appends the lowest bytes of v, highest first: 258 in 8 bytes is six zeros, then 1 and 2.
void PutBig(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Builds the data that is authenticated but not stored. The numbers have a fixed width, so fence 1
// with seq 23 cannot read the same as fence 12 with seq 3. Any change to this layout makes
// existing records fail to open.
std::string Associated(std::string_view storeKey, unsigned char version, std::uint64_t fence,
                       std::uint64_t seq) {
    std::string ad = "velmora-session";
    ad += '\0';
    ad += storeKey;
    ad += '\0';
    ad += static_cast<char>(version);
    PutBig(ad, fence, 8);
    PutBig(ad, seq, 8);
    return ad;
}

// A random nonce, taken from random bytes drawn for many at a time (one call
// to the system's generator per kNoncesDrawn seals, not one per seal). Each
// thread has its own, so that no two seals are handed the same bytes.
void NextNonce(unsigned char* nonce) {
    constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    constexpr std::size_t kNoncesDrawn = 64;
    thread_local std::array<unsigned char, kNonce * kNoncesDrawn> drawn;
    // Starts at the limit, so that a thread's first call draws its bytes.
    thread_local std::size_t used = kNoncesDrawn;
    if (used == kNoncesDrawn) {
        randombytes_buf(drawn.data(), drawn.size());
        used = 0;
    }
    unsigned char* from = drawn.data() + used * kNonce;
    std::memcpy(nonce, from, kNonce);
    sodium_memzero(from, kNonce);  // handed out once
    ++used;
}

const unsigned char* U(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

const char* OpenResultName(TOpenResult r) {
    switch (r) {
        case TOpenResult::Opened:
            return "opened";
        case TOpenResult::Truncated:
            return "truncated";
        case TOpenResult::UnknownVersion:
            return "unknown_version";
        case TOpenResult::ForeignKey:
            return "foreign_key";
        case TOpenResult::Tampered:
            return "tampered";
    }
    // For a value that has no case above.
    return "tampered";
}

TSessionKeys TSessionKeys::FromFile(const std::string& path) {
    const std::string where = "VELMORA_SESSION_KEY_FILE " + path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw rtl::Exception(where + ": no such file");
    if (!S_ISREG(st.st_mode))
        throw rtl::Exception(where + ": not a file");
    // Looks only at the permissions of others, not of the group: mode 0640 passes, 0644 is
    // refused.
    if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0)
        throw rtl::Exception(where + ": readable or writable by others (chmod o-rwx)");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw rtl::Exception(where + ": cannot be read");
    std::stringstream text;
    // An empty file leaves the text empty, and FromText then reports the absent id key.
    text << in.rdbuf();
    return FromText(text.str(), where);
}

// Reads one key per line, skipping blank lines and those starting with #. The order of the seal
// lines matters, as the first becomes the key that seals.
TSessionKeys TSessionKeys::FromText(std::string_view text, std::string_view where) {
    EnsureSodium();
    TSessionKeys keys;
    bool haveId = false;
    std::string w(where);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack its newline; the whole rest is then consumed, which ends the
        // loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        line = rtl::Trimmed(line);
        if (line.empty() || line.front() == '#')
            continue;
        const std::size_t space = line.find(' ');
        const std::string_view kind = line.substr(0, space);
        std::string_view hex = space == std::string_view::npos ? "" : line.substr(space + 1);
        while (!hex.empty() && hex.front() == ' ') hex.remove_prefix(1);
        if (kind != "id" && kind != "seal")
            throw rtl::Exception(w + ": a line that is neither \"id <hex>\" nor \"seal <hex>\"");
        std::string key = FromHex(hex, w);
        if (key.size() < kKeyBytes)
            throw rtl::Exception(w + ": a key shorter than 32 bytes");
        if (key.size() > kKeyBytes)
            throw rtl::Exception(w + ": a key longer than 32 bytes");
        if (kind == "id") {
            // A second id key would give sessions a different store key, so it is refused rather
            // than ignored.
            if (haveId)
                throw rtl::Exception(w + ": more than one id key");
            keys.idKey_ = std::move(key);
            haveId = true;
        } else {
            // Computed before the key is moved into the list; afterwards there would be nothing
            // left to hash.
            const std::uint32_t tag = TagOf(key);
            keys.sealKeys_.push_back({std::move(key), tag});
        }
    }
    if (!haveId)
        throw rtl::Exception(w + ": no id key");
    // SealInto takes the front of this list without checking, so it must not be empty.
    if (keys.sealKeys_.empty())
        throw rtl::Exception(w + ": no sealing key");
    return keys;
}

// The same id gives the same key under one id key, without the id itself appearing in the store.
// The 32-byte HMAC becomes 64 hex digits, 67 characters with the prefix. Replacing the id key
// changes every store key, so records already stored are no longer found.
std::string TSessionKeys::KeyOf(std::string_view id) const {
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, U(idKey_), idKey_.size());
    crypto_auth_hmacsha256_update(&st, U(id), id.size());
    crypto_auth_hmacsha256_final(&st, mac);
    static const char* digits = "0123456789abcdef";
    std::string key(kPrefix);
    for (unsigned char c : mac) {
        key += digits[c >> 4];
        key += digits[c & 15];
    }
    return key;
}

std::string TSessionKeys::Seal(std::string_view plain, std::string_view storeKey,
                               std::uint64_t fence, std::uint64_t seq) const {
    std::string out(SealedSize(plain.size()), '\0');
    SealInto(out.data(), plain, storeKey, fence, seq);
    return out;
}

// Adds 45 bytes to the plain size: 100 bytes become 145.
std::size_t TSessionKeys::SealedSize(std::size_t plainSize) {
    return kHeadBytes + plainSize + crypto_aead_xchacha20poly1305_ietf_ABYTES;
}

// The caller provides SealedSize(plain.size()) bytes at out, all of which are written.
void TSessionKeys::SealInto(char* out, std::string_view plain, std::string_view storeKey,
                            std::uint64_t fence, std::uint64_t seq) const {
    const TKey& key = sealKeys_.front();
    const std::string ad = Associated(storeKey, kSealVersion, fence, seq);
    auto* p = reinterpret_cast<unsigned char*>(out);
    p[0] = kSealVersion;
    // Highest byte first, the order in which Open puts the tag together again.
    p[1] = static_cast<unsigned char>(key.Tag >> 24);
    p[2] = static_cast<unsigned char>(key.Tag >> 16);
    p[3] = static_cast<unsigned char>(key.Tag >> 8);
    p[4] = static_cast<unsigned char>(key.Tag);
    unsigned char* nonce = p + 5;
    NextNonce(nonce);
    unsigned long long sealedLength = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(p + kHeadBytes, &sealedLength, U(plain),
                                               plain.size(), U(ad), ad.size(), nullptr, nonce,
                                               U(key.Bytes));
}

// Changes plain only when it returns Opened.
TOpenResult TSessionKeys::Open(std::string_view sealed, std::string_view storeKey,
                               std::uint64_t fence, std::uint64_t seq, std::string& plain) const {
    if (sealed.empty())
        return TOpenResult::Truncated;
    const auto* p = U(sealed);
    // Checked before the length, so that a short record of another version is reported as an
    // unknown version, not as truncated.
    if (p[0] != kSealVersion)
        return TOpenResult::UnknownVersion;
    if (sealed.size() < kHeadBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES)
        return TOpenResult::Truncated;
    const std::uint32_t tag = static_cast<std::uint32_t>(p[1]) << 24 |
                              static_cast<std::uint32_t>(p[2]) << 16 |
                              static_cast<std::uint32_t>(p[3]) << 8 | p[4];
    const std::string ad = Associated(storeKey, p[0], fence, seq);
    bool known = false;
    // Goes on after a failed attempt, since another key may carry the same tag.
    for (const TKey& key : sealKeys_) {
        if (key.Tag != tag)
            continue;
        known = true;
        std::string out(sealed.size() - kHeadBytes - crypto_aead_xchacha20poly1305_ietf_ABYTES,
                        '\0');
        unsigned long long length = 0;
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                reinterpret_cast<unsigned char*>(out.data()), &length, nullptr, p + kHeadBytes,
                sealed.size() - kHeadBytes, U(ad), ad.size(), p + 5, U(key.Bytes)) == 0) {
            out.resize(length);
            plain = std::move(out);
            return TOpenResult::Opened;
        }
    }
    // Tampered also covers an intact record opened with a different store key, fence or sequence
    // number; ForeignKey means that no key here has the record's tag.
    return known ? TOpenResult::Tampered : TOpenResult::ForeignKey;
}

}  // namespace web
