/*
 * Supplies the page and the server controller that the web tests run against, and the probe
 * through which their handlers report. Two static descriptions hold the controls, property values
 * and event names; the constructors hand them to the base classes and then tie fields and methods
 * to the same names. A new session first gets its user data from the controller, which the page's
 * create handler then looks up. Clicks arrive on server threads and record events, change controls
 * or run a function that a test has put into the probe. Tests and handlers share that one probe,
 * so it has to be reset before a server starts.
 */
#include "tests/integration/web/test_form.h"

#include "platform/rtl/exception.h"
#include "tests/support/test_picture.h"

namespace {

// Each control row gives a name, a class, a parent and property values; an empty parent puts the
// control directly on the page. The last list maps a control's event to a handler name, with an
// empty control name for the page itself. A renamed control or handler must also be changed in the
// TTestForm constructor, which looks both up by string.
const TFormDescription& TestFormDescription() {
    // Built once, on the first call, and then shared by all forms. Initialisation of a local
    // static is thread-safe, which matters because sessions can start on several threads.
    static const TFormDescription d{
        "wfTest",
        "TTestForm",
        {{"Width", 640},
         {"Height", 480},
         {"Title", "Test page"},
         {"LockOnSubmit", true},
         {"LockUntilLoaded", true},
         {"RenderInvisibleControls", false},
         {"StyleSheet.URL", "http://styles.test:8080/velmora/css/velmora.css"},
         {"XPTheme", true}},
        {
            testsupport::PictureRow(),
            {"IWRegion1",
             "TIWRegion",
             "",
             {{"Left", 152},
              {"Top", 181},
              {"Width", 433},
              {"Height", 138},
              {"ZIndex", 1000},
              {"BorderStyle", "solid"},
              {"BorderWidth", 1}}},
            {"IWEdit1",
             "TIWEdit",
             "IWRegion1",
             {{"Left", 124},
              {"Top", 26},
              {"Width", 273},
              {"Height", 25},
              {"TabOrder", 0},
              {"Font.Family", "Verdana, Helvetica, Sans-Serif"},
              {"Font.Size", 10}}},
            {"IWEdit2",
             "TIWEdit",
             "IWRegion1",
             {{"Left", 124},
              {"Top", 57},
              {"Width", 273},
              {"Height", 25},
              {"TabOrder", 1},
              {"Masked", true}}},
            {"IWButton1",
             "TIWButton",
             "IWRegion1",
             {{"Left", 323},
              {"Top", 96},
              {"Width", 75},
              {"Height", 25},
              {"TabOrder", 2},
              {"Caption", "Login..."},
              {"Color", "clBtnFace"}}},
            {"IWButton2", "TIWButton", "IWRegion1", {{"Caption", "Throw"}, {"TabOrder", 3}}},
            {"IWButton3", "TIWButton", "IWRegion1", {{"Caption", "Slow"}}},
            {"IWButton4", "TIWButton", "IWRegion1", {{"Caption", "Renew"}}},
            {"IWButton5", "TIWButton", "IWRegion1", {{"Caption", "Messages"}}},
            {"IWButton6", "TIWButton", "IWRegion1", {{"Caption", "Hostile"}}},
            {"IWButton7", "TIWButton", "IWRegion1", {{"Caption", "Act"}}},
            {"IWLabel1",
             "TIWLabel",
             "IWRegion1",
             {{"Left", 21},
              {"Top", 32},
              {"Width", 97},
              {"Height", 19},
              {"Caption", "User Name"},
              {"Font.Family", "Verdana, Helvetica, Sans-Serif"},
              {"Font.Size", 12},
              {"Font.Bold", true}}},
            {"IWRegion2",
             "TIWRegion",
             "",
             {{"Left", 3},
              {"Top", 47},
              {"Width", 782},
              {"Height", 91},
              {"Visible", false},
              {"Color", "clMenuBar"}}},
            {"IWEdit3", "TIWEdit", "IWRegion2", {{"Text", "inside a hidden region"}}},
            {"IWGrid1",
             "TIWGrid",
             "",
             {{"Left", 3},
              {"Top", 338},
              {"Width", 776},
              {"Height", 120},
              {"ColumnCount", 1},
              {"RowCount", 1},
              {"Lines", "tlRows"},
              {"BorderSize", 1},
              {"CellPadding", 0},
              {"CellSpacing", 0},
              {"UseFrame", true}}},
        },
        {{"", "OnCreate", "IWAppFormCreate"},
         {"IWButton1", "OnClick", "IWButton1Click"},
         {"IWButton2", "OnClick", "IWButton2Click"},
         {"IWButton3", "OnClick", "IWButton3Click"},
         {"IWButton4", "OnClick", "IWButton4Click"},
         {"IWButton5", "OnClick", "IWButton5Click"},
         {"IWButton6", "OnClick", "IWButton6Click"},
         {"IWButton7", "OnClick", "IWButton7Click"},
         {"IWGrid1", "OnCellClick", "IWGrid1CellClick"}},
    };
    return d;
}

// Describes a controller without controls and with a single event. The controller of
// start_probe.cpp writes its own port into Settings after these values have gone to the base.
const TFormDescription& TestControllerDescription() {
    static const TFormDescription d{
        "IWServerController",
        "TTestController",
        {{"AppName", "TestApp"},
         {"CharSet", "UTF-8"},
         {"Compression.Enabled", false},
         {"Description", "Web layer tests"},
         {"ExceptionDisplayMode", "smAlert"},
         {"InternalFilesURL", "/"},
         {"Port", 0},
         {"SessionTimeout", 20},
         {"ShowLoadingAnimation", true},
         {"SSLOptions.Port", 0},
         {"Version", "1.0"},
         {"Height", 310},
         {"Width", 342}},
        {},
        {{"", "OnNewSession", "IWServerControllerBaseNewSession"}},
    };
    return d;
}

// Atomic because sessions can begin on several threads at once. ResetProbe leaves it alone, so
// serials stay distinct across all tests of one program run.
std::atomic<int> nextSerial{1};

}  // namespace

