/*
 * Turns a form description into a working server controller, made by a factory that the whole
 * process shares. A factory has to be registered first; CreateServerController then runs it, the
 * base constructor copies the description's rows into Settings, and Activate connects the
 * new-session event once the derived constructor has registered its handlers. The constructor
 * rejects names it does not know and values of the wrong kind, while CheckSettings separately
 * judges whether the resulting values can be served. The shared factory is guarded by a mutex; the
 * controller's own fields are not.
 */
#include "platform/web/form/servercontroller.h"

#include <mutex>

#include "platform/web/internal.h"

namespace {

using web::internal::SettingBool;
using web::internal::SettingInt;
using web::internal::SettingText;

struct ControllerSlot {
    std::mutex lock;
    std::function<std::unique_ptr<TIWServerControllerBase>()> factory;
};

// A local static is built on first use, and the language makes that thread-safe, so a factory can
// be registered even during the static initialisation of another source file.
ControllerSlot& Slot() {
    static ControllerSlot slot;
    return slot;
}

// Copies one row into the field of the same name. Names match exactly, including case and the
// dotted prefix, and a repeated name overwrites the earlier value. The text in where is used just
// to begin an error message.
void Apply(TIWServerSettings& st, const TSetting& s, const std::string& where) {
    const std::string& n = s.Name;
    auto text = [&](std::string& field) { field = SettingText(s, where); };
    auto flag = [&](bool& field) { field = SettingBool(s, where); };
    auto number = [&](int& field) { field = SettingInt(s, where); };
    if (n == "AuthBeforeNewSession")
        flag(st.AuthBeforeNewSession);
    else if (n == "AppName")
        text(st.AppName);
    else if (n == "CharSet")
        text(st.CharSet);
    else if (n == "CacheExpiry")
        number(st.CacheExpiry);
    else if (n == "ComInitialization")
        text(st.ComInitialization);
    else if (n == "Compression.Enabled")
        flag(st.CompressionEnabled);
    else if (n == "Compression.Level")
        number(st.CompressionLevel);
    else if (n == "Description")
        text(st.Description);
    else if (n == "DebugHTML")
        flag(st.DebugHTML);
    else if (n == "Log")
        text(st.Log);
    else if (n == "EnableImageToolbar")
        flag(st.EnableImageToolbar);
    else if (n == "ExceptionDisplayMode")
        text(st.ExceptionDisplayMode);
    else if (n == "HistoryEnabled")
        flag(st.HistoryEnabled);
    else if (n == "InternalFilesURL")
        text(st.InternalFilesURL);
    else if (n == "JavascriptDebug")
        flag(st.JavascriptDebug);
    else if (n == "PageTransitions")
        flag(st.PageTransitions);
    else if (n == "Port")
        number(st.Port);
    else if (n == "RedirectMsgDelay")
        number(st.RedirectMsgDelay);
    else if (n == "ServerResizeTimeout")
        number(st.ServerResizeTimeout);
    else if (n == "ShowLoadingAnimation")
        flag(st.ShowLoadingAnimation);
    else if (n == "SessionTimeout")
        number(st.SessionTimeout);
    else if (n == "SSLOptions.NonSSLRequest")
        text(st.SSLNonSSLRequest);
    else if (n == "SSLOptions.Port")
        number(st.SSLPort);
    else if (n == "SSLOptions.SSLVersion")
        text(st.SSLVersion);
    else if (n == "Version")
        text(st.Version);
    else if (n == "Height" || n == "Width" || n == "OldCreateOrder")
        return;
    else
        web::internal::UnknownSetting(s, where);
}

}  // namespace

// The description is kept by reference and read again in Activate, so it must outlive the
// controller.
TIWServerControllerBase::TIWServerControllerBase(const TFormDescription& description)
    : description_(description) {
    const std::string where = description.Name.empty() ? "server controller" : description.Name;
    // Settings already holds its defaults here, so a name absent from the description keeps its
    // default, such as 8888 for Port.
    for (const auto& s : description.Settings) Apply(Settings, s, where);
    if (!description.Components.empty()) {
        throw EFormDescriptionError(where + ": a server controller has no child components");
    }
}

TIWServerControllerBase::~TIWServerControllerBase() = default;

void TIWServerControllerBase::SetServerControllerFactory(
    std::function<std::unique_ptr<TIWServerControllerBase>()> factory) {
    auto& slot = Slot();
    const std::scoped_lock guard(slot.lock);
    // Replaces any factory registered before; controllers already created are unaffected.
    slot.factory = std::move(factory);
}

std::unique_ptr<TIWServerControllerBase> TIWServerControllerBase::CreateServerController() {
    // The factory is copied under the lock and called after its release, so a slow factory does
    // not block registration, and one that registers another factory does not deadlock on the
    // non-recursive mutex.
    std::function<std::unique_ptr<TIWServerControllerBase>()> factory;
    {
        auto& slot = Slot();
        const std::scoped_lock guard(slot.lock);
        factory = slot.factory;
    }
    if (!factory)
        throw rtl::Exception("No server controller class has been registered");
    auto controller = factory();
    // Activation cannot move into the base constructor: derived constructors add their handlers
    // after it, and the lookup would find none. The factory must return an object, as the pointer
    // is used without a test.
    controller->Activate();
    return controller;
}

void TIWServerControllerBase::Activate() {
    if (activated_)
        return;
    activated_ = true;
    for (const auto& e : description_.Events) {
        const std::string where = description_.Name + "." + e.Event;
        // The event must belong to the controller itself, shown by an empty Component, and
        // OnNewSession is the one name accepted.
        if (!e.Component.empty() || e.Event != "OnNewSession") {
            throw EFormDescriptionError(where + ": unknown event");
        }
        auto it = handlers_.find(e.Handler);
        if (it == handlers_.end()) {
            throw EFormDescriptionError(where + ": no handler " + e.Handler);
        }
        // If several rows name the event, the last one wins; with no row, OnNewSession keeps
        // whatever it held.
        OnNewSession = it->second;
    }
}

// Reads the current Settings, so changes made after construction are judged too. It stops at the
// first value it refuses, so one call reports one problem.
void TIWServerControllerBase::CheckSettings() const {
    const auto& s = Settings;
    if (s.CharSet != "UTF-8")
        throw rtl::Exception("CharSet " + s.CharSet + " is not supported");
    if (s.CompressionEnabled)
        throw rtl::Exception("Compression is not supported");
    if (s.ExceptionDisplayMode != "smAlert") {
        throw rtl::Exception("ExceptionDisplayMode " + s.ExceptionDisplayMode +
                             " is not supported");
    }
    if (s.SSLPort != 0)
        throw rtl::Exception("HTTPS is not supported (SSLOptions.Port)");
    if (s.Log != "loNone")
        throw rtl::Exception("Log " + s.Log + " is not supported");
    // Zero passes this test, as do both ends of the range, 0 and 65535.
    if (s.Port < 0 || s.Port > 65535)
        throw rtl::Exception("Port out of range");
    if (s.SessionTimeout < 1)
        throw rtl::Exception("SessionTimeout must be at least 1 minute");
    // The empty test comes first because front and back are undefined on an empty string. A lone
    // "/" passes, being both first and last character; "/files" fails for want of the closing
    // slash.
    if (s.InternalFilesURL.empty() || s.InternalFilesURL.front() != '/' ||
        s.InternalFilesURL.back() != '/') {
        throw rtl::Exception("InternalFilesURL must begin and end with /");
    }
}
