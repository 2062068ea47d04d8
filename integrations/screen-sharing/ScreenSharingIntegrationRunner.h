#pragma once

// What the screen-sharing worker holds: the screen-sharing integration and the thread that runs
// it.

#include <memory>
#include <thread>

#include "integrations/screen-sharing/ScreenSharingIntegrationImpl.h"

class ScreenSharingIntegrationRunner {
  public:
    // Makes the integration and starts its thread; std::system_error when the thread cannot
    // start (the integration is gone again).
    ScreenSharingIntegrationRunner(ss::SendCallback send, gui::Gui* gui);
    // Ends the loop, joins the thread, then destroys the integration.
    ~ScreenSharingIntegrationRunner();
    ScreenSharingIntegrationRunner(const ScreenSharingIntegrationRunner&) = delete;
    ScreenSharingIntegrationRunner& operator=(const ScreenSharingIntegrationRunner&) = delete;

    ss::ScreenSharingIntegrationImpl& integration() { return *integration_; }

  private:
    std::unique_ptr<ss::ScreenSharingIntegrationImpl> integration_;
    std::thread thread_;
};