Probe& TheProbe() {
    static Probe p;
    return p;
}

// The lock guards the event list and the two functions; the counters are atomic by themselves.
// Call it only while no handler runs: a slow handler still inside would lower the zeroed count to
// -1 on its way out. Emptying slow and act makes their buttons do nothing extra.
void ResetProbe() {
    Probe& p = TheProbe();
    const std::scoped_lock guard(p.lock);
    p.events.clear();
    p.sessionsFreed = 0;
    p.clicks = 0;
    p.inside = 0;
    p.maxInside = 0;
    p.slow = nullptr;
    p.act = nullptr;
}

// Runs on whichever thread frees the session, hence the atomic counter.
TTestUserSession::~TTestUserSession() {
    ++TheProbe().sessionsFreed;
}

// The description goes to the base before anything is bound. Every string here has to match a
// control name or a handler name in TestFormDescription.
TTestForm::TTestForm(TIWApplication* AOwner) : TIWAppForm(AOwner, TestFormDescription()) {
    Bind(IWImage1, "IWImage1");
    Bind(IWRegion1, "IWRegion1");
    Bind(IWEdit1, "IWEdit1");
    Bind(IWEdit2, "IWEdit2");
    Bind(IWButton1, "IWButton1");
    Bind(IWButton2, "IWButton2");
    Bind(IWButton3, "IWButton3");
    Bind(IWButton4, "IWButton4");
    Bind(IWButton5, "IWButton5");
    Bind(IWButton6, "IWButton6");
    Bind(IWButton7, "IWButton7");
    Bind(IWLabel1, "IWLabel1");
    Bind(IWRegion2, "IWRegion2");
    Bind(IWEdit3, "IWEdit3");
    Bind(IWGrid1, "IWGrid1");
    Handler("IWAppFormCreate", &TTestForm::IWAppFormCreate);
    Handler("IWButton1Click", &TTestForm::IWButton1Click);
    Handler("IWButton2Click", &TTestForm::IWButton2Click);
    Handler("IWButton3Click", &TTestForm::IWButton3Click);
    Handler("IWButton4Click", &TTestForm::IWButton4Click);
    Handler("IWButton5Click", &TTestForm::IWButton5Click);
    Handler("IWButton6Click", &TTestForm::IWButton6Click);
    Handler("IWButton7Click", &TTestForm::IWButton7Click);
    Handler("IWGrid1CellClick", &TTestForm::IWGrid1CellClick);
}

void TTestForm::IWAppFormCreate(TObject*) {
    // The cast gives null both when the session has no data and when the data is of another type.
    // The pointer does not own anything: the application's Data does.
    session = dynamic_cast<TTestUserSession*>(WebApplication->Data.get());
    TheProbe().Record(session != nullptr ? "create with data" : "create without data");
    // A grid of 3 rows: a header and two clickable rows.
    IWGrid1->SetColumnCount(2);
    // The description starts the grid at 1 by 1, so both sizes must be set before the other cells
    // are addressed.
    IWGrid1->SetRowCount(3);
    IWGrid1->Cell(0, 0).SetText(u"Col A");
    IWGrid1->Cell(0, 1).SetText(u"Col B");
    IWGrid1->Cell(0, 0).SetBGColor(0xA9A9A9);
    // Starts at 1 to leave the header row unclickable. The bounds repeat the 3 rows and 2 columns
    // set above; the first cell filled is "r1c0".
    for (int r = 1; r < 3; ++r) {
        for (int c = 0; c < 2; ++c) {
            IWGrid1->Cell(r, c).SetText(
                rtl::FromAscii("r" + std::to_string(r) + "c" + std::to_string(c)));
            IWGrid1->Cell(r, c).SetClickable(true);
            IWGrid1->Cell(r, c).SetWidth(u"100");
        }
    }
}

