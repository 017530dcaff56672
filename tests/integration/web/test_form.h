#pragma once
// The web tests' own page and server controller: a form with every kind of
// control, handlers that report to a probe, and a user session that reports
// when it is freed.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/web/form/appform.h"
#include "platform/web/form/servercontroller.h"

// What the handlers saw, shared by the test and the server's threads.
struct Probe {
    std::mutex lock;
    std::vector<std::string> events;  // "new-session", "create", "click", ...
    std::atomic<int> sessionsFreed{0};
    std::atomic<int> clicks{0};
    std::atomic<int> inside{0};     // handlers of IWButton3 running now
    std::atomic<int> maxInside{0};  // the most that ever ran at once
    // Called inside IWButton3Click (the slow handler); empty: returns at once.
    std::function<void()> slow;
    // Called inside IWButton7Click with the page; empty: does nothing.
    std::function<void(class TTestForm&)> act;

    void Record(std::string e) {
        const std::scoped_lock guard(lock);
        events.push_back(std::move(e));
    }
    std::vector<std::string> Events() {
        const std::scoped_lock guard(lock);
        return events;
    }
};
Probe& TheProbe();
void ResetProbe();

class TTestUserSession : public TIWUserSessionBase {
  public:
    TTestUserSession() = default;
    ~TTestUserSession() override;
    int Serial = 0;  // distinct for each session
};

class TTestForm : public TIWAppForm {
  public:
    explicit TTestForm(TIWApplication* AOwner);

    TIWImage* IWImage1 = nullptr;
    TIWRegion* IWRegion1 = nullptr;
    TIWEdit* IWEdit1 = nullptr;
    TIWEdit* IWEdit2 = nullptr;
    TIWButton* IWButton1 = nullptr;
    TIWButton* IWButton2 = nullptr;
    TIWButton* IWButton3 = nullptr;
    TIWButton* IWButton4 = nullptr;
    TIWButton* IWButton5 = nullptr;
    TIWButton* IWButton6 = nullptr;
    TIWButton* IWButton7 = nullptr;
    TIWLabel* IWLabel1 = nullptr;
    TIWRegion* IWRegion2 = nullptr;
    TIWEdit* IWEdit3 = nullptr;
    TIWGrid* IWGrid1 = nullptr;
    TTestUserSession* session = nullptr;

    void IWAppFormCreate(TObject* Sender);
    void IWButton1Click(TObject* Sender);  // echoes the edits into IWLabel1
    void IWButton2Click(TObject* Sender);  // throws
    void IWButton3Click(TObject* Sender);  // slow: runs TheProbe().slow
    void IWButton4Click(TObject* Sender);  // asks for a new session id
    void IWButton5Click(TObject* Sender);  // two messages
    void IWButton6Click(TObject* Sender);  // hostile texts everywhere
    void IWButton7Click(TObject* Sender);  // runs TheProbe().act
    void IWGrid1CellClick(TObject* ASender, int ARow, int AColumn);
};

class TTestController : public TIWServerControllerBase {
  public:
    TTestController();
    void IWServerControllerBaseNewSession(TIWApplication* ASession,
                                          std::unique_ptr<TIWAppForm>& VMainForm);
};

// The text IWButton6 puts into captions, cells, the edit and an alert.
inline const char* const kHostile = "<script>alert('x')</script>&amp;\"quoted\" </td></div>";
