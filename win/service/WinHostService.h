#pragma once

// The service host run mode ("hostsvc"): the program as the system's service "TavrinSelvard". It
// keeps two children alive, the dispatcher and the watchdog (the same executable in those modes):
// it starts each, waits for it and starts it again when it ends, throttled per child; a child that
// reports its mode already running makes it end every other system-side copy of the program. A
// stop signal (SIGTERM from the service manager, SIGINT, SIGHUP) ends both children and the host.
// While the machine sleeps (logind's signals on the system bus, where there is one) the watchdog is
// held back until the machine wakes or a user logs on or unlocks a session.
// Under systemd it runs as the unit's main process; elsewhere in the foreground.

#include <memory>
#include <string>

#include "service/Service.h"

namespace kvl {

class WinHostService : public Service {
  public:
    static std::unique_ptr<WinHostService> create();
};

class WinHostServiceImpl : public WinHostService {
  public:
    void run(int argc, char** argv) override;
};

}  // namespace kvl