void TTestForm::IWButton1Click(TObject* Sender) {
    ++TheProbe().clicks;
    // Comparing Sender with the bound field shows whether the event was delivered with the right
    // control.
    TheProbe().Record(Sender == IWButton1 ? "click from IWButton1" : "click from elsewhere");
    // The bar separates the two edits, so "other" in the first and nothing in the second gives
    // "other|".
    IWLabel1->SetCaption(rtl::String(IWEdit1->Text()) + u"|" + rtl::String(IWEdit2->Text()));
}

void TTestForm::IWButton2Click(TObject*) {
    // The text holds tags, quotes and an ampersand, so it reaches the user intact only if it is
    // escaped on the way.
    throw rtl::Exception("The handler failed: <b>\"bad\"</b> & more");
}

void TTestForm::IWButton3Click(TObject*) {
    Probe& p = TheProbe();
    const int now = ++p.inside;
    int seen = p.maxInside.load();
    // Raises the maximum without a lock. A failed exchange reloads seen: with now at 3 and seen at
    // 2, another thread may store 4 first, after which seen is 4 and the loop ends, keeping the 4.
    while (now > seen && !p.maxInside.compare_exchange_weak(seen, now)) {
    }
    std::function<void()> slow;
    {
        // Copies the function under the lock and calls it outside. Held during the call, the lock
        // would let only one slow handler run at a time, and a function that calls Record would
        // block on it.
        const std::scoped_lock guard(p.lock);
        slow = p.slow;
    }
    if (slow)
        slow();
    // Reached only if slow returns normally, so a function put there must not throw if the counts
    // are to stay right.
    --p.inside;
    ++p.clicks;
}

void TTestForm::IWButton4Click(TObject*) {
    WebApplication->RenewSessionId();
}

void TTestForm::IWButton5Click(TObject*) {
    WebApplication->ShowMessage(u"first");
    // A second message in the same event, with a line break and quotes, has to arrive whole and
    // after the first.
    WebApplication->ShowMessage(u"second\r\n\"line\"");
}

void TTestForm::IWButton6Click(TObject*) {
    // One text goes to five places: a label, a button, an edit, a clickable grid cell and an
    // alert. The changed controls keep it for later pages of the session.
    const rtl::String h = rtl::Utf8ToText(kHostile);
    IWLabel1->SetCaption(h);
    IWButton1->SetCaption(h);
    IWEdit1->SetText(h);
    IWGrid1->Cell(1, 1).SetText(h);
    WebApplication->ShowMessage(h);
}

void TTestForm::IWButton7Click(TObject*) {
    std::function<void(TTestForm&)> act;
    {
        // Copied under the lock and run outside it, so the function may use the probe itself.
        // Whatever it throws leaves this handler like an exception of its own.
        const std::scoped_lock guard(TheProbe().lock);
        act = TheProbe().act;
    }
    if (act)
        act(*this);
}

void TTestForm::IWGrid1CellClick(TObject* ASender, int ARow, int AColumn) {
    // A click on the first body cell records "cell 1,0 from grid" and shows "clicked r1c0".
    TheProbe().Record("cell " + std::to_string(ARow) + "," + std::to_string(AColumn) +
                      (ASender == IWGrid1 ? " from grid" : " from elsewhere"));
    WebApplication->ShowMessage(u"clicked " + IWGrid1->Cell(ARow, AColumn).Text());
}

TTestController::TTestController() : TIWServerControllerBase(TestControllerDescription()) {
    Handler("IWServerControllerBaseNewSession", &TTestController::IWServerControllerBaseNewSession);
}

void TTestController::IWServerControllerBaseNewSession(TIWApplication* ASession,
                                                       std::unique_ptr<TIWAppForm>& VMainForm) {
    // Records whether a page was already present when the session began.
    TheProbe().Record(VMainForm ? "new-session with a page" : "new-session");
    auto data = std::make_unique<TTestUserSession>();
    data->Serial = nextSerial++;
    // The session takes ownership here. This has to happen before the page's create handler runs,
    // or that handler records "create without data".
    ASession->Data = std::move(data);
}
