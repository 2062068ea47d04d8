#pragma once

// The service runtime of the host: the flags the stop signals and the power state set, the two
// supervisor threads and the main loop that notices when the machine has slept.

#include <atomic>
#include <string>

#include "ext/ProcessHandle.h"
#include "win/service/SystemEvents.h"

namespace kvl {

class StopSignal;

class WinServiceImpl : public SystemEventSink {
  public:
    // executable: the program the children run; stopSignal: taken by the main loop.
    WinServiceImpl(std::string executable, StopSignal& stopSignal);

    // The body of the service: returns once the service has stopped.
    void run();

    // The controls: stop ends the children and the service; shutdown ends the children only;
    // suspend keeps the watchdog from running until resume, a session's logon or unlock (or the
    // main loop's fallback). Safe from any thread.
    void stopControl();
    void shutdownControl();
    void suspendControl() override;
    void resumeControl() override;
    void sessionChangeControl() override;

    // Whether the machine is taken to be asleep, which holds the watchdog back.
    bool isSuspended() const { return suspended; }

    // Ends every other system-side process of the program.
    void killSystemInstances();

  private:
    void superviseChild(const std::string& name, bool isWatchdog);
    void startChild(ext::ProcessHandle& handle, const std::string& name);
    int waitForChild(ext::ProcessHandle& handle, bool isWatchdog);
    bool mayRun(bool isWatchdog) const;

    const std::string executable;
    std::string imageName;  // the lower-cased file name of the program
    StopSignal& stopSignal;
    std::atomic<bool> stop{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> suspended{false};
};

}  // namespace kvl
