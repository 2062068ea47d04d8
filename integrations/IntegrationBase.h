#pragma once

// The common base of the integrations that workers start (headsets, screen sharing): the inbox
// the owning worker fills and the integration's thread drains, the flags the owner, the
// integration and the GUI thread read and write without a lock, and the GUI facade. A push to the
// inbox and every change of the flags wake the integration's thread, which sleeps on wakeup
// between its rounds.

#include <atomic>

#include "communication/io/LockedQueue.h"
#include "communication/io/Wakeup.h"

// An atomic flag whose every change through it signals a wakeup.
class WakingFlag : public std::atomic<bool> {
  public:
    explicit WakingFlag(kvl::Wakeup& wakeup, bool set = false)
        : std::atomic<bool>(set), wakeup_(wakeup) {}
    WakingFlag& operator=(bool value) noexcept {
        if (exchange(value) != value)
            wakeup_.signal();
        return *this;
    }

  private:
    kvl::Wakeup& wakeup_;
};

namespace gui {
class Gui;
}

class IntegrationBase {
  public:
    explicit IntegrationBase(gui::Gui* facade) : gui(facade) { incoming.setWakeup(&wakeup); }
    IntegrationBase(const IntegrationBase&) = delete;
    IntegrationBase& operator=(const IntegrationBase&) = delete;

    // The integration's thread's: signalled by what it waits for.
    kvl::Wakeup wakeup;
    kvl::LockedQueue incoming;
    // Set once when the integration is to end; never cleared.
    WakingFlag exit{wakeup};
    // Whether the integration does its work now.
    WakingFlag enabled{wakeup};
    // Not owned.
    gui::Gui* gui = nullptr;
};
