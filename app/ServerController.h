#pragma once
// The server controller: the web server's settings, and a user session for
// every new browser session.
#include <memory>

#include "platform/web/form/servercontroller.h"

class TIWServerController : public TIWServerControllerBase {
  public:
    TIWServerController();

    // Gives the new browser session its own user session, in its Data slot.
    void IWServerControllerBaseNewSession(TIWApplication* ASession,
                                          std::unique_ptr<TIWAppForm>& VMainForm);
};

// The controller's form description: every setting, in order, and the event wiring.
const TFormDescription& IWServerControllerDescription();

// The module's start-up work: registers the controller class. Runs once.
void InitializeServerControllerModule();
