// A program built on the start routine with the tests' page and controller;
// its port comes from VELMORA_PROBE_PORT so that the start test can choose it.
#include <cstdlib>

#include "platform/web/service/start.h"
#include "tests/integration/web/test_form.h"

namespace {

class TProbeController : public TTestController {
  public:
    TProbeController() {
        if (const char* port = std::getenv("VELMORA_PROBE_PORT"))
            Settings.Port = std::atoi(port);
    }
};

}  // namespace

int main() {
    TIWAppForm::SetAsMainForm<TTestForm>();
    TIWServerControllerBase::SetServerControllerClass<TProbeController>();
    return TIWStart::Execute(true);
}
