// What an event post does to a page: which handler runs for which _event and
// _args, and which controls take the values posted for them.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/rtl/memory.h"
#include "platform/web/form/application.h"
#include "platform/web/form/dispatch.h"
#include "platform/web/form/post.h"
#include "platform/web/session/usersessionbase.h"

namespace {

// B1 and the grid have handlers; B2 has none; B3 is hidden; B4 sits in a hidden
// region; B5's handler throws. Grid cells (0,0) and (1,1) are clickable.
const TFormDescription& Description() {
    // Built on the first call and shared by every form. The third value of a control names its
    // parent, which is how B4 and E3 come to sit in the hidden region R1. Of the edits, E1 and E4
    // show, E2 is hidden itself and E3 through its parent. The last list ties a control's event to
    // a handler name, which must match a name that TEventForm registers.
    static const TFormDescription d{"f",
                                    "T",
                                    {},
                                    {{"B1", "TIWButton", "", {}},
                                     {"B2", "TIWButton", "", {}},
                                     {"B3", "TIWButton", "", {{"Visible", false}}},
                                     {"R1", "TIWRegion", "", {{"Visible", false}}},
                                     {"B4", "TIWButton", "R1", {}},
                                     {"B5", "TIWButton", "", {}},
                                     {"G1", "TIWGrid", "", {{"ColumnCount", 3}, {"RowCount", 3}}},
                                     {"L1", "TIWLabel", "", {{"Caption", "label"}}},
                                     {"E1", "TIWEdit", "", {{"Text", "was"}}},
                                     {"E2", "TIWEdit", "", {{"Text", "was"}, {"Visible", false}}},
                                     {"E3", "TIWEdit", "R1", {{"Text", "was"}}},
                                     {"E4", "TIWEdit", "", {{"Text", "was"}}}},
                                    {{"B1", "OnClick", "Click"},
                                     {"B3", "OnClick", "Click"},
                                     {"B4", "OnClick", "Click"},
                                     {"B5", "OnClick", "Throw"},
                                     {"G1", "OnCellClick", "Cell"}}};
    return d;
}

// A form whose handlers leave a trace in Ran, so that a test can tell which ran, for which control
// and in what order.
class TEventForm : public TIWAppForm {
  public:
    explicit TEventForm(TIWApplication* owner) : TIWAppForm(owner, Description()) {
        // Default member initializers run before the constructor's body, so the pointer set here
        // is not overwritten by nullptr afterwards.
        Bind(G1, "G1");
        Handler("Click", &TEventForm::Click);
        Handler("Throw", &TEventForm::Throw);
        Handler("Cell", &TEventForm::Cell);
    }
    TIWGrid* G1 = nullptr;
    // One entry for each handler run: "B1" for a click, "G1 1,1" for a cell as control, row and
    // column.
    std::vector<std::string> Ran;

