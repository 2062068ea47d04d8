#pragma once

// The service runtime of the host: the flags the stop signals and the power state set, the two
// supervisor threads and the main loop that notices when the machine has slept.

#include <atomic>
#include <string>
#include <vector>

#include "ext/Clock.h"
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

    // Ends every other system-side process of the program, and waits a while for them to be gone
    // (with them the sockets they held).
    void killSystemInstances();

    ~WinServiceImpl() override;
    WinServiceImpl(const WinServiceImpl&) = delete;
    WinServiceImpl& operator=(const WinServiceImpl&) = delete;

  private:
    void superviseChild(const std::string& name, bool isWatchdog);
    void startChild(ext::ProcessHandle& handle, const std::string& name, bool isWatchdog);
    // Binds the endpoint's listening sockets for the dispatchers to come unless it holds them:
    // from then on the port stays the endpoint's across every restart of the dispatcher, and no
    // other account can take it in between. Without them (the port held by another account's
    // program, none free) a dispatcher binds its own and waits for the port itself.
    void holdEndpointSockets();
    int waitForChild(ext::ProcessHandle& handle, bool isWatchdog);
    bool mayRun(bool isWatchdog) const;

    const std::string executable;
    std::string imageName;  // the lower-cased file name of the program
    StopSignal& stopSignal;
    // Flags that wake the threads waiting on them as they are set.
    StopFlag stop{false};
    StopFlag stopping{false};
    StopFlag suspended{false};
    std::vector<int> endpointSockets;  // the dispatcher's supervisor only
};

}  // namespace kvl
