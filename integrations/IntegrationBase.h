#pragma once

// The common base of the integrations that workers start (headsets, screen sharing): the inbox
// the owning worker fills and the integration's thread drains, the flags the owner, the
// integration and the GUI thread read and write without a lock, and the GUI facade.

#include <atomic>

#include "communication/io/LockedQueue.h"

namespace gui {
class Gui;
}

class IntegrationBase {
  public:
    explicit IntegrationBase(gui::Gui* facade) : gui(facade) {}
    IntegrationBase(const IntegrationBase&) = delete;
    IntegrationBase& operator=(const IntegrationBase&) = delete;

    kvl::LockedQueue incoming;
    // Set once when the integration is to end; never cleared.
    std::atomic<bool> exit{false};
    // Whether the integration does its work now.
    std::atomic<bool> enabled{false};
    // Not owned.
    gui::Gui* gui = nullptr;
};
