#pragma once

// The synchronisation program's crash handler: the shared crash handler with the program's own
// dump folder (crash_dumps_sync in Tavrin/OutlookIntegration of the user's configuration folder),
// dumps named version + "+ok_dump" + id + ".dmp" and at most three dumps in a window of one day.
// The window and its count are the current user's registry values "lastSyncDumpDate" (seconds
// since 1970) and "numDumpsGenerated" under "Software\Tavrin\Selvard". A crash past the limit
// leaves the five-byte placeholder version + "+ok_dummy_" + 32 random characters + ".dmp".

#include <cstdint>
#include <string>

#include "common/exceptionHandler/CrashHandler.h"

namespace kvl {

inline constexpr const char* kSyncProductName = "TavrinOutlookSync";

class SyncCrashHandler : public CrashHandler {
  public:
    // Installs the handler; helperPath empty: the crash-dump helper beside the executable.
    explicit SyncCrashHandler(bool fullMemory, const std::string& helperPath = {});
    // The helper's object of a crash of the synchronisation program.
    explicit SyncCrashHandler(CrashDumpRequest request);

    bool onFilter() override;
    bool onMinidump(const std::string& dumpFolder, const std::string& id, bool succeeded) override;

    // True when the window's limit is reached; otherwise counts one more dump and returns false.
    // A window ends more than one day after it opened; the next crash opens a new one.
    static bool dumpLimitReached();
    // The same at a given time, in 100-nanosecond units since 1970-01-01 UTC.
    static bool dumpLimitReached(std::int64_t nowTicks);

    // The dump folder, created with its parents when missing (a failure is ignored).
    static std::string dumpFolder();
};

}  // namespace kvl
