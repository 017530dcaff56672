#pragma once
// TIWAppForm: an application form (a page), built from its form description.
//
// A page class derives from TIWAppForm, declares its controls as pointer fields
// and its handlers as member functions, and in its constructor binds both by
// name:
//
//   class TMyPage : public TIWAppForm {
//   public:
//       explicit TMyPage(TIWApplication* AOwner);
//       TIWEdit* IWEdit1 = nullptr;
//       TIWButton* IWButton1 = nullptr;
//       void IWButton1Click(TObject* Sender);
//       void IWGrid1CellClick(TObject* ASender, int ARow, int AColumn);
//   };
//   TMyPage::TMyPage(TIWApplication* AOwner) : TIWAppForm(AOwner, MyPageDescription()) {
//       Bind(IWEdit1, "IWEdit1");
//       Bind(IWButton1, "IWButton1");
//       Handler("IWButton1Click", &TMyPage::IWButton1Click);
//       Handler("IWGrid1CellClick", &TMyPage::IWGrid1CellClick);
//   }
//   // once, at start-up: TIWAppForm::SetAsMainForm<TMyPage>();
//
// The description must outlive the page (a static table is the usual form).
// The base constructor creates every control of the description (in row
// order) and applies the form's settings. After the page's constructor has run,
// the platform wires the description's event rows to the registered handlers
// and then fires OnCreate. Bind throws EFormDescriptionError when the
// description has no component of that name and class; wiring throws it when
// an event row names a handler that was not registered, or one of the wrong kind.
//
// Form settings read from the description:
//   Width, Height (int: design size); Title (text); LockOnSubmit, LockUntilLoaded
//   (bool, default true); RenderInvisibleControls (bool, default false: hidden
//   controls are not sent; true: sent with display:none, masked texts still
//   never sent); StyleSheet.URL (text: linked into the page, may be empty);
//   Background.Color (colour).
// Accepted without effect: ShowHint, XPTheme, HandleTabs, LeftToRight,
//   AllowPageAccess, ConnectionMode, SupportedBrowsers, Background.Fixed,
//   DesignLeft, DesignTop, OldCreateOrder, PixelsPerInch, TextHeight.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/form/controls.h"
#include "platform/web/form/formdescription.h"

// The session that owns the form (application.h).
class TIWApplication;

class TIWAppForm;
// Makes a session's page; the platform then wires its events and fires OnCreate.
using TIWFormFactory = std::function<std::unique_ptr<TIWAppForm>(TIWApplication* owner)>;

class TIWAppForm : public TObject {
  public:
    ~TIWAppForm() override;

    // The session this page belongs to.
    TIWApplication* const WebApplication;
    // Fired once, after the page's constructor and the wiring of its events.
    TNotifyEvent OnCreate;

    // Page settings (see the header comment).
    std::string Name;
    int Width = 0, Height = 0;
    rtl::String Title;
    bool LockOnSubmit = true;
    bool LockUntilLoaded = true;
    bool RenderInvisibleControls = false;
    std::string StyleSheetURL;
    TColor BackgroundColor = clNone;

    // The control the browser gives the focus when the page loads; null, or a
    // control that is not showing: none. An event post sets it to the control
    // that posted, before the handler runs, so the keyboard stays where it was
    // unless the handler moves it on (to where the work goes next).
    TIWControl* ActiveControl = nullptr;
    // Which part of ActiveControl: the arguments of the event that set it (a
    // grid's "row,column"); empty, or none matching: the control's first.
    rtl::String ActivePart;

    // Registers T as the page every new session shows first (unless the
    // new-session handler supplies another). Call during start-up, before the
    // server starts; a later call replaces the earlier one.
    template <class T>
    static void SetAsMainForm() {
        SetMainFormFactory([](TIWApplication* owner) -> std::unique_ptr<TIWAppForm> {
            return std::make_unique<T>(owner);
        });
    }
    static void SetMainFormFactory(TIWFormFactory factory);
    // A copy of the registered factory, taken under its lock (empty when none
    // was registered), so a later registration cannot change it while in use.
    static TIWFormFactory MainFormFactory();

    // Every control, in creation order.
    const std::vector<std::unique_ptr<TIWControl>>& Controls() const { return controls_.List; }
    // The control of that name, or null.
    TIWControl* FindControl(std::string_view name) const;

    // Wires the description's event rows and fires OnCreate; the platform calls
    // this once for each page it is given. Safe to call again (does nothing).
    void Activate();

  protected:
    TIWAppForm(TIWApplication* AOwner, const TFormDescription& description);

    template <class T>
    void Bind(T*& field, std::string_view name) {
        field = dynamic_cast<T*>(FindControl(name));
        if (field == nullptr)
            BindFailed(name);
    }
    template <class F>
    void Handler(std::string_view name, void (F::*method)(TObject*)) {
        AddNotifyHandler(
            name, [this, method](TObject* sender) { (static_cast<F*>(this)->*method)(sender); });
    }
    template <class F>
    void Handler(std::string_view name, void (F::*method)(TObject*, int, int)) {
        AddCellHandler(name, [this, method](TObject* sender, int row, int column) {
            (static_cast<F*>(this)->*method)(sender, row, column);
        });
    }

  private:
    void AddNotifyHandler(std::string_view name, TNotifyEvent handler);
    void AddCellHandler(std::string_view name, TIWGridCellClickEvent handler);
    [[noreturn]] void BindFailed(std::string_view name) const;
    using TDescribedControls = std::vector<web::TDescribedControl>;
    // What each row says; throws EFormDescriptionError as the header says.
    TDescribedControls ReadControls(const std::string& formWhere) const;
    void LinkLabels(const std::string& formWhere, TDescribedControls& described) const;

    const TFormDescription& description_;
    // What each control's description row says, shared with every other form
    // made from an equal description.
    std::shared_ptr<const TDescribedControls> described_;
    web::TFormControls controls_;
    // The handlers by name, from the constructor until Activate has wired them
    // (a form lives on for long without them).
    struct THandlers;
    std::unique_ptr<THandlers> handlers_;
    bool activated_ = false;
};
