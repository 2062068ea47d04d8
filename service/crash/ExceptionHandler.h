#pragma once

// The program's crash handler, constructed by the run-mode switch for every run mode. A dump is
// named prefix + version + "+" + "ok_" + id + ".dmp", the prefix telling the run mode that
// crashed ("watchdog_", "dispatcher_" or none). Past ten dumps a day for the account the crash
// leaves the five-byte marker prefix + version + "+ok_dummy_" + id + ".dmp" instead. The dumps of
// the watchdog and the dispatcher count in the watchdog's settings, where the dump sender counts
// the system side's dumps; every other mode counts in the main settings.

#include <string>

#include "common/exceptionHandler/CrashHandler.h"
#include "config/LiveConfig.h"

namespace kvl {

class ExceptionHandler : public CrashHandler {
  public:
    // Installs the handler with the run mode's prefix and the crash-dump folder; helperPath empty:
    // the helper beside the executable.
    explicit ExceptionHandler(const std::string& helperPath = {});
    // The helper's object of a crash.
    explicit ExceptionHandler(CrashDumpRequest request);

    bool onFilter() override;
    bool onMinidump(const std::string& dumpFolder, const std::string& id, bool succeeded) override;
};

// The run-mode prefix of this process, from its own command line: "watchdog_", "dispatcher_" or
// the empty text (also when the command line cannot be read).
std::string runModePrefix();

// The settings file a run-mode prefix counts its dumps in.
cfg::ConfigType dumpCounterConfig(const std::string& prefix);

// Whether the day's dumps reached the limit (10 or more handled today). A new local day stores
// today in "lastDumpSendDate" and sets "dumpsSent" to 0 first; today is "%Y-%m-%d".
bool dailyLimitReached(cfg::LiveConfig& settings);
bool dailyLimitReached(cfg::LiveConfig& settings, const std::string& today);
// Today's local date as "%Y-%m-%d".
std::string localDate();

// Deletes the registry marker "Software\Tavrin\Selvard\Crashing" of the current user.
void clearCrashingMarker();

}  // namespace kvl
