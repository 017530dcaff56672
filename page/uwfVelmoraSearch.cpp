#include "page/uwfVelmoraSearch.h"

#include <mutex>

#include "app/UserSessionUnit.h"
#include "embedded/favicon_ico.h"
#include "embedded/velmora_css.h"
#include "page/replylayouts.h"
#include "page/wfVelmoraSearchForm.h"
#include "platform/rtl/parse.h"
#include "platform/web/form/application.h"
#include "platform/web/form/notice.h"
#include "platform/web/http/files.h"
#include "text/velmoraencrypt.h"

namespace {

constexpr std::string_view kStyleSheetPath = "/velmora/css/velmora.css";
constexpr TColor kHeaderColor = 0xA9A9A9;

// The grid's columns: header text and share of the grid's width; the last
// column takes what the others leave, so the widths add up to the grid's width.
struct Column {
    const char16_t* header;
    double share;
};
constexpr Column kColumns[] = {
    {u"UR No", 0.1}, {u"Name", 0.3}, {u"Sex", 0.05}, {u"DOB", 0.15}, {u"Address", 0.0}};
constexpr int kColumnCount = 5;
constexpr int kNameColumn = 1;

bool ValidHostName(std::string_view host) {
    if (host.empty() || host.size() > 253)
        return false;
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!ok)
            return false;
    }
    return host.front() != '-' && host.front() != '.';
}

bool ValidPort(std::string_view port) {
    return rtl::ParseDecimal(port, 1, 65535).has_value();
}

}  // namespace

std::string StyleSheetURLFor(std::string_view value) {
    if (value.empty())
        return std::string(kStyleSheetPath);
    // A bare host is linked over plain HTTP; behind TLS it needs https:// to
    // avoid being blocked as mixed content.
    std::string_view scheme = "http://";
    std::string_view host = value;
    for (std::string_view given : {std::string_view("https://"), std::string_view("http://")}) {
        if (host.rfind(given, 0) == 0) {
            scheme = given;
            host.remove_prefix(given.size());
            break;
        }
    }
    const std::size_t colon = host.find(':');
    const std::string_view name = host.substr(0, colon);
    if (!ValidHostName(name) ||
        (colon != std::string_view::npos && !ValidPort(host.substr(colon + 1)))) {
        throw rtl::Exception(
            "VELMORA_STYLESHEET_HOST must be host, host:port or https://host[:port]; the value "
            "set is not");
    }
    return std::string(scheme) + std::string(host) + std::string(kStyleSheetPath);
}

std::string InitializeVelmoraSearchModule(std::string_view styleSheetHost) {
    static std::once_flag once;
    static std::string linked;
    std::call_once(once, [styleSheetHost] {
        const std::string url = StyleSheetURLFor(styleSheetHost);
        SetVelmoraStyleSheetURL(url);
        linked = url;
        if (styleSheetHost.empty()) {
            web::RegisterBuiltInFile(std::string(kStyleSheetPath), "text/css; charset=utf-8",
                                     embedded::velmora_css());
        }
        web::RegisterBuiltInFile("/favicon.ico", "image/x-icon", embedded::favicon_ico());
        // The server's own pages (a session that has ended, a busy server)
        // look like this one.
        web::SetNoticeLook(kVelmoraPageTitle, url);
        TIWAppForm::SetAsMainForm<TwfVelmoraSearch>();
    });
    return linked;
}

TwfVelmoraSearch::TwfVelmoraSearch(TIWApplication* AOwner)
    : TIWAppForm(AOwner, wfVelmoraSearchDescription()) {
    Bind(IWRegion1, "IWRegion1");
    Bind(IWEdit1, "IWEdit1");
    Bind(IWEdit2, "IWEdit2");
    Bind(IWButton1, "IWButton1");
    Bind(IWImage1, "IWImage1");
    Bind(IWLUsername, "IWLUsername");
    Bind(IWLPassword, "IWLPassword");
    Bind(IWRegion2, "IWRegion2");
    Bind(IWLLoggedInUser, "IWLLoggedInUser");
    Bind(IWLUserDisplayName, "IWLUserDisplayName");
    Bind(IWRegion3, "IWRegion3");
    Bind(IWEdURNumber, "IWEdURNumber");
    Bind(IWEdLabNumber, "IWEdLabNumber");
    Bind(IWButton2, "IWButton2");
    Bind(IWLUrNumber, "IWLUrNumber");
    Bind(IWLabel2, "IWLabel2");
    Bind(IWLEnquiryLabel, "IWLEnquiryLabel");
    Bind(IWEdPtName, "IWEdPtName");
    Bind(IWEdDoctor, "IWEdDoctor");
    Bind(IWLabel1, "IWLabel1");
    Bind(IWLabel3, "IWLabel3");
    Bind(IWEdDOB, "IWEdDOB");
    Bind(IWEdWard, "IWEdWard");
    Bind(IWLabel4, "IWLabel4");
    Bind(IWLabel5, "IWLabel5");
    Bind(IWRSearchGrid, "IWRSearchGrid");
    Bind(IWGrid1, "IWGrid1");
    Bind(iWBtnPrev, "iWBtnPrev");
    Bind(IWBtnNext, "IWBtnNext");
    Bind(IWLTOP, "IWLTOP");
    Handler("IWButton1Click", &TwfVelmoraSearch::IWButton1Click);
    Handler("IWButton2Click", &TwfVelmoraSearch::IWButton2Click);
    Handler("IWAppFormCreate", &TwfVelmoraSearch::IWAppFormCreate);
    Handler("IWGrid1CellClick", &TwfVelmoraSearch::IWGrid1CellClick);
}

