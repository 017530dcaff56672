/*
 * Describes the web server's settings and sets up the state behind each browser session. The
 * constructor passes the description to the base class, then binds the new-session handler by
 * name. That handler puts a fresh TIWUserSession in the session's Data slot. The module
 * initializer registers the controller class with the base class.
 */
#include "app/ServerController.h"

#include <mutex>

#include "app/UserSessionUnit.h"

const TFormDescription& IWServerControllerDescription() {
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid.
    static const TFormDescription description{
        "IWServerController",
        "TIWServerController",
        {
            {"AuthBeforeNewSession", false},
            {"AppName", "MyApp"},
            {"CharSet", "UTF-8"},
            {"CacheExpiry", 120},
            {"ComInitialization", "ciNone"},
            {"Compression.Enabled", false},
            {"Compression.Level", 6},
            {"Description", "My IntraWeb Application"},
            {"DebugHTML", false},
            {"Log", "loNone"},
            {"EnableImageToolbar", false},
            {"ExceptionDisplayMode", "smAlert"},
            {"HistoryEnabled", false},
            {"InternalFilesURL", "/"},
            {"JavascriptDebug", false},
            {"PageTransitions", false},
            {"Port", 8888},
            {"RedirectMsgDelay", 0},
            {"ServerResizeTimeout", 0},
            {"ShowLoadingAnimation", true},
            {"SessionTimeout", 20},
            {"SSLOptions.NonSSLRequest", "nsAccept"},
            {"SSLOptions.Port", 0},
            {"SSLOptions.SSLVersion", "sslv3"},
            {"Version", "11.0.17"},
            {"Height", 310},
            {"Width", 342},
        },
        {},
        {{"", "OnNewSession", "IWServerControllerBaseNewSession"}},
    };
    return description;
}

TIWServerController::TIWServerController()
    : TIWServerControllerBase(IWServerControllerDescription()) {
    // This string must stay equal to the one in the description's OnNewSession row; the compiler
    // cannot check that they agree.
    Handler("IWServerControllerBaseNewSession",
            &TIWServerController::IWServerControllerBaseNewSession);
}

void TIWServerController::IWServerControllerBaseNewSession(
    TIWApplication* ASession, std::unique_ptr<TIWAppForm>& /*VMainForm*/) {
    // The null is the Owner argument; the exchange settings take their defaults.
    ASession->Data = std::make_unique<TIWUserSession>(nullptr);
}

void InitializeServerControllerModule() {
    static std::once_flag once;
    // Concurrent callers wait here until the registration has finished.
    std::call_once(
        once, [] { TIWServerControllerBase::SetServerControllerClass<TIWServerController>(); });
}
