#pragma once

// The short-lived modes around the system service: "installsvc" and "removesvc" (which need root)
// install and remove the service "TavrinSelvard"; "unelevate", started by the watchdog in a user's
// session as that user, starts the per-session instance there.

#include <memory>

#include "service/Service.h"

namespace kvl {

class WinInstallService : public Service {
  public:
    static std::unique_ptr<WinInstallService> create();
};

class WinInstallServiceImpl : public WinInstallService {
  public:
    // Removes an earlier installation (silently when there is none), puts the endpoint's
    // certificate authority into the system store, registers the URL schemes, applies the Outlook
    // integration switch, then installs and starts. An Outlook step that fails (no presence
    // program) is logged; the service is installed all the same.
    void run(int argc, char** argv) override;
};

class WinRemoveService : public Service {
  public:
    static std::unique_ptr<WinRemoveService> create();
};

class WinRemoveServiceImpl : public WinRemoveService {
  public:
    // Takes the endpoint's certificate authority out of the system store and every user's NSS
    // databases, stops and removes the service, then removes the Outlook integration's components
    // and the URL schemes. An Outlook step that fails (no presence program) is logged; the URL
    // schemes are removed all the same.
    void run(int argc, char** argv) override;
};

class WinUnelevateService : public Service {
  public:
    static std::unique_ptr<WinUnelevateService> create();
};

class WinUnelevateServiceImpl : public WinUnelevateService {
  public:
    // Starts the program without arguments (the per-session mode), detached, from its folder.
    // Never as root: a root start is refused and logged. Failures are logged, not thrown.
    void run(int argc, char** argv) override;
};

}  // namespace kvl
