// The session store's sealing and snapshot format, against each way a stored
// value can be wrong: tampered, truncated, swapped from another session,
// rolled back, sealed under a foreign key, or of an unknown version.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/rtl/exception.h"
#include "platform/web/form/appform.h"
#include "platform/web/form/application.h"
#include "platform/web/session/formstate.h"
#include "platform/web/session/redis.h"
#include "platform/web/session/seal.h"
#include "platform/web/session/snapshot.h"
#include "platform/web/session/statecodec.h"

namespace {

using web::TOpenResult;
using web::TSessionKeys;

// Sixty-four hex digits make 32 bytes, the shortest key a key file may hold.
const std::string kIdKey(64, 'a');
const std::string kSealA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kSealB = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Builds a key list in the key file's own format: a comment line, the one id key, then the sealing
// keys in the order given. The id key is the same in every list, so lists differ only in what they
// can seal and open.
TSessionKeys Keys(const std::vector<std::string>& seals) {
    std::string text = "# test keys\nid " + kIdKey + "\n";
    for (const auto& s : seals) text += "seal " + s + "\n";
    return TSessionKeys::FromText(text, "test");
}

// One value is sealed under a storage key, a fence and a sequence, then offered back with one
// thing wrong per row. Those three are not secrets but are bound into the seal, so a value that is
// intact in itself is still refused in another place or at another time.
TEST(Sealing, EveryWrongValueIsNoSession) {
    const TSessionKeys keys = Keys({kSealA});
    const std::string key = keys.KeyOf("0123456789abcdef0123456789abcdef");
    const std::string other = keys.KeyOf("fedcba9876543210fedcba9876543210");
    const std::string plain = "the state of one session";
    // Fence 5 and sequence 3 are the reference point. The rollback rows seal with 5, 2 or 4, 3 and
    // open with 5, 3.
    const std::string stored = keys.Seal(plain, key, 5, 3);
    struct Case {
        const char* name;
        std::string value;
        std::string key;
        std::uint64_t fence, seq;
        // The key list that opens, which differs from the one that sealed in the row on key
        // rotation.
        const TSessionKeys* opener;
        TOpenResult expected;
    };
    const TSessionKeys foreign = Keys({kSealB});
    // Holds the old key behind a new one, as after a rotation: values sealed before it must still
    // open.
    const TSessionKeys rotated = Keys({kSealB, kSealA});
    std::string flipped = stored;
    // One bit in the middle of the value is enough; the last byte is changed separately below, to
    // hit the tag.
    flipped[flipped.size() / 2] ^= 1;
    std::string lastByte = stored;
    lastByte.back() ^= 0x80;
    std::string version = stored;
    // The first byte of a sealed value is its format version, and an unknown one is reported as
    // such, not as tampering.
    version[0] = 2;
    // Truncated is the answer for a value too short to be a sealed one at all, such as 20 bytes or
    // none. With just one byte missing it is still long enough to be checked, and that check
    // fails, hence Tampered.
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
        // Unless the value opened, nothing may reach the caller's string, so a caller that
        // overlooks the result does not end up with unverified state.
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
    // The storage key must come out the same each time for one id, or a session could not be found
    // again.
    EXPECT_EQ(key, keys.KeyOf(id));
    // Whoever can list the store's keys should not read a session id from them.
    EXPECT_EQ(key.find(id), std::string::npos);
    EXPECT_NE(key, Keys({kSealB}).KeyOf(id + "0"));
    const std::string plain = "same state";
    const std::string a = keys.Seal(plain, key, 1, 1);
    const std::string b = keys.Seal(plain, key, 1, 1);
    // Same text, key, fence and sequence, and still two different values, so equal states cannot
    // be recognised in the store.
    EXPECT_NE(a, b);  // a fresh nonce each time
    EXPECT_EQ(a.find(plain), std::string::npos);
}

// Writes a key file per case with a given content and mode, and loads it. A refusal has to say why
// and name the setting at fault, since that message is what the person starting the server gets to
// see.
TEST(Sealing, KeyFileIsRefusedUnlessSound) {
    // The process id keeps test runs that go on at the same time out of each other's files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("velmora-keys-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        const char* name;
        std::string text;  // empty: no file at all
        // Only the last octal digit, the rights of others, decides: 0640 passes, while 0644 fails
        // for reading and 0602 for writing.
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
        // A new name per case, so the case without a file cannot find one that an earlier case
        // left behind.
        const std::string path = (dir / ("keys" + std::to_string(n++))).string();
        if (!c.text.empty()) {
            // The temporary stream closes at the end of this statement, so the text is on file
            // before the mode is set and the keys are read. The mode is set explicitly because the
            // one given at creation depends on the umask.
            std::ofstream(path) << c.text;
            ::chmod(path.c_str(), c.mode);
        }
        if (*c.says == '\0') {
            EXPECT_NO_THROW(TSessionKeys::FromFile(path));
            continue;
        }
        try {
            TSessionKeys::FromFile(path);
            // Reached only when FromFile returned without throwing.
            ADD_FAILURE() << "accepted";
        } catch (const rtl::Exception& e) {
            // The reason is looked for inside the message, so its wording around that phrase may
            // change.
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
    // The length is given so that the trailing zero byte is part of the form's state, which is
    // binary.
    s.Form = std::string("\x01\x02\x00", 3);
    s.Data = "data";
    // The literal is split because a hex escape takes as many hex digits as follow: without the
    // break, the 2 would become part of the second escape.
    s.Focus =
        "\x03\x03"
        "2,3";
    const auto bytes = web::EncodeSnapshot(s);
    // Encoding can refuse, so the result is checked before it is dereferenced.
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
    // The calls below are the layout of version 1. Fields carry no names, so their order must stay
    // as it is, or sessions stored by such an instance would be misread.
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
    // A field the older version lacks is left at its empty default, and the snapshot is still
    // accepted.
    EXPECT_EQ(older->Focus, "");

    std::string version = *bytes;
    // The version comes first and takes one byte, so changing that byte leaves everything after it
    // valid; only the version can cause the refusal.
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
    // The decoder must use up its input exactly: one byte less and one byte more are both refused,
    // with an empty result and no exception.
    for (const Case& c : wrong) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(web::DecodeSnapshot(c.bytes));
    }
    web::TSessionSnapshot big = s;
    // The data alone already fills the limit, so together with the other fields the snapshot is
    // over it and nothing is encoded.
    big.Data.assign(web::kMaxSnapshotBytes, 'x');
    EXPECT_FALSE(web::EncodeSnapshot(big));
}

TEST(StateCodec, TextsKeepEveryUnit) {
    // The lone surrogate shows that units are stored as they are. Had the text passed through
    // UTF-8, it would come back as U+FFFD.
    const rtl::String texts[] = {u"", u"ascii", u"\u00ff\u0001 one byte", u"\u20ac\u00e9 wide",
                                 rtl::String(1, char16_t(0xD800))};
    for (const rtl::String& t : texts) {
        web::TStateWriter w;
        w.Text(t);
        // A number follows the text to show that reading stopped at the text's exact end; one unit
        // too many or too few would spoil the number.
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
        // The loop variable is unsigned so that 0xFF becomes U+00FF, not 0xFFFF.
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
        // The expected bytes go through Utf8ToText, so Utf8Text has to treat malformed input just
        // as that function does, replacement for replacement.
        fromText.Text(rtl::Utf8ToText(u));
        EXPECT_EQ(fromUtf8.Data(), fromText.Data());
    }
}

// The members write one value at a time, the Put functions many in one run:
// both make the same bytes.
TEST(StateCodec, AValueWrittenInARunIsTheSameBytes) {
    // 127 and 16'383 are the largest numbers of seven and of fourteen bits, each listed with its
    // successor; with zero and the type limits they try the edges of the variable-length form.
    const std::uint64_t unsigneds[] = {0, 1, 127, 128, 16'383, 16'384, UINT32_MAX, UINT64_MAX};
    const std::int64_t signeds[] = {0, -1, 1, -64, 64, INT32_MIN, INT64_MIN, INT64_MAX};
    // Lengths are written as numbers too, so 127 and 200 units try a length on either side of 128.
    const std::string units[] = {"", "a", std::string(127, 'x'), std::string(200, '\xff')};
    web::TStateWriter one, run;
    using W = web::TStateWriter;
    std::size_t size = 0, most = 0;  // counted exactly, and at most
    // The commas make three steps of each pass: write the value, add its exact size, add the most
    // it could take. The exact sum is compared with what was written, the other one sizes the run
    // below.
    for (std::uint64_t u : unsigneds) one.Uint(u), size += W::UintSize(u), most += W::kMostVarint;
    for (std::int64_t i : signeds) one.Int(i), size += W::IntSize(i), most += W::kMostVarint;
    for (const std::string& b : units)
        one.ByteText(b), size += W::ByteTextSize(b), most += W::kMostVarint + b.size();
    for (bool b : {true, false}) one.Bool(b), ++size, ++most;
    EXPECT_EQ(size, one.Size());
    // One byte ahead of the run, so a run that started at the front of the buffer would overwrite
    // it.
    run.Uint(7);  // what a run follows is kept
    // Room is asked for by the upper bound. Each Put function returns the place after what it
    // wrote, so p has to be carried from call to call.
    char* p = run.Run(most);
    for (std::uint64_t u : unsigneds) p = web::TStateWriter::PutUint(p, u);
    for (std::int64_t i : signeds) p = web::TStateWriter::PutInt(p, i);
    for (const std::string& b : units) p = web::TStateWriter::PutByteText(p, b);
    for (bool b : {true, false}) p = web::TStateWriter::PutBool(p, b);
    // Tells the writer where the run really ended; without it the unused part of the room would
    // count as data.
    run.EndRun(p);
    EXPECT_EQ(run.Data(), "\x07" + one.Data());
}

// A form whose description has a grid as its first control. The cast in Grid is unchecked, so
// another kind of control in that place would be undefined behaviour.
class TGridForm : public TIWAppForm {
  public:
    TGridForm(TIWApplication* owner, const TFormDescription& d) : TIWAppForm(owner, d) {}
    TIWGrid& Grid() const { return static_cast<TIWGrid&>(*Controls().front()); }
};

// A grid's cells are written as each cell's text would be (so records of
// earlier builds read the same), whether every text is ASCII or not, and read
// back as they were.
TEST(FormState, AGridsCellsAreWrittenAsTheirTextsAndReadBack) {
    // Static, and used for the forms of every case, so the saved form, the reference and the one
    // read back come from the same description.
    static const TFormDescription d{"f", "T", {}, {{"G1", "TIWGrid", "", {}}}, {}};
    struct Cell {
        int row, column;
        rtl::String text, width;
        TColor color;
        bool clickable;
    };
    struct Case {
        const char* name;
        int columns, rows;
        std::vector<Cell> cells;
        // A case that uses this needs a second row and must list cell (1, 0) among its cells, so
        // that the last text set is the expected one. What the cell held earlier must leave no
        // trace in the record.
        std::vector<rtl::String> before;  // texts cell (1, 0) held first (in cells too)
    };
    const Case cases[] = {
        {"ASCII, a row without cells between",
         3,
         5,
         {{0, 0, u"UR", u"77", clNone, false},
          {0, 2, u"Name", u"", 0x00FF00, false},
          {1, 0, u"1234", u"", clNone, true},
          {1, 1, u"SMITH, John", u"", -3, true},
          {3, 2, u"", u"120", 0xFFFFFF, false}},
         {}},
        {"a cell of one byte a unit and one of two",
         2,
         3,
         {{0, 0, u"Zo\u00eb", u"", clNone, false}, {2, 1, u"\u20ac 5", u"9", 5, true}},
         {}},
        {"a surrogate pair, and ASCII again in the next row",
         2,
         2,
         {{0, 1, u"\U0001F600", u"", clNone, false}, {1, 0, u"plain", u"", clNone, true}},
         {}},
        {"ASCII texts over a replaced one that was not",
         1,
         2,
         {{1, 0, u"now", u"", clNone, false}},
         {u"d\u00e9j\u00e0", u"again \u20ac"}},
        {"no columns", 0, 4, {}, {}},
    };
    TIWApplication app(u"127.0.0.1");
    // An untouched form to compare against, so the record holds only what the case set.
    const TGridForm pristine(&app, d);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TGridForm form(&app, d);
        TIWGrid& g = form.Grid();
        g.SetColumnCount(c.columns);
        g.SetRowCount(c.rows);
        for (const rtl::String& t : c.before) g.Cell(1, 0).SetText(t);
        for (const Cell& cell : c.cells) {
            TIWGridCell at = g.Cell(cell.row, cell.column);
            at.SetText(cell.text);
            at.SetWidth(cell.width);
            at.SetBGColor(cell.color);
            at.SetClickable(cell.clickable);
        }
        web::TStateWriter out;
        web::SaveFormState(form, pristine, out);

        // The grid is the one control written, with one setting: its cells.
        web::TStateReader in(out.Data());
        ASSERT_EQ(in.Uint(), 1u);
        const std::uint64_t mask = in.Uint();
        ASSERT_NE(mask, 0u);
        // Clearing the lowest set bit leaves zero only if it was the sole one: 8 & 7 is 0, but 12
        // & 11 is 8. This proves that one setting was written without fixing which bit it is.
        EXPECT_EQ(mask & (mask - 1), 0u);
        // Rebuilds the record by hand: column count, row count, then the rows that have cells,
        // each with its number and every column's four values. In the first case rows 0, 1 and 3
        // have cells, so their numbers are written as 1, 2 and 4, and the two other rows take no
        // bytes.
        web::TStateWriter want;
        want.Uint(static_cast<std::uint64_t>(c.columns));
        want.Uint(static_cast<std::uint64_t>(c.rows));
        for (int r = 0; r < c.rows; ++r) {
            bool any = false;
            for (const Cell& cell : c.cells) any = any || cell.row == r;
            if (!any)
                continue;
            // Counted from one, because zero marks the end of the rows.
            want.Uint(static_cast<std::uint64_t>(r) + 1);
            for (int col = 0; col < c.columns; ++col) {
                // A row with at least one cell is written in full. Column 1 of row 0 in the first
                // case was not set, so it appears as empty texts, no colour and not clickable.
                Cell shown{r, col, u"", u"", clNone, false};
                for (const Cell& cell : c.cells) {
                    if (cell.row == r && cell.column == col)
                        shown = cell;
                }
                want.Text(shown.text);
                want.Text(shown.width);
                want.Int(shown.color);
                want.Bool(shown.clickable);
            }
        }
        want.Uint(0);  // the rows' end
        want.Uint(0);  // the controls' end
        // The control's place, also counted from one, and the mask as read above.
        web::TStateWriter head;
        head.Uint(1);
        head.Uint(mask);
        EXPECT_EQ(out.Data(), head.Data() + want.Data());

        // The record is laid over a fresh form, which plays the part of the reference it was
        // written against.
        TGridForm back(&app, d);
        web::TStateReader again(out.Data());
        web::LoadFormState(back, again);
        EXPECT_NO_THROW(again.End());
        const TIWGrid& b = back.Grid();
        ASSERT_EQ(b.ColumnCount(), c.columns);
        ASSERT_EQ(b.RowCount(), c.rows);
        for (int r = 0; r < c.rows; ++r) {
            for (int col = 0; col < c.columns; ++col) {
                const auto x = g.RowCell(r, col);
                const auto y = b.RowCell(r, col);
                // A place without a cell has to stay without one, so presence is compared before
                // either side is dereferenced.
                ASSERT_EQ(x.has_value(), y.has_value()) << r << "," << col;
                if (!x)
                    continue;
                EXPECT_EQ(x->TextUtf8(), y->TextUtf8());
                EXPECT_EQ(x->WidthUtf8(), y->WidthUtf8());
                EXPECT_EQ(x->BGColor(), y->BGColor());
                EXPECT_EQ(x->Clickable(), y->Clickable());
            }
        }
    }
}

