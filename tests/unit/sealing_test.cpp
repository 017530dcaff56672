// The session store's sealing and snapshot format, against each way a stored
// value can be wrong: tampered, truncated, swapped from another session,
// rolled back, sealed under a foreign key, or of an unknown version.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/rtl/exception.h"
#include "platform/web/session/seal.h"
#include "platform/web/session/snapshot.h"
#include "platform/web/session/statecodec.h"

namespace {

using web::TOpenResult;
using web::TSessionKeys;

const std::string kIdKey(64, 'a');
const std::string kSealA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kSealB = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

TSessionKeys Keys(const std::vector<std::string>& seals) {
    std::string text = "# test keys\nid " + kIdKey + "\n";
    for (const auto& s : seals) text += "seal " + s + "\n";
    return TSessionKeys::FromText(text, "test");
}

TEST(Sealing, EveryWrongValueIsNoSession) {
    const TSessionKeys keys = Keys({kSealA});
    const std::string key = keys.KeyOf("0123456789abcdef0123456789abcdef");
    const std::string other = keys.KeyOf("fedcba9876543210fedcba9876543210");
    const std::string plain = "the state of one session";
    const std::string stored = keys.Seal(plain, key, 5, 3);
    struct Case {
        const char* name;
        std::string value;
        std::string key;
        std::uint64_t fence, seq;
        const TSessionKeys* opener;
        TOpenResult expected;
    };
    const TSessionKeys foreign = Keys({kSealB});
    const TSessionKeys rotated = Keys({kSealB, kSealA});
    std::string flipped = stored;
    flipped[flipped.size() / 2] ^= 1;
    std::string lastByte = stored;
    lastByte.back() ^= 0x80;
    std::string version = stored;
    version[0] = 2;
    const Case cases[] = {
        {"intact", stored, key, 5, 3, &keys, TOpenResult::Opened},
        {"opened by a later key list that still holds the key", stored, key, 5, 3, &rotated,
         TOpenResult::Opened},
        {"a sealed byte changed", flipped, key, 5, 3, &keys, TOpenResult::Tampered},
        {"the tag changed", lastByte, key, 5, 3, &keys, TOpenResult::Tampered},
        {"cut to its head", stored.substr(0, 20), key, 5, 3, &keys, TOpenResult::Truncated},
        {"cut by one byte", stored.substr(0, stored.size() - 1), key, 5, 3, &keys,
         TOpenResult::Tampered},
        {"empty", "", key, 5, 3, &keys, TOpenResult::Truncated},
        {"swapped into another session", stored, other, 5, 3, &keys, TOpenResult::Tampered},
        {"rolled back: an earlier write under a later sequence", keys.Seal(plain, key, 5, 2), key,
         5, 3, &keys, TOpenResult::Tampered},
        {"rolled back: an earlier owner's write under a later fence", keys.Seal(plain, key, 4, 3),
         key, 5, 3, &keys, TOpenResult::Tampered},
        {"sealed under a key this instance does not hold", foreign.Seal(plain, key, 5, 3), key, 5,
         3, &keys, TOpenResult::ForeignKey},
        {"an unknown version", version, key, 5, 3, &keys, TOpenResult::UnknownVersion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(c.opener->Open(c.value, c.key, c.fence, c.seq, out), c.expected);
        if (c.expected == TOpenResult::Opened)
            EXPECT_EQ(out, plain);
        else
            EXPECT_TRUE(out.empty());
    }
}

TEST(Sealing, KeysHideTheIdAndSealsNeverRepeat) {
    const TSessionKeys keys = Keys({kSealA});
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string key = keys.KeyOf(id);
    EXPECT_EQ(key, keys.KeyOf(id));
    EXPECT_EQ(key.find(id), std::string::npos);
    EXPECT_NE(key, Keys({kSealB}).KeyOf(id + "0"));
    const std::string plain = "same state";
    const std::string a = keys.Seal(plain, key, 1, 1);
    const std::string b = keys.Seal(plain, key, 1, 1);
    EXPECT_NE(a, b);  // a fresh nonce each time
    EXPECT_EQ(a.find(plain), std::string::npos);
}

TEST(Sealing, KeyFileIsRefusedUnlessSound) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("velmora-keys-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        const char* name;
        std::string text;  // empty: no file at all
        mode_t mode;
        const char* says;  // part of the refusal; empty: accepted
    };
    const std::string good = "id " + kIdKey + "\nseal " + kSealA + "\n";
    const Case cases[] = {
        {"sound", good, 0600, ""},
        {"sound, readable by its group", good, 0640, ""},
        {"missing", "", 0600, "no such file"},
        {"readable by anyone", good, 0644, "others"},
        {"writable by anyone", good, 0602, "others"},
        {"a short id key", "id abcd\nseal " + kSealA + "\n", 0600, "shorter than 32 bytes"},
        {"a short sealing key", "id " + kIdKey + "\nseal " + kSealA.substr(0, 62) + "\n", 0600,
         "shorter than 32 bytes"},
        {"a key that is not hex", "id " + std::string(64, 'z') + "\nseal " + kSealA + "\n", 0600,
         "not hex"},
        {"no id key", "seal " + kSealA + "\n", 0600, "no id key"},
        {"two id keys", good + "id " + kIdKey + "\n", 0600, "more than one id key"},
        {"no sealing key", "id " + kIdKey + "\n", 0600, "no sealing key"},
        {"another line", good + "password hunter2\n", 0600, "neither"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / ("keys" + std::to_string(n++))).string();
        if (!c.text.empty()) {
            std::ofstream(path) << c.text;
            ::chmod(path.c_str(), c.mode);
        }
        if (*c.says == '\0') {
            EXPECT_NO_THROW(TSessionKeys::FromFile(path));
            continue;
        }
        try {
            TSessionKeys::FromFile(path);
            ADD_FAILURE() << "accepted";
        } catch (const rtl::Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("VELMORA_SESSION_KEY_FILE"), std::string::npos);
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(Snapshot, ReadsBackWhatItWroteAndNothingElse) {
    web::TSessionSnapshot s;
    s.Token = "token";
    s.LoggedIn = true;
    s.LastRequestMs = 1'800'000'000'000;
    s.Ip = u"127.0.0.1";
    s.Messages = {u"first", u"\u20ac wide"};
    s.FormName = "wfVelmoraSearch";
    s.Form = std::string("\x01\x02\x00", 3);
    s.Data = "data";
    s.Focus = "\x03\x03"
              "2,3";
    const auto bytes = web::EncodeSnapshot(s);
    ASSERT_TRUE(bytes);
    const auto back = web::DecodeSnapshot(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Token, s.Token);
    EXPECT_TRUE(back->LoggedIn);
    EXPECT_EQ(back->LastRequestMs, s.LastRequestMs);
    EXPECT_EQ(back->Messages, s.Messages);
    EXPECT_EQ(back->Form, s.Form);
    EXPECT_EQ(back->Data, s.Data);
    EXPECT_EQ(back->Focus, s.Focus);

    // What an instance of the build before the focus was kept wrote: the
    // same fields without it, under version 1.
    web::TStateWriter first;
    first.Uint(1);
    first.Bytes(s.Token);
    first.Bool(s.LoggedIn);
    first.Int(s.LastRequestMs);
    first.Text(s.Ip);
    first.Texts(s.Messages);
    first.Bytes(s.FormName);
    first.Bytes(s.Form);
    first.Bytes(s.Data);
    const auto older = web::DecodeSnapshot(first.Data());
    ASSERT_TRUE(older);
    EXPECT_EQ(older->Data, s.Data);
    EXPECT_EQ(older->Focus, "");

    std::string version = *bytes;
    version[0] = web::kSnapshotVersion + 1;
    struct Case {
        const char* name;
        std::string bytes;
    } wrong[] = {
        {"empty", ""},
        {"an unknown version", version},
        {"cut short", bytes->substr(0, bytes->size() - 1)},
        {"a byte too many", *bytes + "x"},
        {"a text longer than what is left", bytes->substr(0, 3) + "\x7f"},
    };
    for (const Case& c : wrong) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(web::DecodeSnapshot(c.bytes));
    }
    web::TSessionSnapshot big = s;
    big.Data.assign(web::kMaxSnapshotBytes, 'x');
    EXPECT_FALSE(web::EncodeSnapshot(big));
}

TEST(StateCodec, TextsKeepEveryUnit) {
    const rtl::String texts[] = {u"", u"ascii", u"\u00ff\u0001 one byte", u"\u20ac\u00e9 wide",
                                 rtl::String(1, char16_t(0xD800))};
    for (const rtl::String& t : texts) {
        web::TStateWriter w;
        w.Text(t);
        w.Int(-5);
        web::TStateReader r(w.Data());
        EXPECT_EQ(r.Text(), t);
        EXPECT_EQ(r.Int(), -5);
        EXPECT_NO_THROW(r.End());
    }
}

// Texts written from their bytes or their UTF-8 are the bytes Text writes, so
// either reads back the same and snapshots of earlier builds still open.
TEST(StateCodec, TextsFromBytesOrUtf8AreWrittenAsText) {
    const std::string bytes[] = {"", "ascii", "\xff\x01 one byte", std::string(3, '\0')};
    for (const std::string& b : bytes) {
        SCOPED_TRACE(b);
        web::TStateWriter fromBytes, fromText;
        fromBytes.ByteText(b);
        rtl::String t;
        for (unsigned char c : b) t += char16_t(c);
        fromText.Text(t);
        EXPECT_EQ(fromBytes.Data(), fromText.Data());
    }
    const std::string utf8[] = {"",
                                "ascii 0123",
                                "\xc3\xa9t\xc3\xa9",        // one byte a unit, from two
                                "\xe2\x82\xac wide",        // two bytes a unit
                                "\xf0\x9f\x98\x80 pair",    // a surrogate pair
                                "\xff\xfe not UTF-8",       // read as U+FFFD
                                "\xed\xa0\x80 lone half"};  // a lone surrogate's bytes
    for (const std::string& u : utf8) {
        SCOPED_TRACE(u);
        web::TStateWriter fromUtf8, fromText;
        fromUtf8.Utf8Text(u);
        fromText.Text(rtl::Utf8ToText(u));
        EXPECT_EQ(fromUtf8.Data(), fromText.Data());
    }
}

}  // namespace
