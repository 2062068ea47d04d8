#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/KvlRestartTracker.h"
#include "ext/Clock.h"
#include "ext/ProcessHandle.h"
#include "ext/proc/Process.h"
#include "service/watchdog/WatchdogService.h"

namespace kvl {

// One enumerated session.
struct SessionEntry {
    std::int64_t sessionId = 0;
    std::string user;
    bool locked = false;
};

class WatchdogServiceImpl : public WatchdogService {
  public:
    explicit WatchdogServiceImpl(const WatchdogOptions& options);
    ~WatchdogServiceImpl() override;

    void run(int argc, char** argv) override;
    void stop() override { stopFlag = true; }
    bool stopped() const { return stopFlag.load(); }

    // The four tasks.
    void checkHostsEntry();
    void checkRunning();
    void checkDispatcherConnection();
    void headsetIntegrationKilling();

    void reloadSettings();
    int garbageLifespan() const { return garbageLifespanDays.load(); }

    // Whether an endpoint answers the watchdog's probe.
    bool checkPort(std::int64_t pid, int port);
    // Starts a dummy probe and probes it; true when it answered.
    bool checkDummyWss();
    bool launchDummyWss(std::int64_t& pid, ext::ProcessHandle& handle);
    void killProcess(std::int64_t pid);

    // The processes of the program's executable (by file name) in the given run mode: in user
    // sessions only, or on the system side only (where the dummy probe, mode 9, counts too).
    enum class Scope { UserSessions, SystemSide };
    std::vector<ProcessEntry> findInstances(Scope scope, int mode);
    // The processes of the legacy headset program at its install path.
    std::vector<ProcessEntry> findLegacyHeadsetProcesses();

    void decideOiEnable();
    void launchCleanPerUserInstallations(const std::set<std::int64_t>& sessions);

  private:
    std::vector<SessionEntry> enumerateSessions();

    WatchdogOptions options;
    StopFlag stopFlag{false};  // wakes the main thread and the tasks' waits as it is set
    KvlRestartTracker restartTracker;
    std::atomic<int> garbageLifespanDays{30};
    std::set<std::int64_t> knownSessions;
    std::string imageName;  // the lower-cased file name of the program
    bool watchesLiveSettings = false;
};

}  // namespace kvl
