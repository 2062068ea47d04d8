#pragma once

// The Outlook integration switch: the machine-wide DWORD "Enable" under
// "Software\Tavrin\OutlookIntegration" (1 on, 0 off, absent undecided), the operations that read,
// write and apply it, the per-user check of whether the integration was enabled before (run once in
// every user session by the watchdog through "--check_oi_enabled"), and the elevated start of
// "--enable_oi" that the settings window uses.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ext/proc/Process.h"

namespace kvl {

inline constexpr const char* outlookIntegrationKey = "Software\\Tavrin\\OutlookIntegration";
inline constexpr const char* outlookIntegrationEnableValue = "Enable";
// Settings files created at or before this instant (2021-12-22 07:00:00 UTC) mean the integration
// was enabled before.
inline constexpr std::int64_t kOiSettingsCutOff = 1640156400;

// The switch; nullopt when it is missing or not a DWORD.
std::optional<bool> readOutlookIntegrationEnable();

// Writes the switch (creating its key), then applies the value read back. True when the value on
// disk is the one asked for, so the components follow it. Lets the exception of the application
// pass.
bool enable(bool flag);

// Registers the Outlook components when the switch is on, removes them when it is off, and does
// nothing while it is undecided. A presence program that cannot be started ends it with
// ext::Exception, the steps after it not run.
void applyOutlookIntegrationState();
// The removal sequence: kill the integration's processes, then drop the add-in, the IM provider
// and the type library. The service removal runs it whatever the switch says. Throws like the
// above.
void removeOutlookIntegrationComponents();

// The calling user's decision: the user's DWORD "enable" under "Software\OutlookIntegration" when
// it can be read; else whether "settings.json" of the integration's folder (ext_prefdir) was
// created at or before the cut-off (a missing file: false). Undecided when that folder cannot be
// had.
std::optional<bool> checkOiEnabled();
// The same with the creation time of the settings file (seconds since 1970, 0 when missing)
// taken from the function given.
std::optional<bool> checkOiEnabled(const std::function<std::int64_t(const std::string&)>& created);

// One user session to check.
struct OiSession {
    std::uint64_t id = 0;
    std::string user;
    bool locked = false;
};
// Starts the check of one session; 0 with *process set, negative on failure (as ext_popensid).
using OiCheckStart = std::function<int(const OiSession& session, ExtWinProcess** process)>;

// Runs "--check_oi_enabled" in every active, unlocked user session, one after the other, each
// given 10 s. Present when at least one session was checked, true when one answered 1. A check
// that could not start, failed or took too long (it is then killed) counts as checked and not
// enabled. ext::Exception "ext_enumsid() returned {}" when the sessions cannot be listed.
std::optional<bool> anySessionHasOiEnabled();
std::optional<bool> anySessionHasOiEnabled(const std::vector<OiSession>& sessions,
                                           const OiCheckStart& start, int timeoutMs = 10000);

// Starts the program elevated (pkexec) with "--enable_oi=1" or "--enable_oi=0" and waits at most
// 10 s. True when it ended in time with exit code 0; false when it could not start, was refused,
// failed or still runs (it then goes on running).
bool enableOiElevated(bool flag);
// The same with the elevation program (as PATH finds it) and the time limit given, and another
// program than the running one (tests).
bool enableOiElevated(bool flag, const std::string& elevator, int timeoutMs,
                      const std::string& program = {});

}  // namespace kvl
