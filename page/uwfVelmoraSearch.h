#pragma once
// The results enquiry page: log in, search patients by name, list the matches
// in the results grid, and tell which cell was clicked.
#include <string>
#include <string_view>

#include "platform/web/form/appform.h"
#include "platform/web/form/controls.h"

class TIWUserSession;

class TwfVelmoraSearch : public TIWAppForm {
  public:
    explicit TwfVelmoraSearch(TIWApplication* AOwner);

    TIWRegion* IWRegion1 = nullptr;
    TIWEdit* IWEdit1 = nullptr;
    TIWEdit* IWEdit2 = nullptr;
    TIWButton* IWButton1 = nullptr;
    TIWImage* IWImage1 = nullptr;
    TIWLabel* IWLUsername = nullptr;
    TIWLabel* IWLPassword = nullptr;
    TIWRegion* IWRegion2 = nullptr;
    TIWLabel* IWLLoggedInUser = nullptr;
    TIWLabel* IWLUserDisplayName = nullptr;
    TIWRegion* IWRegion3 = nullptr;
    TIWEdit* IWEdURNumber = nullptr;
    TIWEdit* IWEdLabNumber = nullptr;
    TIWButton* IWButton2 = nullptr;
    TIWLabel* IWLUrNumber = nullptr;
    TIWLabel* IWLabel2 = nullptr;
    TIWLabel* IWLEnquiryLabel = nullptr;
    TIWEdit* IWEdPtName = nullptr;
    TIWEdit* IWEdDoctor = nullptr;
    TIWLabel* IWLabel1 = nullptr;
    TIWLabel* IWLabel3 = nullptr;
    TIWEdit* IWEdDOB = nullptr;
    TIWEdit* IWEdWard = nullptr;
    TIWLabel* IWLabel4 = nullptr;
    TIWLabel* IWLabel5 = nullptr;
    TIWRegion* IWRSearchGrid = nullptr;
    TIWGrid* IWGrid1 = nullptr;
    TIWButton* iWBtnPrev = nullptr;
    TIWButton* IWBtnNext = nullptr;
    TIWLabel* IWLTOP = nullptr;

    // The user session of this browser session; not owned.
    TIWUserSession* session = nullptr;

    void IWButton1Click(TObject* Sender);
    void IWButton2Click(TObject* Sender);
    void DoSearch();
    void ManageSearchResponse();
    void IWAppFormCreate(TObject* Sender);
    void IWGrid1CellClick(TObject* ASender, int ARow, int AColumn);
};

// The page module's start-up work: links the style sheet of
// VELMORA_STYLESHEET_HOST's value (throws rtl::Exception with a clear message
// when it is not as StyleSheetURLFor takes), serves the built-in style sheet
// when the value is empty, and registers the page as the main page. Runs once,
// before the server starts; later calls do nothing. Returns the style sheet's
// address as the page links it.
std::string InitializeVelmoraSearchModule(std::string_view styleSheetHost = {});

// The style sheet's address for a VELMORA_STYLESHEET_HOST value (empty: the
// page's own server; host[:port]: over http; https://host[:port] or
// http://host[:port]: that scheme). Throws rtl::Exception for any other value.
std::string StyleSheetURLFor(std::string_view host);
