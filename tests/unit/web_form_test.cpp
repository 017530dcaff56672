// Form descriptions read at creation, handler wiring by name, the grid's counts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/web/form/appform.h"
#include "platform/web/form/servercontroller.h"

namespace {

// The least form that can be built from any description. Its handlers do nothing, as only their
// signatures matter: Click takes the sender alone, Cell two numbers more, so each can be wired to
// the wrong kind of event. The using lines make Bind and Handler callable from the tests.
class TBareForm : public TIWAppForm {
  public:
    TBareForm(TIWApplication* owner, const TFormDescription& d) : TIWAppForm(owner, d) {}
    void Click(TObject*) {}
    void Cell(TObject*, int, int) {}
    using TIWAppForm::Bind;
    using TIWAppForm::Handler;
};

TEST(FormDescription, BadDescriptionsAreRefusedNamingTheProblem) {
    struct Case {
        const char* name;
        TFormDescription description;
        // Where it names a control, the text starts with the form's name, "f" in all cases, as in
        // "f.L1".
        const char* message;  // part of the error's text
    };
    const Case cases[] = {
        {"unknown form setting", {"f", "T", {{"Colour", 1}}, {}, {}}, "unknown setting Colour"},
        {"wrong kind", {"f", "T", {{"Width", "wide"}}, {}, {}}, "Width needs an integer"},
        {"unknown class",
         {"f", "T", {}, {{"X1", "TIWMemo", "", {}}}, {}},
         "unknown component class TIWMemo"},
        {"unknown control setting",
         {"f", "T", {}, {{"L1", "TIWLabel", "", {{"Text", "x"}}}}, {}},
         "f.L1: unknown setting Text"},
        {"parent not created earlier",
         {"f", "T", {}, {{"L1", "TIWLabel", "R1", {}}, {"R1", "TIWRegion", "", {}}}, {}},
         "parent R1"},
        {"parent not a region",
         {"f", "T", {}, {{"L0", "TIWLabel", "", {}}, {"L1", "TIWLabel", "L0", {}}}, {}},
         "parent L0"},
        {"duplicate name",
         {"f", "T", {}, {{"L1", "TIWLabel", "", {}}, {"L1", "TIWLabel", "", {}}}, {}},
         "duplicate"},
        {"bad colour",
         {"f", "T", {}, {{"L1", "TIWLabel", "", {{"Color", "clPink"}}}}, {}},
         "colour"},
        {"picture as text",
         {"f", "T", {}, {{"I1", "TIWImage", "", {{"Picture", "GIF89a"}}}}, {}},
         "Bytes"},
        {"label for no component",
         {"f", "T", {}, {{"L1", "TIWLabel", "", {{"LabelFor", "E9"}}}}, {}},
         "f.L1: LabelFor names no other component E9"},
        {"label for itself",
         {"f", "T", {}, {{"L1", "TIWLabel", "", {{"LabelFor", "L1"}}}}, {}},
         "LabelFor names no other component L1"},
        {"two labels for one edit",
         {"f",
          "T",
          {},
          {{"E1", "TIWEdit", "", {}},
           {"L1", "TIWLabel", "", {{"LabelFor", "E1"}}},
           {"L2", "TIWLabel", "", {{"LabelFor", "E1"}}}},
          {}},
         "f.L2: E1 is already named by L1"},
        {"label for on an edit",
         {"f", "T", {}, {{"E1", "TIWEdit", "", {{"LabelFor", "E1"}}}}, {}},
         "f.E1: unknown setting LabelFor"},
        {"heading level beyond 6",
         {"f", "T", {}, {{"L1", "TIWLabel", "", {{"HeadingLevel", 7}}}}, {}},
         "HeadingLevel must be 0 to 6"},
        {"unknown landmark",
         {"f", "T", {}, {{"R1", "TIWRegion", "", {{"Landmark", "footer"}}}}, {}},
         "Landmark footer is not a landmark"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TIWApplication app(u"127.0.0.1");
        try {
            // The constructor itself must throw. An exception of another type is not caught here
            // and fails the test too.
            TBareForm form(&app, c.description);
            ADD_FAILURE() << "no error";
        } catch (const EFormDescriptionError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(FormDescription, BindingAndWiringCheckNamesAndKinds) {
    static const TFormDescription d{
        "f", "T", {}, {{"B1", "TIWButton", "", {}}, {"G1", "TIWGrid", "", {}}}, {}};
    TIWApplication app(u"127.0.0.1");
    TBareForm form(&app, d);
    TIWButton* button = nullptr;
    TIWGrid* grid = nullptr;
    TIWLabel* label = nullptr;
    // Bind looks the control up by name and checks that it is of the pointer's class before
    // setting the pointer.
    form.Bind(button, "B1");
    form.Bind(grid, "G1");
    EXPECT_EQ(button, form.FindControl("B1"));
    EXPECT_THROW(form.Bind(label, "B1"), EFormDescriptionError) << "wrong class";
    EXPECT_THROW(form.Bind(label, "L9"), EFormDescriptionError) << "no such name";

    struct Case {
        const char* name;
        // A row holds the component, its event and the name of the handler.
        std::vector<TEventRow> events;
    };
    const Case bad[] = {
        {"handler not registered", {{"B1", "OnClick", "Missing"}}},
        {"cell handler on a click", {{"B1", "OnClick", "Cell"}}},
        {"click handler on a cell click", {{"G1", "OnCellClick", "Click"}}},
        {"event the control lacks", {{"B1", "OnCellClick", "Cell"}}},
        {"no such component", {{"X9", "OnClick", "Click"}}},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        // The same sound components each time, so only the event row can be at fault.
        const TFormDescription described{"f", "T", {}, d.Components, c.events};
        TBareForm f(&app, described);
        // Both handlers are registered in every case; "Missing" is the only name used that is not.
        f.Handler("Click", &TBareForm::Click);
        f.Handler("Cell", &TBareForm::Cell);
        // The rows are checked at activation and not in the constructor, since handlers can be
        // registered only once the form exists.
        EXPECT_THROW(f.Activate(), EFormDescriptionError);
    }
}

TEST(Grid, CellsAreMadeOnFirstAccessAndDroppedWithTheirRows) {
    TIWGrid grid;
    EXPECT_EQ(grid.ColumnCount(), 1);
    EXPECT_EQ(grid.RowCount(), 1);
    // The counts alone make no cell: a new grid is one by one and still holds none.
    EXPECT_FALSE(grid.FindCell(0, 0));
    grid.SetColumnCount(5);
    grid.SetRowCount(4);
    grid.Cell(3, 4).SetText(u"last");
    grid.Cell(1, 0).SetClickable(true);
    EXPECT_EQ(grid.FindCell(3, 4)->Text(), u"last");
    // Rows run 0 to 3 and columns 0 to 4, so these are the first places past each end.
    EXPECT_THROW(grid.Cell(4, 0), rtl::Exception);
    EXPECT_THROW(grid.Cell(0, 5), rtl::Exception);

    // Shrinking must drop the cells themselves. If only the count changed, growing again would
    // bring "last" back.
    grid.SetRowCount(2);  // rows 2 and 3 go
    grid.SetRowCount(4);
    EXPECT_FALSE(grid.FindCell(3, 4)) << "a dropped row comes back empty";
    EXPECT_TRUE(grid.FindCell(1, 0)->Clickable()) << "rows within the count keep their cells";
    EXPECT_THROW(grid.SetRowCount(-1), rtl::Exception);
}

// Cells are kept row by row: a cell handed out still reads and sets its own
// settings while other cells and rows are made (and while the grid packs its
// texts), and a row's cells that were never asked for are still absent.
TEST(Grid, ACellKeepsItsPlaceWhileOthersAreMadeAndUnaskedCellsStayAbsent) {
    TIWGrid grid;
    grid.SetColumnCount(3);
    grid.SetRowCount(3);
    // Kept on purpose while the grid grows: it must go on meaning row 0, column 0, wherever the
    // grid moves its cells to.
    TIWGridCell first = grid.Cell(0, 0);
    first.SetText(u"a");
    grid.Cell(2, 2).SetText(u"z");
    grid.Cell(0, 2).SetText(u"c");
    // Each text replaces the one before, from 0 to 99 characters. In all 4950 are written and only
    // the last 99 still count, which leaves the grid much dead text to pack.
    for (int i = 0; i < 100; ++i) grid.Cell(2, 1).SetText(rtl::String(i, u'y'));
    EXPECT_EQ(first.Text(), u"a");
    // Written through the old handle and read through a new one, which shows that the handle
    // reaches the grid's own cell and not a copy.
    first.SetBGColor(0x123456);
    EXPECT_EQ(grid.FindCell(0, 0)->BGColor(), 0x123456);
    EXPECT_EQ(grid.FindCell(2, 1)->Text(), rtl::String(99, u'y'));
    EXPECT_EQ(grid.FindCell(2, 2)->Text(), u"z");
    EXPECT_FALSE(grid.FindCell(0, 1)) << "in a made row, never asked for";
    EXPECT_FALSE(grid.FindCell(1, 0)) << "a row without cells";
    EXPECT_EQ(grid.FindCell(0, 2)->Text(), u"c");

    // Column 2 held texts in rows 0 and 2; both must be gone when the column returns.
    grid.SetColumnCount(2);  // column 2 goes
    EXPECT_EQ(grid.FindCell(0, 0)->Text(), u"a") << "columns within the count keep their cells";
    EXPECT_THROW(grid.Cell(0, 2), rtl::Exception);
    grid.SetColumnCount(3);
    EXPECT_FALSE(grid.FindCell(0, 2)) << "a dropped column comes back empty";
    EXPECT_FALSE(grid.FindCell(2, 2));
    EXPECT_EQ(grid.FindCell(0, 0)->Text(), u"a");
    EXPECT_THROW(grid.SetColumnCount(-1), rtl::Exception);
    // Outside the grid FindCell answers with no cell, where Cell throws.
    EXPECT_FALSE(grid.FindCell(3, 0));
    EXPECT_FALSE(grid.FindCell(-1, 0));
}

// A cell's texts read back as they were set, whatever they hold, and its
// other settings start as an empty cell's.
TEST(Grid, CellTextsReadBackAsTheyWereSet) {
    // The face is a surrogate pair in UTF-16 and four bytes in UTF-8, and 70,000 characters are
    // more than a 16-bit length could count.
    const rtl::String texts[] = {u"",
                                 u"plain",
                                 u"&<>\"'",
                                 u"Ma\u00efa \u00e9t\u00e9",
                                 u"\u65e5\u672c",
                                 u"\U0001F600 wide",
                                 rtl::String(70'000, u'x')};
    TIWGrid grid;
    grid.SetColumnCount(2);
    grid.SetRowCount(1);
    for (const rtl::String& text : texts) {
        // Cut short so that a failure does not print the long text whole.
        SCOPED_TRACE(rtl::TextToUtf8(text.substr(0, 20)));
        // The same cell takes every text in turn, so each one also replaces a text of another
        // length. Text and width are held side by side and must not disturb each other.
        TIWGridCell cell = grid.Cell(0, 1);
        cell.SetText(text);
        cell.SetWidth(text);
        EXPECT_EQ(cell.Text(), text);
        EXPECT_EQ(cell.Width(), text);
        EXPECT_EQ(cell.TextUtf8(), rtl::TextToUtf8(text));
    }
    // Made only after its neighbour was filled many times, so nothing of those texts may show in
    // it.
    const auto fresh = grid.Cell(0, 0);
    EXPECT_EQ(fresh.Text(), u"");
    EXPECT_EQ(fresh.Width(), u"");
    EXPECT_EQ(fresh.BGColor(), clNone);
    EXPECT_FALSE(fresh.Clickable());
}

// A text held a byte a character (as a reply's fields are) reads back as the
// same characters, U+0080 to U+00FF as two bytes of UTF-8 each; texts set
// either way replace each other, and the grid's packing of its dead texts
// keeps every other cell's.
TEST(Grid, ACellTextFromBytesReadsBackAsTheSameCharacters) {
    // All 256 byte values, zero among them, so a text's length cannot be taken from a terminator.
    std::string every;
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    // Every third byte is high and takes two bytes in UTF-8: 23,334 of the 70,000, so the text
    // grows to 93,334 bytes.
    std::string longHigh;
    for (int i = 0; i < 70'000; ++i) longHigh += static_cast<char>(i % 3 == 0 ? 0xE9 : 'x');
    // The literal is split after \xef because a hex escape runs on through any hex digit and would
    // take in the 'a'.
    const std::string texts[] = {"", "plain", "&<>\"'", "Ma\xef" "a \xe9t\xe9", "\xff", every,
                                 longHigh};
    TIWGrid grid;
    grid.SetColumnCount(3);
    grid.SetRowCount(2);
    // These two cells are never set again. They are read after every change to show that packing
    // moved their texts intact.
    grid.Cell(0, 0).SetText(u"before");
    grid.Cell(1, 2).SetTextLatin1("after \xe9");
    // Going round again lets the first, empty text follow the longest one, which a single pass
    // would not do.
    for (int round = 0; round < 3; ++round) {
        for (const std::string& bytes : texts) {
            SCOPED_TRACE(bytes.substr(0, 20) + " round " + std::to_string(round));
            rtl::String text;
            // The expected text is built by hand: each byte's value is its character's code.
            // Without the unsigned cast 0xE9 could become 0xFFE9.
            for (const char c : bytes) text += static_cast<char16_t>(static_cast<unsigned char>(c));
            TIWGridCell cell = grid.Cell(0, 1);
            cell.SetTextLatin1(bytes);
            EXPECT_EQ(cell.Text(), text);
            EXPECT_EQ(cell.TextUtf8(), rtl::TextToUtf8(text));
            // From bytes to characters and, below, back again, so that each way of setting is seen
            // to replace what the other left.
            cell.SetText(text);
            EXPECT_EQ(cell.TextUtf8(), rtl::TextToUtf8(text));
            cell.SetTextLatin1(bytes);
            EXPECT_EQ(cell.TextUtf8(), rtl::TextToUtf8(text));
            EXPECT_EQ(grid.FindCell(0, 0)->Text(), u"before");
            EXPECT_EQ(grid.FindCell(1, 2)->Text(), u"after \u00e9");
        }
    }
}

// A row set at once holds what setting its cells one by one holds: the
// cells named get their texts and clickability, the others of the row stay
// absent, what the cells held besides is kept, and the same refusals. Texts
// of every short length, with a byte above 0x7F at each place in them, are
// tested apart: a row holding one is written another way.
TEST(Grid, ARowSetAtOnceHoldsWhatItsCellsSetOneByOneHold) {
    constexpr int kColumns = 5, kRows = 3;
    // Both grids start with the same cells. Cell (1,1) has a width and a colour that a new text
    // must leave, (1,0) a text to be replaced, and (2,3) a text that must survive when row 2 is
    // given fewer texts than that.
    const auto fill = [](TIWGrid& g) {
        g.SetColumnCount(kColumns);
        g.SetRowCount(kRows);
        g.Cell(1, 1).SetWidth(u"77");
        g.Cell(1, 1).SetBGColor(0x123456);
        g.Cell(1, 0).SetText(u"replaced");
        g.Cell(2, 3).SetText(u"other row");
    };
    struct Case {
        std::string what;
        int row;
        std::vector<std::string> texts;
        bool clickable;
    };
    // The empty second text of row 2 still makes a cell, whereas the columns after it, which got
    // no text, keep what they had. No texts at all must change nothing.
    std::vector<Case> cases = {
        {"a whole row", 1, {"U1", "JOHN Smith", "M", "\xe9t\xe9", "1 High St"}, true},
        {"fewer texts than columns", 2, {"a", ""}, false},
        {"the header row", 0, {"x"}, true},
        {"no texts", 1, {}, true},
    };
    // Lengths go one past 16, so a routine that takes 8 or 16 bytes at a time is tried just below,
    // at and just above its step. With a high byte tried at every place this adds 17 + 153 = 170
    // cases.
    for (std::size_t n = 1; n <= 17; ++n) {
        const std::string plain(n, 'a');
        cases.push_back({std::to_string(n) + " bytes, ASCII", 1, {plain, "b", plain, ""}, true});
        // One high byte in the whole row, in its last text, so the texts before it are plain ASCII
        // and must still come out right.
        for (std::size_t k = 0; k < n; ++k) {
            std::string high = plain;
            high[k] = '\xe9';
            cases.push_back({std::to_string(n) + " bytes, high at " + std::to_string(k),
                             2,
                             {"b", plain, high},
                             true});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The views point into c.texts, which outlives both grids' use of them.
        const std::vector<std::string_view> texts(c.texts.begin(), c.texts.end());
        TIWGrid byRow, byCell;
        fill(byRow);
        fill(byCell);
        byRow.SetRowLatin1(c.row, texts, c.clickable);
        for (std::size_t k = 0; k < texts.size(); ++k) {
            TIWGridCell cell = byCell.Cell(c.row, static_cast<int>(k));
            cell.SetTextLatin1(texts[k]);
            cell.SetClickable(c.clickable);
            // Worked out apart from either grid, so a mistake that both ways of setting share
            // would still be found.
            rtl::String characters;
            for (const char b : texts[k])
                characters += static_cast<char16_t>(static_cast<unsigned char>(b));
            EXPECT_EQ(byRow.FindCell(c.row, static_cast<int>(k))->TextUtf8(),
                      rtl::TextToUtf8(characters))
                << "text " << k;
        }
        // Every cell is compared, not only the row that was set, to catch writes that stray into
        // other rows or columns.
        for (int r = 0; r < kRows; ++r) {
            for (int col = 0; col < kColumns; ++col) {
                SCOPED_TRACE(::testing::Message() << "cell " << r << "," << col);
                const auto a = byRow.FindCell(r, col);
                const auto b = byCell.FindCell(r, col);
                // Has to agree first, since both are dereferenced below.
                ASSERT_EQ(a.has_value(), b.has_value());
                if (!a)
                    continue;
                EXPECT_EQ(a->TextUtf8(), b->TextUtf8());
                EXPECT_EQ(a->WidthUtf8(), b->WidthUtf8());
                EXPECT_EQ(a->BGColor(), b->BGColor());
                EXPECT_EQ(a->Clickable(), b->Clickable());
            }
        }
    }
    TIWGrid grid;
    fill(grid);
    // One more than the five columns.
    const std::string_view six[] = {"1", "2", "3", "4", "5", "6"};
    EXPECT_THROW(grid.SetRowLatin1(1, six, true), rtl::Exception) << "more texts than columns";
    EXPECT_THROW(grid.SetRowLatin1(3, std::span(six, 1), true), rtl::Exception) << "past the rows";
    EXPECT_THROW(grid.SetRowLatin1(-1, std::span(six, 1), true), rtl::Exception);
    // All the texts are refused together: the first five would have fitted, but none of them was
    // written.
    EXPECT_EQ(grid.FindCell(1, 0)->Text(), u"replaced") << "a refused row changes nothing";
}

// A grid reset holds no cell, has the counts given, and fills again as a new
// grid does. Filled again to its size it reuses its texts' room, holding no
// dead text; a negative count is refused before anything changes.
TEST(Grid, AResetGridFillsAgainAsANewOneInTheRoomItHad) {
    // Fills the first three columns of every row with texts of changing length: 0 to 8 marks, the
    // row's name, and one high byte. The mark changes the letters but not the lengths, so a second
    // filling needs no more room than the first.
    const auto fill = [](TIWGrid& g, char mark) {
        for (int r = 0; r < g.RowCount(); ++r) {
            const std::string a(static_cast<std::size_t>(r % 9), mark), b = "r" + std::to_string(r);
            const std::string_view texts[] = {a, b, "\xe9"};
            g.SetRowLatin1(r, texts, r % 2 == 0);
        }
        g.Cell(0, 1).SetWidth(u"40");
        g.Cell(0, 2).SetBGColor(0xA9A9A9);
    };
    TIWGrid grid;
    grid.SetColumnCount(4);
    grid.SetRowCount(101);
    fill(grid, 'x');
    // The address of the text storage, kept to tell later whether the grid took new storage.
    const char* room = grid.CellTextBytes().data();
    const std::size_t living = grid.CellTextBytes().size();

    // A negative count on either side, the other being valid, so neither may be applied before
    // both are checked.
    EXPECT_THROW(grid.ResetCells(-1, 3), rtl::Exception);
    EXPECT_THROW(grid.ResetCells(3, -1), rtl::Exception);
    EXPECT_EQ(grid.FindCell(100, 1)->TextUtf8(), "r100") << "a refused reset changes nothing";

    // One column fewer than before and as many rows, so only the reset can account for the cells
    // being gone.
    grid.ResetCells(3, 101);
    EXPECT_EQ(grid.ColumnCount(), 3);
    EXPECT_EQ(grid.RowCount(), 101);
    for (int r = 0; r < 101; ++r) {
        // Asked through both ways of looking up a cell, in the first and last columns.
        EXPECT_FALSE(grid.RowCell(r, 0)) << r;
        EXPECT_FALSE(grid.FindCell(r, 2)) << r;
    }
    // No bytes are in use, yet the storage itself is kept, as the address compared below shows.
    EXPECT_TRUE(grid.CellTextBytes().empty());

    // Several rounds, because text left over from one filling would pile up and show in the size.
    for (int round = 0; round < 3; ++round) {
        fill(grid, 'y');
        TIWGrid fresh;
        fresh.SetColumnCount(3);
        fresh.SetRowCount(101);
        fill(fresh, 'y');
        for (int r = 0; r < 101; ++r) {
            for (int c = 0; c < 3; ++c) {
                SCOPED_TRACE(::testing::Message() << "cell " << r << "," << c);
                const auto a = grid.FindCell(r, c);
                const auto b = fresh.FindCell(r, c);
                ASSERT_TRUE(a && b);
                EXPECT_EQ(a->TextUtf8(), b->TextUtf8());
                EXPECT_EQ(a->WidthUtf8(), b->WidthUtf8());
                EXPECT_EQ(a->BGColor(), b->BGColor());
                EXPECT_EQ(a->Clickable(), b->Clickable());
            }
        }
        // The same address means the texts went back into the old storage.
        EXPECT_EQ(grid.CellTextBytes().data(), room) << "filled again in the room it had";
        // A new grid holds just what the filling needs, so an equal size leaves no room for
        // leftovers.
        EXPECT_EQ(grid.CellTextBytes().size(), fresh.CellTextBytes().size()) << "no dead text";
        EXPECT_LE(grid.CellTextBytes().size(), living);
        // Each round must start from an empty grid like the first one did.
        grid.ResetCells(3, 101);
    }

    // Now far smaller than the storage it keeps: the counts decide what exists, not the room.
    grid.ResetCells(2, 1);
    grid.Cell(0, 1).SetTextLatin1("small");
    EXPECT_EQ(grid.FindCell(0, 1)->TextUtf8(), "small");
    EXPECT_FALSE(grid.FindCell(0, 0));
    EXPECT_THROW(grid.Cell(1, 0), rtl::Exception);
}

// A font family read from the description is held once for every form made
// from it, not copied per control; one set afterwards is the control's own,
// whatever becomes of the text it came from (its own included), and setting
// one control's leaves the other forms' as described.
TEST(Controls, AFontFamilyIsTheDescriptionsUntilSetToAnother) {
    const TFormDescription d{
        "f", "T", {}, {{"L1", "TIWLabel", "", {{"Font.Family", "Verdana, Sans-Serif"}}}}, {}};
    TIWApplication app(u"127.0.0.1");
    TBareForm form(&app, d);
    TBareForm other(&app, d);
    TIWControl& label = *form.FindControl("L1");
    const TIWControl& otherLabel = *other.FindControl("L1");
    // Compares addresses, not letters: both forms must read the very same stored text.
    EXPECT_EQ(label.FontFamily().data(), otherLabel.FontFamily().data());
    EXPECT_EQ(label.FontFamily(), "Verdana, Sans-Serif");
    {
        // The source is changed and then destroyed before the family is read, so the control must
        // have taken a copy.
        std::string given = "Arial";
        label.SetFontFamily(given);
        given = "Courier";
    }
    EXPECT_EQ(label.FontFamily(), "Arial");
    EXPECT_EQ(otherLabel.FontFamily(), "Verdana, Sans-Serif");
    // The argument points into the text being replaced. Letting that go before copying would read
    // freed or overwritten memory.
    label.SetFontFamily(label.FontFamily());
    EXPECT_EQ(label.FontFamily(), "Arial");
    // The same with a view that starts one character in, so old and new text overlap without being
    // equal: "Arial" becomes "rial".
    label.SetFontFamily(label.FontFamily().substr(1));
    EXPECT_EQ(label.FontFamily(), "rial");
    // A default view has a null pointer and length zero; it must give an empty family, which is
    // also not the described one.
    label.SetFontFamily(std::string_view());
    EXPECT_TRUE(label.FontFamily().empty());
    label.SetFontFamily("Verdana, Sans-Serif");
    EXPECT_EQ(label.FontFamily(), "Verdana, Sans-Serif");
    EXPECT_EQ(otherLabel.FontFamily(), "Verdana, Sans-Serif");
}

// These overloads turn whatever a getter returns into a std::string, so one table can compare
// numbers, bytes and wide text. A bool is promoted to int and shows as "0" or "1".
std::string Shown(int v) {
    return std::to_string(v);
}
std::string Shown(std::string_view v) {
    return std::string(v);
}
std::string Shown(rtl::StringView v) {
    return rtl::TextToUtf8(v);
}

// A setting of control "C" of class Class, described as `described`, read by
// Get and set by Set; `other` is a value the description does not give.
struct TSettingCase {
    std::string name;
    // The component class named in the description; it must be the class the getter and setter
    // belong to, or one derived from it.
    const char* kind;
    TSetting described;
    // Wrapped as functions on the base class, which lets settings of different classes and types
    // stand in one array.
    std::function<std::string(const TIWControl&)> read;
    std::function<void(TIWControl&)> setOther, setDescribed;
    std::string other;
};

// T is the class that declares the setting, G what its getter returns, S what its setter takes.
// other and same share the type V, so text values are given as views explicitly. The lambdas keep
// those views, which is sound for string literals, as they last for the whole run.
template <class T, class G, class S, class V>
TSettingCase SettingCase(const char* kind, TSetting described, G (T::*get)() const,
                         void (T::*set)(S), V other, V same) {
    // Copied out first, because described is moved into the result below.
    const std::string name = described.Name;
    return {name,
            kind,
            std::move(described),
            [get](const TIWControl& c) { return Shown((static_cast<const T&>(c).*get)()); },
            [set, other](TIWControl& c) { (static_cast<T&>(c).*set)(other); },
            [set, same](TIWControl& c) { (static_cast<T&>(c).*set)(same); },
            Shown(G(other))};
}

// Every setting reads as its description says, is held by the control once
// set to another value and let go once set back; other forms made from the
// same description go on reading what it says.
TEST(Controls, ASettingIsTheDescriptionsUntilSetToAnother) {
    using C = TIWControl;
    using std::string_view;
    // Visible is described as false and its other value is true, which is also what a label has
    // when nothing is described. It must still be held: a value counts as changed against the
    // description, not against the default.
    const TSettingCase cases[] = {
        SettingCase("TIWLabel", {"Left", 10}, &C::Left, &C::SetLeft, 11, 10),
        SettingCase("TIWLabel", {"Top", -4}, &C::Top, &C::SetTop, 0, -4),
        SettingCase("TIWLabel", {"Width", 300}, &C::Width, &C::SetWidth, 30, 300),
        SettingCase("TIWLabel", {"Height", 20}, &C::Height, &C::SetHeight, 21, 20),
        SettingCase("TIWLabel", {"Visible", false}, &C::Visible, &C::SetVisible, true, false),
        SettingCase("TIWLabel", {"ZIndex", 3}, &C::ZIndex, &C::SetZIndex, 0, 3),
        SettingCase("TIWEdit", {"TabOrder", 2}, &C::TabOrder, &C::SetTabOrder, -1, 2),
        SettingCase("TIWLabel", {"Font.Family", "Verdana"}, &C::FontFamily, &C::SetFontFamily,
                    string_view("Arial"), string_view("Verdana")),
        SettingCase("TIWLabel", {"Font.Size", 10}, &C::FontSize, &C::SetFontSize, 12, 10),
        SettingCase("TIWLabel", {"Font.Bold", true}, &C::FontBold, &C::SetFontBold, false, true),
        SettingCase("TIWLabel", {"Color", "clBtnFace"}, &C::Color, &C::SetColor, 0x123456,
                    clBtnFace),
        SettingCase("TIWRegion", {"BorderStyle", "solid"}, &TIWRegion::BorderStyle,
                    &TIWRegion::SetBorderStyle, string_view("none"), string_view("solid")),
        SettingCase("TIWRegion", {"BorderWidth", 2}, &TIWRegion::BorderWidth,
                    &TIWRegion::SetBorderWidth, 1, 2),
        SettingCase("TIWRegion", {"Landmark", "main"}, &TIWRegion::Landmark,
                    &TIWRegion::SetLandmark, string_view("banner"), string_view("main")),
        SettingCase("TIWEdit", {"Text", "Smith"}, &TIWEdit::Text, &TIWEdit::SetText,
                    rtl::StringView(u"Jones, a longer text than the described one"),
                    rtl::StringView(u"Smith")),
        SettingCase("TIWEdit", {"Masked", true}, &TIWEdit::Masked, &TIWEdit::SetMasked, false,
                    true),
        SettingCase("TIWLabel", {"Caption", "Name:"}, &TIWLabel::Caption, &TIWLabel::SetCaption,
                    rtl::StringView(u"\u00c5se"), rtl::StringView(u"Name:")),
        SettingCase("TIWLabel", {"WordWrap", true}, &TIWLabel::WordWrap, &TIWLabel::SetWordWrap,
                    false, true),
        SettingCase("TIWLabel", {"HeadingLevel", 2}, &TIWLabel::HeadingLevel,
                    &TIWLabel::SetHeadingLevel, 0, 2),
        SettingCase("TIWButton", {"Caption", "Search"}, &TIWButton::Caption, &TIWButton::SetCaption,
                    rtl::StringView(u""), rtl::StringView(u"Search")),
        SettingCase("TIWGrid", {"BorderSize", 0}, &TIWGrid::BorderSize, &TIWGrid::SetBorderSize, 1,
                    0),
        SettingCase("TIWGrid", {"CellPadding", 4}, &TIWGrid::CellPadding, &TIWGrid::SetCellPadding,
                    5, 4),
        SettingCase("TIWGrid", {"CellSpacing", 1}, &TIWGrid::CellSpacing, &TIWGrid::SetCellSpacing,
                    2, 1),
        SettingCase("TIWGrid", {"Lines", "tlRows"}, &TIWGrid::Lines, &TIWGrid::SetLines,
                    string_view("tlAll"), string_view("tlRows")),
        SettingCase("TIWGrid", {"BGColor", 0xFFFFFF}, &TIWGrid::BGColor, &TIWGrid::SetBGColor,
                    clNone, 0xFFFFFF),
    };
    TIWApplication app(u"127.0.0.1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TFormDescription d{"f", "T", {}, {{"C", c.kind, "", {c.described}}}, {}};
        TBareForm form(&app, d);
        // Never set in this test; it shows whether a change to the first form leaks through what
        // they share.
        TBareForm other(&app, d);
        TIWControl& control = *form.FindControl("C");
        const std::string described = c.read(control);
        // Guards the table: with equal values the steps below would prove nothing.
        EXPECT_NE(described, c.other);
        // A described value is read from the description and not copied into the control.
        EXPECT_EQ(control.Held().Count(), 0u);
        c.setOther(control);
        EXPECT_EQ(c.read(control), c.other);
        EXPECT_EQ(control.Held().Count(), 1u);
        EXPECT_EQ(c.read(*other.FindControl("C")), described);
        // Setting the same value again must replace the held one, not add a second.
        c.setOther(control);
        EXPECT_EQ(control.Held().Count(), 1u);
        c.setDescribed(control);
        EXPECT_EQ(c.read(control), described);
        // Coming back to the described value removes what was held, so the control again costs
        // nothing for it.
        EXPECT_EQ(control.Held().Count(), 0u);
    }
}

// Several settings held at once, each let go on its own.
TEST(Controls, HeldSettingsAreLetGoOneByOne) {
    // Only the caption is described; the other settings changed below fall back to their defaults
    // when let go.
    const TFormDescription d{"f", "T", {}, {{"L1", "TIWLabel", "", {{"Caption", "x"}}}}, {}};
    TIWApplication app(u"127.0.0.1");
    TBareForm form(&app, d);
    auto& label = static_cast<TIWLabel&>(*form.FindControl("L1"));
    label.SetLeft(5);
    label.SetVisible(false);
    label.SetCaption(u"a caption of its own");
    label.SetFontFamily("Arial");
    EXPECT_EQ(label.Held().Count(), 4u);
    // The new caption is a view into the held one, shortened by two characters, while three other
    // settings are held beside it.
    label.SetCaption(label.Caption().substr(2));
    EXPECT_EQ(label.Caption(), u"caption of its own");
    // True is the default, so this one goes and the count falls from 4 to 3. The checks that
    // follow make sure that removing it did not shift or damage the rest.
    label.SetVisible(true);
    EXPECT_EQ(label.Held().Count(), 3u);
    EXPECT_EQ(label.Left(), 5);
    EXPECT_EQ(label.FontFamily(), "Arial");
    EXPECT_EQ(label.Caption(), u"caption of its own");
    // 0 is the default and "x" the described caption, so both go and only the font family stays.
    label.SetLeft(0);
    label.SetCaption(u"x");
    EXPECT_EQ(label.Held().Count(), 1u);
    EXPECT_EQ(label.FontFamily(), "Arial");
    // No family was described, so an empty one is the value to return to.
    label.SetFontFamily("");
    EXPECT_EQ(label.Held().Count(), 0u);
    EXPECT_TRUE(label.Visible());
    EXPECT_EQ(label.Caption(), u"x");
}

// Forms made from one description share what it says, each control's links
// (parent, label, the control a label names) staying within its own form; a
// description changed since is read afresh, leaving the forms made before.
TEST(Controls, FormsShareWhatTheirDescriptionSaysAndAChangedOneIsReadAfresh) {
    // Not const, because the same object is changed further down.
    TFormDescription d{"f",
                       "T",
                       {},
                       {{"R1", "TIWRegion", "", {}},
                        {"L1", "TIWLabel", "R1", {{"Caption", "first"}, {"LabelFor", "E1"}}},
                        {"E1", "TIWEdit", "R1", {}}},
                       {}};
    TIWApplication app(u"127.0.0.1");
    TBareForm a(&app, d);
    TBareForm b(&app, d);
    for (const TBareForm* form : {&a, &b}) {
        const auto* label = static_cast<const TIWLabel*>(form->FindControl("L1"));
        const TIWControl* edit = form->FindControl("E1");
        // Compared with the form's own controls: a link into the other form would have the right
        // name but the wrong address.
        EXPECT_EQ(label->Parent(), form->FindControl("R1"));
        EXPECT_EQ(edit->Parent(), form->FindControl("R1"));
        // E1 stands after L1 in the description, so a label may name a control made later, whereas
        // a parent has to come first.
        EXPECT_EQ(label->LabelFor(), edit);
        EXPECT_EQ(edit->AccessibleLabel(), label);
        EXPECT_EQ(form->FindControl("R1")->Parent(), nullptr);
        EXPECT_EQ(label->Form(), form);
    }
    // One object at one address serves both forms' labels.
    EXPECT_EQ(&a.FindControl("L1")->Described(), &b.FindControl("L1")->Described());

    // The caption of L1, changed in place. The description keeps its address, so that address
    // alone cannot tell whether it was read before.
    d.Components[1].Settings[0].Value = TValue("second");
    TBareForm c(&app, d);
    EXPECT_EQ(static_cast<TIWLabel*>(c.FindControl("L1"))->Caption(), u"second");
    // The earlier forms must not look into d when asked, or they would now say "second".
    EXPECT_EQ(static_cast<TIWLabel*>(a.FindControl("L1"))->Caption(), u"first");
    EXPECT_EQ(static_cast<TIWLabel*>(b.FindControl("L1"))->Caption(), u"first");
}

TEST(ServerController, SettingsComeFromTheDescriptionAndUnsupportedOnesAreRefused) {
    // Adds nothing but a constructor that takes the test's own description.
    struct TController : TIWServerControllerBase {
        explicit TController(const TFormDescription& d) : TIWServerControllerBase(d) {}
    };
    // Compression off and an HTTPS port of 0 are accepted; the same settings with other values are
    // refused below.
    static const TFormDescription d{"IWServerController",
                                    "T",
                                    {{"AppName", "MyApp"},
                                     {"Port", 8888},
                                     {"SessionTimeout", 20},
                                     {"Compression.Enabled", false},
                                     {"SSLOptions.Port", 0},
                                     {"Version", "11.0.17"},
                                     {"OldCreateOrder", false}},
                                    {},
                                    {}};
    // Constructing reads the settings and checks their names; whether the values are supported is
    // asked separately, by CheckSettings.
    TController c(d);
    EXPECT_EQ(c.Settings.AppName, "MyApp");
    EXPECT_EQ(c.Settings.Port, 8888);
    EXPECT_EQ(c.Settings.Version, "11.0.17");
    EXPECT_NO_THROW(c.CheckSettings());

    struct Case {
        const char* name;
        TSetting setting;
    };
    const Case refused[] = {
        {"compression", {"Compression.Enabled", true}},
        {"https port", {"SSLOptions.Port", 443}},
        {"other charset", {"CharSet", "ISO-8859-1"}},
        {"other error display", {"ExceptionDisplayMode", "smNewWindow"}},
        {"request log", {"Log", "loFile"}},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        const TFormDescription one{"IWServerController", "T", {r.setting}, {}, {}};
        // Outside the expectation on purpose: these names are known, so construction must succeed
        // and only the check may throw.
        TController bad(one);
        EXPECT_THROW(bad.CheckSettings(), rtl::Exception);
    }
    // One 's' is missing from the name, which the constructor itself refuses, without waiting for
    // CheckSettings.
    const TFormDescription typo{"IWServerController", "T", {{"SesionTimeout", 20}}, {}, {}};
    EXPECT_THROW(TController{typo}, EFormDescriptionError);
}

}  // namespace

TEST(MainForm, TheFactoryGivenOutIsACopyThatALaterRegistrationLeavesAlone) {
    int first = 0;
    int second = 0;
    // Returns no form, as the test only counts calls. The counters are locals held by reference,
    // so the factory must not stay registered after the test.
    TIWAppForm::SetMainFormFactory([&first](TIWApplication*) -> std::unique_ptr<TIWAppForm> {
        ++first;
        return nullptr;
    });
    // Held by value; a reference would follow the registration made next, and both calls below
    // would then reach the second factory.
    const TIWFormFactory taken = TIWAppForm::MainFormFactory();
    TIWAppForm::SetMainFormFactory([&second](TIWApplication*) -> std::unique_ptr<TIWAppForm> {
        ++second;
        return nullptr;
    });
    taken(nullptr);
    TIWAppForm::MainFormFactory()(nullptr);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    // Registering an empty factory takes the last one away, and with it the reference to a local
    // that is about to end.
    TIWAppForm::SetMainFormFactory({});
    EXPECT_FALSE(TIWAppForm::MainFormFactory());
}
