#pragma once

// The watchdog run mode: a system-side process, kept alive by the service host beside the
// dispatcher, that keeps the rest of the system in shape through four periodic checks: the hosts
// entry of the local integration host name, a per-session instance in every unlocked user session
// (started as that session's user when missing, throttled per session), the dispatcher's health
// (an unanswering dispatcher is killed so that the service host starts it again; when even a fresh
// dummy probe does not answer, the watchdog ends itself), and the removal of the legacy headset
// program.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/SystemModeSettings.h"
#include "service/Service.h"

namespace kvl {

// The watchdog's settings ("log_level", "garbage_lifespan_days"); the live configuration plugs in
// here. The base reads nothing and gives the defaults.
using WatchdogSettings = cfg::SystemModeSettings;

// What a watchdog needs of its environment; the defaults are the product's.
struct WatchdogOptions {
    // The run mode of a process of the program from its command line (0 the per-session instance,
    // 3 the dispatcher, 9 the dummy probe); throws or gives -1 when unreadable. Required: the
    // run-mode switch passes the program's own option table here.
    std::function<int(const std::string& commandLine)> runModeOf;
    // The program that is started in the sessions and whose processes are looked for (by the
    // name of its file); empty: the running executable.
    std::string executable;
    // The legacy headset program; only a process of exactly this file is ended. Empty: its install
    // path under the machine's program folder.
    std::string legacyHeadsetPath;
    std::int32_t hostsCheckMs = 60000;
    std::int32_t runCheckMs = 10000;
    std::int32_t connCheckMs = 20000;
    std::int32_t headsetCheckMs = 60000;
    // How long one probe of an endpoint may take.
    std::int64_t probeTimeoutMs = 30000;
    bool configureLogFile = true;
    // For tests in one process only: the user sessions the watchdog looks after. Empty in the
    // product: every session.
    std::function<bool(std::int64_t sessionId)> watchesSession;
    std::shared_ptr<WatchdogSettings> settings;  // null: "kwdsettings.json"
};

class WatchdogService : public Service {
  public:
    // Ends run at its next step; any thread.
    virtual void stop() = 0;

    static std::unique_ptr<WatchdogService> create(const WatchdogOptions& options);
};

// The install path of the legacy headset program: Tavrin/HeadsetIntegration/headsetintegration in
// the machine's program folder.
std::string legacyHeadsetProgramPath();

}  // namespace kvl