void TwfVelmoraSearch::IWAppFormCreate(TObject* /*Sender*/) {
    session = dynamic_cast<TIWUserSession*>(WebApplication->Data.get());
    if (session == nullptr)
        throw rtl::Exception("The browser session has no user session");
}

void TwfVelmoraSearch::IWButton1Click(TObject* /*Sender*/) {
    TMMessage& m = session->MMessage;
    m.Mtype = kMtypeUserIdQ;
    m.sUserId = IWEdit1->Text();
    m.sUserPassword = IWEdit2->Text();
    m.sTerminalId = WebApplication->IP();
    const ExchangeOutcome outcome = session->ExchangeMessage();

    // Only a complete login reply can accept a login; anything else is refused
    // as a bad password is: the page stays as it was and nothing is shown.
    if (outcome != ExchangeOutcome::Ok || !HoldsLoginLayout(m.DataBlock) ||
        SaysBadPassword(m.DataBlock)) {
        return;
    }
    m.sAccessLevel = ScrambleText(LoginAccessLevel(m.DataBlock), ScrambleKey());
    IWLLoggedInUser->SetCaption(IWEdit1->Text());
    IWLUserDisplayName->SetCaption(u"ok Logged ON");
    IWRegion1->SetVisible(false);
    IWImage1->SetVisible(false);
    IWRegion3->SetVisible(true);
    // The keyboard goes on where the work does: the search panel's first edit.
    ActiveControl = IWEdURNumber;
    WebApplication->RenewSessionId();
}

void TwfVelmoraSearch::IWButton2Click(TObject* /*Sender*/) {
    IWRSearchGrid->SetVisible(false);
    DoSearch();
    // To the first patient when the search found any, else back to the name
    // to search for.
    if (IWRSearchGrid->Visible() && IWGrid1->RowCount() > 1)
        ActiveControl = IWGrid1;
    else
        ActiveControl = IWEdPtName;
}

void TwfVelmoraSearch::DoSearch() {
    TMMessage& m = session->MMessage;
    m.sRecordCount = u"20";
    // An empty name leaves the previous request as it was, and it goes out again.
    if (!IWEdPtName->Text().empty()) {
        m.Mtype = kMtypePatQ;
        m.sUrCode.clear();
        m.sSearchText = IWEdPtName->Text();
        m.sIndexName = u"N";
    }
    if (session->ExchangeMessage() == ExchangeOutcome::Ok)
        ManageSearchResponse();
}

void TwfVelmoraSearch::ManageSearchResponse() {
    TMMessage& m = session->MMessage;
    const TDataBlock& reply = m.DataBlock;

    if (session->ResponseMsgType == kPatientDetailsReply) {
        const PatientDetailsReply details = ReadPatientDetails(reply);
        m.sUrCode = details.UrCode;
        TPatientDetails& p = session->PatientDetails;
        p.Surname = details.Surname;
        p.GivenName = details.GivenName;
        p.Gender = details.Gender;
        p.DOB = details.DOB;
        p.Address = details.Address;
        IWLTOP->SetCaption(PatientDetailsCaption(details));
        return;
    }
    if (session->ResponseMsgType != kPatientListReply)
        return;

    // The count is read first: when it is not a number the error reaches the
    // user and the grid stays as it was.
    // Every cell is set again below, so the grid starts empty, in the room its
    // last list took.
    const std::int32_t rows = PatientListRows(reply);
    IWGrid1->ResetCells(kColumnCount, rows + 1);

    const int width = IWGrid1->Width();
    int used = 0;
    for (int c = 0; c < kColumnCount; ++c) {
        TIWGridCell cell = IWGrid1->Cell(0, c);
        const int w =
            c + 1 < kColumnCount ? static_cast<int>(width * kColumns[c].share) : width - used;
        used += w;
        cell.SetText(kColumns[c].header);
        cell.SetWidth(rtl::IntToStr(w));
        cell.SetBGColor(kHeaderColor);
    }

    // The rows go from the reply's bytes into the grid's cells.
    PatientRow row;
    for (std::int32_t i = 0; i < rows; ++i) {
        ReadPatientRow(reply, i, row);
        const std::string_view texts[kColumnCount] = {row.UrNumber, row.Name, row.Sex, row.DOB,
                                                      row.Address};
        IWGrid1->SetRowLatin1(i + 1, texts, true);
    }
    IWRSearchGrid->SetVisible(true);
}

void TwfVelmoraSearch::IWGrid1CellClick(TObject* /*ASender*/, int ARow, int AColumn) {
    const auto cell = IWGrid1->FindCell(ARow, AColumn);
    if (!cell || !cell->Clickable())
        return;
    rtl::String message =
        u"Ok, you just clicked on the cell containing \r\n\"" + cell->Text() + u"\"";
    if (AColumn != kNameColumn) {
        const auto name = IWGrid1->FindCell(ARow, kNameColumn);
        message += u" for Patient " + (name ? name->Text() : rtl::String());
    }
    WebApplication->ShowMessage(message);
}
