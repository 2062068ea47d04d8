#pragma once

// What the headset worker holds: the headset integration and the thread that runs it.

#include <memory>
#include <thread>

#include "integrations/headset/HeadsetIntegrationImpl.h"

class HeadsetIntegrationRunner {
  public:
    // Makes the integration and starts its thread; std::system_error when the thread cannot
    // start.
    HeadsetIntegrationRunner(hi::SendCallback send, gui::Gui* gui,
                             hi::HeadsetIntegrationEnvironment environment = {});
    // Ends the loop, joins the thread, then destroys the integration.
    ~HeadsetIntegrationRunner();
    HeadsetIntegrationRunner(const HeadsetIntegrationRunner&) = delete;
    HeadsetIntegrationRunner& operator=(const HeadsetIntegrationRunner&) = delete;

    hi::HeadsetIntegrationImpl& integration() { return *integration_; }

  private:
    std::unique_ptr<hi::HeadsetIntegrationImpl> integration_;
    std::thread thread_;
};
