#pragma once
// TIWServerControllerBase: the one server controller of the process, whose
// settings come from its form description, and the new-session event.
//
//   class TIWServerController : public TIWServerControllerBase {
//   public:
//       TIWServerController() : TIWServerControllerBase(ServerControllerDescription()) {
//           Handler("IWServerControllerBaseNewSession",
//                   &TIWServerController::IWServerControllerBaseNewSession);
//       }
//       void IWServerControllerBaseNewSession(TIWApplication* ASession,
//                                             std::unique_ptr<TIWAppForm>& VMainForm) {
//           ASession->Data = std::make_unique<TIWUserSession>(nullptr);
//       }
//   };
//   // once, at start-up:
//   TIWServerControllerBase::SetServerControllerClass<TIWServerController>();
//
// The description's settings (TFormDescription::Settings, the names below) fill
// `Settings`; its event row {"", "OnNewSession", "<handler>"} wires OnNewSession
// when the platform activates the controller, after the constructor has run. A
// setting name not listed here, or a value of the wrong kind, throws
// EFormDescriptionError from the constructor. The platform refuses to start
// (rtl::Exception from the start routine) when a setting asks for something it
// does not do: a CharSet other than "UTF-8", Compression.Enabled, an
// ExceptionDisplayMode other than "smAlert", SSLOptions.Port other than 0, or a
// Log other than "loNone".
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/web/form/appform.h"
#include "platform/web/form/application.h"
#include "platform/web/form/formdescription.h"
#include "platform/web/form/object.h"

// ASession: the new session; VMainForm arrives empty, and a page put there is
// shown first instead of the main form.
using TIWNewSessionEvent =
    std::function<void(TIWApplication* ASession, std::unique_ptr<TIWAppForm>& VMainForm)>;

struct TIWServerSettings {
    bool AuthBeforeNewSession = false;             // no effect
    std::string AppName = "MyApp";                 // shown in the server window
    std::string CharSet = "UTF-8";                 // declared for every page; only UTF-8
    int CacheExpiry = 120;                         // no effect: every file is built in
    std::string ComInitialization = "ciNone";      // no effect
    bool CompressionEnabled = false;               // "Compression.Enabled": must stay off
    int CompressionLevel = 6;                      // "Compression.Level": no effect
    std::string Description;                       // shown in the server window
    bool DebugHTML = false;                        // no effect
    std::string Log = "loNone";                    // no request log
    bool EnableImageToolbar = false;               // no effect
    std::string ExceptionDisplayMode = "smAlert";  // handler errors become alerts
    bool HistoryEnabled = false;                   // no effect
    std::string InternalFilesURL = "/";         // path prefix of the script, its style and pictures
    bool JavascriptDebug = false;               // no effect
    bool PageTransitions = false;               // no effect
    int Port = 8888;                            // TCP port, all local IPv4 addresses
    int RedirectMsgDelay = 0;                   // no effect
    int ServerResizeTimeout = 0;                // no effect
    bool ShowLoadingAnimation = true;           // busy animation while a request is served
    int SessionTimeout = 20;                    // minutes of idleness that end a session
    std::string SSLNonSSLRequest = "nsAccept";  // "SSLOptions.NonSSLRequest": plain HTTP served
    int SSLPort = 0;                            // "SSLOptions.Port": must be 0 (no HTTPS)
    std::string SSLVersion = "sslv3";           // "SSLOptions.SSLVersion": no effect
    std::string Version;                        // shown in the server window
    // Designer-only entries (Height, Width, OldCreateOrder) are accepted and ignored.
};

class TIWServerControllerBase : public TObject {
  public:
    ~TIWServerControllerBase() override;

    TIWServerSettings Settings;
    // Called once for each new session, after the session exists and before its
    // first page is made, on the thread serving that first request; sessions may
    // start at the same time on several threads. An exception from it fails the
    // request (an error page) and no session is kept.
    TIWNewSessionEvent OnNewSession;

    template <class T>
    static void SetServerControllerClass() {
        SetServerControllerFactory(
            []() -> std::unique_ptr<TIWServerControllerBase> { return std::make_unique<T>(); });
    }
    static void SetServerControllerFactory(
        std::function<std::unique_ptr<TIWServerControllerBase>()> factory);
    // Creates and activates the registered controller; throws rtl::Exception when
    // no class was registered.
    static std::unique_ptr<TIWServerControllerBase> CreateServerController();

    // Wires the description's event rows to the registered handlers; the platform
    // calls it once after construction. Safe to call again.
    void Activate();

    // Throws rtl::Exception when a setting asks for what the platform does not do.
    void CheckSettings() const;

  protected:
    explicit TIWServerControllerBase(const TFormDescription& description);

    template <class F>
    void Handler(std::string_view name,
                 void (F::*method)(TIWApplication*, std::unique_ptr<TIWAppForm>&)) {
        handlers_[std::string(name)] = [this, method](TIWApplication* session,
                                                      std::unique_ptr<TIWAppForm>& main) {
            (static_cast<F*>(this)->*method)(session, main);
        };
    }

  private:
    const TFormDescription& description_;
    std::map<std::string, TIWNewSessionEvent, std::less<>> handlers_;
    bool activated_ = false;
};