// A control is written exactly when it differs from the reference's, whether
// the difference is held by the form, by the reference, or lies in a grid's
// cells (which no control holds among its settings); a setting set back to
// what the description says is no difference. Both forms come from one
// description, so their controls share its records.
TEST(FormState, AControlIsWrittenWhenItDiffersFromTheReferenceOnEitherSide) {
    static const TFormDescription d{"f",
                                    "T",
                                    {},
                                    {{"E1", "TIWEdit", "", {{"Text", "find"}, {"Left", 10}}},
                                     {"L1", "TIWLabel", "", {{"Caption", "Ready"}}},
                                     {"G1", "TIWGrid", "", {}}},
                                    {}};
    class TForm : public TIWAppForm {
      public:
        TForm(TIWApplication* owner, const TFormDescription& desc) : TIWAppForm(owner, desc) {}
        // The indexes follow the order of the controls in the description above, and the casts
        // rely on it.
        TIWEdit& Edit() const { return static_cast<TIWEdit&>(*Controls()[0]); }
        TIWLabel& Label() const { return static_cast<TIWLabel&>(*Controls()[1]); }
        TIWGrid& Grid() const { return static_cast<TIWGrid&>(*Controls()[2]); }
    };
    using Change = void (*)(TForm&);
    struct Case {
        const char* name;
        // What is done to the form and to its reference before saving. Plain function pointers
        // suffice, since none of the lambdas captures anything.
        Change form;
        Change reference;
        // In the last case the form's own edit is untouched, but the reference moved its edit to
        // 11, so the edit at place 1 is written before the grid at place 3.
        std::uint64_t first;  // the place of the first control written; 0: none
    };
    const Case cases[] = {
        {"nothing set", [](TForm&) {}, [](TForm&) {}, 0},
        {"an edit's text", [](TForm& f) { f.Edit().SetText(u"Smith"); }, [](TForm&) {}, 1},
        {"a text set and set back",
         [](TForm& f) {
             f.Edit().SetText(u"Smith");
             // Back to the text in the description. The label's Left has no entry there, so its
             // way back is to the default of 0.
             f.Edit().SetText(u"find");
             f.Label().SetLeft(4);
             f.Label().SetLeft(0);
         },
         [](TForm&) {}, 0},
        {"held by the reference only", [](TForm&) {},
         [](TForm& r) { r.Label().SetCaption(u"Busy"); }, 2},
        {"held alike on both sides", [](TForm& f) { f.Label().SetCaption(u"Busy"); },
         [](TForm& r) { r.Label().SetCaption(u"Busy"); }, 0},
        {"a grid's cells", [](TForm& f) { f.Grid().Cell(0, 0).SetText(u"UR"); }, [](TForm&) {}, 3},
        {"a grid's cells, the reference holding another setting",
         [](TForm& f) { f.Grid().Cell(0, 0).SetText(u"UR"); },
         [](TForm& r) { r.Edit().SetLeft(11); }, 1},
    };
    TIWApplication app(u"127.0.0.1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TForm form(&app, d);
        TForm reference(&app, d);
        // Checks the ground the comparison stands on: controls at the same index refer to the very
        // same description record, by address and not merely by content.
        for (std::size_t i = 0; i < form.Controls().size(); ++i)
            ASSERT_EQ(&form.Controls()[i]->Described(), &reference.Controls()[i]->Described());
        c.form(form);
        c.reference(reference);
        web::TStateWriter out;
        web::SaveFormState(form, reference, out);

        web::TStateReader head(out.Data());
        EXPECT_EQ(head.Uint(), c.first);
        // With nothing to write, the record is the single zero that ends the list of controls.
        EXPECT_EQ(out.Data().size() == 1, c.first == 0);

        // Read onto a copy of the reference, the record must make it show
        // what the form shows.
        TForm back(&app, d);
        // The reference's change is applied once more to a new form, which makes it equal to the
        // reference before the record is read.
        c.reference(back);
        web::TStateReader in(out.Data());
        web::LoadFormState(back, in);
        EXPECT_NO_THROW(in.End());
        EXPECT_EQ(std::u16string(back.Edit().Text()), std::u16string(form.Edit().Text()));
        // The last case depends on this: back starts with Left at 11 from the reference, and the
        // record has to bring it to the form's 10, a value the form never set itself.
        EXPECT_EQ(back.Edit().Left(), form.Edit().Left());
        EXPECT_EQ(std::u16string(back.Label().Caption()), std::u16string(form.Label().Caption()));
        EXPECT_EQ(back.Label().Left(), form.Label().Left());
        const auto cell = back.Grid().FindCell(0, 0);
        const auto want = form.Grid().FindCell(0, 0);
        // Most cases leave the grid alone, so both sides may lack the cell; they have to agree on
        // that first.
        ASSERT_EQ(cell.has_value(), want.has_value());
        if (cell) {
            EXPECT_EQ(cell->TextUtf8(), want->TextUtf8());
        }
    }
}