    // The cast down is unchecked and relies on the sender being a control, as it is for the events
    // in the description.
    void Click(TObject* sender) { Ran.emplace_back(static_cast<TIWControl*>(sender)->Name()); }
    // Throws without adding to Ran, so only the exception shows that it ran.
    void Throw(TObject*) { throw std::runtime_error("handler failed"); }
    void Cell(TObject* sender, int row, int column) {
        Ran.push_back(std::string(static_cast<TIWControl*>(sender)->Name()) + " " +
                      std::to_string(row) + "," + std::to_string(column));
    }
};

// Builds a post's fields. nullopt leaves a field out altogether, while an empty string posts it
// with no value; the cases below need both.
web::TPostedFields Post(std::optional<std::u16string> event, std::optional<std::u16string> args) {
    web::TPostedFields fields{{"_token", u"t"}};
    if (event)
        fields.emplace_back("_event", *event);
    if (args)
        fields.emplace_back("_args", *args);
    return fields;
}

// Runs each event against a fresh form and compares the whole trace. An empty expectation means
// that no handler ran and that the call returned without throwing.
TEST(PostedEvent, RunsTheNamedHandlerOnlyForAShowingControlThatHasIt) {
    struct Case {
        const char* name;
        std::optional<std::u16string> event;
        std::optional<std::u16string> args;
        std::vector<std::string> ran;
    };
    // The page script posts "<control>.<event>" and, for a cell, "row,column".
    const Case cases[] = {
        {"button click", u"B1.OnClick", std::nullopt, {"B1"}},
        {"args are ignored by a click", u"B1.OnClick", u"9,9", {"B1"}},
        {"button without a handler", u"B2.OnClick", std::nullopt, {}},
        {"hidden button", u"B3.OnClick", std::nullopt, {}},
        {"button in a hidden region", u"B4.OnClick", std::nullopt, {}},
        {"event the button lacks", u"B1.OnCellClick", u"1,1", {}},
        {"click on a grid", u"G1.OnClick", std::nullopt, {}},
        {"click on a label", u"L1.OnClick", std::nullopt, {}},
        {"no such control", u"X9.OnClick", std::nullopt, {}},
        {"control name with a dot", u"R1.B1.OnClick", std::nullopt, {}},
        {"no event name", u"B1", std::nullopt, {}},
        {"empty event", u"", std::nullopt, {}},
        {"no event field", std::nullopt, std::nullopt, {}},
        {"clickable cell", u"G1.OnCellClick", u"1,1", {"G1 1,1"}},
        {"clickable header cell", u"G1.OnCellClick", u"0,0", {"G1 0,0"}},
        {"cell not clickable", u"G1.OnCellClick", u"1,2", {}},
        {"cell made on a read but not clickable", u"G1.OnCellClick", u"2,2", {}},
        {"row past the grid", u"G1.OnCellClick", u"3,1", {}},
        {"column past the grid", u"G1.OnCellClick", u"1,3", {}},
        {"negative row", u"G1.OnCellClick", u"-1,1", {}},
        {"no comma", u"G1.OnCellClick", u"1", {}},
        {"not numbers", u"G1.OnCellClick", u"a,b", {}},
        {"empty args", u"G1.OnCellClick", u"", {}},
        {"no args field", u"G1.OnCellClick", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new application and form for each case keep Ran and the clickable cells of one case
        // out of the next.
        TIWApplication app(u"127.0.0.1");
        TEventForm form(&app);
        form.Activate();
        // The grid has three rows and three columns, so indexes run from 0 to 2: "1,2" is inside
        // the grid but was never made clickable, while "3,1" and "1,3" lie outside it.
        form.G1->Cell(0, 0).SetClickable(true);
        form.G1->Cell(1, 1).SetClickable(true);
        // Setting a text touches cell (2,2) without making it clickable, so "2,2" has to be
        // refused for the missing flag rather than for a missing cell.
        form.G1->Cell(2, 2).SetText(u"plain");
        web::RunPostedEvent(form, Post(c.event, c.args));
        // Compares the full list, so a handler that ran twice would fail as well as one that did
        // not run.
        EXPECT_EQ(form.Ran, c.ran);
    }
}

TEST(PostedEvent, AHandlersExceptionReachesTheCaller) {
    TIWApplication app(u"127.0.0.1");
    TEventForm form(&app);
    form.Activate();
    // Expects the handler's own exception type, so RunPostedEvent may neither swallow it nor
    // replace it with an unrelated one.
    EXPECT_THROW(web::RunPostedEvent(form, Post(u"B5.OnClick", std::nullopt)), std::runtime_error);
}

// Records what the platform asks it to give back after each handler.
class TRecordingSession : public TIWUserSessionBase {
  public:
    // Keeps a reference to the test's list, because the session itself belongs to the application
    // once it is stored in Data.
    explicit TRecordingSession(std::vector<std::size_t>& asked) : asked_(asked) {}
    // Adds an entry for each call, so a repeated release shows up as a second entry.
    void ReleaseOutsize(std::size_t keep) noexcept override { asked_.push_back(keep); }

  private:
    std::vector<std::size_t>& asked_;
};

// Ties the release to the event being accepted for a showing control and not to a handler having
// run: B2 has no handler and still counts as fired, while hidden B3 and unknown X9 do not.
TEST(PostedEvent, TheUserSessionReleasesWhatItReadAfterEveryEvent) {
    struct Case {
        const char* name;
        std::u16string event;
        bool fired;
    };
    const Case cases[] = {
        {"a handler that returns", u"B1.OnClick", true},
        {"a handler that throws", u"B5.OnClick", true},
        {"an event without a handler", u"B2.OnClick", true},
        {"a hidden control's event", u"B3.OnClick", false},
        {"no such control", u"X9.OnClick", false},
    };
    // Taken from the memory policy, so the expectation follows the configured amount.
    const std::size_t keep = rtl::MemoryPolicy().KeptAfterEvent;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before app, and so destroyed after it: the session owned by app refers to this
        // list.
        std::vector<std::size_t> asked;
        TIWApplication app(u"127.0.0.1");
        app.Data = std::make_unique<TRecordingSession>(asked);
        TEventForm form(&app);
        form.Activate();
        // The throwing handler's exception is caught here so that the check below still runs. It
        // shows that the release happens while the exception leaves the call too.
        try {
            web::RunPostedEvent(form, Post(c.event, std::nullopt));
        } catch (const std::runtime_error&) {
        }
        // Exactly one request with the policy's amount, or none at all.
        EXPECT_EQ(asked, c.fired ? std::vector<std::size_t>{keep} : std::vector<std::size_t>{});
    }
}

TEST(PostedValues, ShowingEditsTakeTheirFieldsAndOthersKeepTheirText) {
    TIWApplication app(u"127.0.0.1");
    TEventForm form(&app);
    // E1 is posted twice to show that the first field wins; the others aim at controls that must
    // not change.
    const web::TPostedFields fields{{"E1", u"typed"}, {"E1", u"second"}, {"E2", u"typed"},
                                    {"E3", u"typed"}, {"L1", u"typed"},  {"_event", u"B1.OnClick"}};
    // The limit of 5 is just met by "typed". The second E1 field has six characters and the _event
    // value ten, yet the call succeeds, so the limit is applied only to the values that an edit
    // really takes.
    EXPECT_TRUE(web::ReadPostedValues(form, fields, 5));
    struct Case {
        const char* name;
        const char* control;
        std::u16string text;
    };
    const Case cases[] = {
        {"showing edit, the first of its fields", "E1", u"typed"},
        {"hidden edit", "E2", u"was"},
        {"edit in a hidden region", "E3", u"was"},
        {"edit with no field", "E4", u"was"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cast is unchecked: every name in the cases must be an edit in the form's
        // description.
        EXPECT_EQ(static_cast<TIWEdit*>(form.FindControl(c.control))->Text(), c.text);
    }
    EXPECT_EQ(static_cast<TIWLabel*>(form.FindControl("L1"))->Caption(), u"label")
        << "a label takes nothing from a post";
    EXPECT_TRUE(form.Ran.empty()) << "reading values runs no event";
}

// Shows that a post is taken whole or not at all, wherever the value that is too long stands among
// the fields.
TEST(PostedValues, AValueOverTheLimitChangesNoControl) {
    struct Case {
        const char* name;
        web::TPostedFields fields;
        bool taken;
    };
    // In the second case E1's five characters are within the limit and come first, but E4's six
    // make the call return false and E1 must still read "was". So all lengths have to be checked
    // before any control is set.
    const Case cases[] = {
        {"both at the limit", {{"E1", u"12345"}, {"E4", u"abcde"}}, true},
        {"the later one over it", {{"E1", u"12345"}, {"E4", u"abcdef"}}, false},
        {"the earlier one over it", {{"E1", u"123456"}, {"E4", u"abcde"}}, false},
        {"a hidden edit's field over it is not read", {{"E1", u"12345"}, {"E2", u"abcdef"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TIWApplication app(u"127.0.0.1");
        TEventForm form(&app);
        EXPECT_EQ(web::ReadPostedValues(form, c.fields, 5), c.taken);
        const auto* e1 = static_cast<TIWEdit*>(form.FindControl("E1"));
        // Relies on E1 being the first field in each case. When the post is refused the text from
        // the description must remain.
        EXPECT_EQ(e1->Text(), c.taken ? c.fields[0].second : u"was");
    }
}

// A post's body read into its fields: the escapes, '+', what is malformed,
// and the UTF-8 beneath, whichever of them a name or a value holds.
TEST(PostedFields, BodiesDecodeToTheirFieldsInOrder) {
    using Fields = std::vector<std::pair<std::string, rtl::String>>;
    // The expected names are byte strings and the expected values UTF-16, as a name keeps its
    // bytes while a value is decoded from UTF-8.
    struct Case {
        const char* what;
        std::string body;
        Fields fields;
    } cases[] = {
        {"empty", "", {}},
        {"plain pairs",
         "_event=B1.OnClick&E1=Smith",
         {{"_event", u"B1.OnClick"}, {"E1", u"Smith"}}},
        {"'+' is a space, in names too", "a+b=c+d", {{"a b", u"c d"}}},
        {"escapes in either case", "E%31=%4a%4F", {{"E1", u"JO"}}},
        {"an escaped '&' and '=' stay in their field",
         "E1=a%26b%3Dc&E2=",
         {{"E1", u"a&b=c"}, {"E2", u""}}},
        {"malformed escapes kept as they stand", "E1=%zz%4&E2=%", {{"E1", u"%zz%4"}, {"E2", u"%"}}},
        {"an escape at the very end", "E1=x%41", {{"E1", u"xA"}}},
        {"no '=': an empty value", "E1&E2=v", {{"E1", u""}, {"E2", u"v"}}},
        {"the first '=' splits", "E1==a=", {{"E1", u"=a="}}},
        {"empty pieces dropped", "&&E1=v&&", {{"E1", u"v"}}},
        {"UTF-8 as sent and as escapes", "E1=J\xc3\xa9r%C3%B4me", {{"E1", u"J\u00e9r\u00f4me"}}},
        {"invalid UTF-8 becomes U+FFFD", "E1=a%FFb\xc3", {{"E1", u"a\ufffdb\ufffd"}}},
        {"a name keeps its bytes", "%C3%A9=1", {{"\xc3\xa9", u"1"}}},
    };
    // Pieces are split at '&' and at their first '=' before escapes are decoded: "E1=a%26b%3Dc"
    // stays one field with the value "a&b=c". A '%' without two hex digits after it stays as text,
    // so "%zz%4" comes back unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(web::DecodeFormFields(c.body), c.fields);
    }
    // Many fields: all of them, past the room taken at once.
    std::string body;
    // Each piece starts with '&', so the body opens with an empty piece, which is dropped; 200
    // fields remain, F0 to F199.
    for (int i = 0; i < 200; ++i) body += "&F" + std::to_string(i) + "=v" + std::to_string(i);
    const Fields many = web::DecodeFormFields(body);
    // Stops the test on a wrong size, because the next lines index element 199.
    ASSERT_EQ(many.size(), 200u);
    EXPECT_EQ(many[199].first, "F199");
    EXPECT_EQ(many[199].second, u"v199");
}

}  // namespace