// A command goes to Redis as RESP frames it: an array of bulk strings, each
// its length and its bytes as they are (the Redis protocol's "Sending
// commands to a Redis server"); an argument left for the caller takes its
// length and its place, which is handed back.
TEST(RedisCommand, ArgumentsAreFramedAsBulkStrings) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::vector<std::string_view> args;
        std::string framed;
    };
    const std::string twelve(12, 'x');
    // The s suffix keeps the NUL, giving five bytes in all. The CR LF inside must not end the
    // argument, since the length alone says where it stops.
    const std::string binary = "a\r\n\0b"s;
    const Case cases[] = {
        {"one argument", {"PING"}, "*1\r\n$4\r\nPING\r\n"},
        {"several", {"GET", "vs:k"}, "*2\r\n$3\r\nGET\r\n$4\r\nvs:k\r\n"},
        {"an empty one", {"SET", "k", ""}, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n"},
        {"bytes a text would end at", {binary}, "*1\r\n$5\r\n" + binary + "\r\n"},
        {"a length of two digits", {twelve}, "*1\r\n$12\r\n" + twelve + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Text already in the buffer shows that a command is appended, so several can be gathered
        // in one string before sending.
        std::string out = "before";
        // Null means that no argument was left open for the caller to fill.
        EXPECT_EQ(web::AppendRedisCommand(out, c.args), nullptr);
        EXPECT_EQ(out, "before" + c.framed);
    }

    std::string out;
    // Argument 1 is left open with 11 bytes, so the empty string in its place is not sent. The
    // frame is complete on return, with the tail already behind the gap.
    char* at = web::AppendRedisCommand(out, {"SET", "", "tail"}, 1, 11);
    ASSERT_NE(at, nullptr);
    // The pointer leads into out's own buffer, so the bytes must be filled in before out grows
    // again and may move.
    std::memcpy(at, "hello world", 11);
    EXPECT_EQ(out, "*3\r\n$3\r\nSET\r\n$11\r\nhello world\r\n$4\r\ntail\r\n");
}

// A value sealed in place is a value like any other: its size is known
// beforehand, and it opens (only) under what it was sealed for.
TEST(Sealing, AValueSealedInPlaceOpens) {
    const TSessionKeys keys = Keys({std::string(64, 'b')});
    for (const std::string& plain : {std::string(), std::string("x"), std::string(3000, 'p')}) {
        SCOPED_TRACE(plain.size());
        // One spare byte on either side, marked with '#', reveals a write before or past the size
        // that SealedSize announced.
        std::string room(TSessionKeys::SealedSize(plain.size()) + 2, '#');
        keys.SealInto(room.data() + 1, plain, "vs:one", 5, 9);
        EXPECT_EQ(room.front(), '#');
        EXPECT_EQ(room.back(), '#');
        const std::string sealed = room.substr(1, room.size() - 2);
        // Only the sizes are compared, as two seals of one text differ in their bytes.
        EXPECT_EQ(sealed.size(), keys.Seal(plain, "vs:one", 5, 9).size());
        std::string opened;
        EXPECT_EQ(keys.Open(sealed, "vs:one", 5, 9, opened), TOpenResult::Opened);
        EXPECT_EQ(opened, plain);
        // The sequence is one ahead of the sealed 9, and that is enough for a refusal, just as
        // with a value made by Seal.
        EXPECT_EQ(keys.Open(sealed, "vs:one", 5, 10, opened), TOpenResult::Tampered);
    }
}

}  // namespace
