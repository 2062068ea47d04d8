#include "win/service/WinServiceImpl.h"

#include <unistd.h>

#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "common/KvlRestartTracker.h"
#include "ext/Clock.h"
#include "ext/Exception.h"
#include "ext/net/LoopbackListeners.h"
#include "ext/net/TcpOwner.h"
#include "ext/proc/ExitStatus.h"
#include "ext/proc/ProcessList.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "service/StopSignal.h"
#include "utils/EndpointPorts.h"
#include "utils/ServiceFilesystem.h"

namespace kvl {

namespace {

// The main loop waits for a stop signal a step at a time; the step stays well below the gap that
// tells a sleep of the machine.
constexpr int kMainLoopStepMs = 1000;
constexpr std::int64_t kSleepGapMs = 3000;
constexpr std::int64_t kSuspendFallbackMs = 30000;
constexpr std::int64_t kSuspendFallbackEndMs = 35000;
// A supervisor waits for its child's end or a change of the flags that ends its wait (stop,
// stopping, and for the watchdog suspended), and looks at them again at least this often.
constexpr int kChildWaitMs = 5000;
constexpr std::int64_t kRefusedWaitMs = 60000;
constexpr std::int64_t kFailedStartWaitMs = 5000;
constexpr std::int64_t kNextPassWaitMs = 1000;
constexpr std::int64_t kWaitRetryMs = 20;
constexpr std::int64_t kKilledGoneMs = 5000;

}  // namespace

WinServiceImpl::WinServiceImpl(std::string executable, StopSignal& stopSignal)
    : executable(std::move(executable)), stopSignal(stopSignal) {
    imageName = ext::image_name(this->executable);
}

WinServiceImpl::~WinServiceImpl() {
    for (int fd : endpointSockets)
        ::close(fd);
}

void WinServiceImpl::stopControl() {
    KLOG_INFO("received SERVICE_CONTROL_STOP event ");
    suspended = false;
    stop = true;
    stopping = true;
}

void WinServiceImpl::shutdownControl() {
    KLOG_DEBUG("System is shuting down");
    suspended = false;
    stopping = true;
}

void WinServiceImpl::suspendControl() {
    KLOG_DEBUG("System is going to suspend");
    suspended = true;
}

void WinServiceImpl::resumeControl() {
    KLOG_DEBUG("System restored from suspend");
    suspended = false;
}

void WinServiceImpl::sessionChangeControl() {
    suspended = false;
}

void WinServiceImpl::run() {
    killSystemInstances();
    KLOG_INFO("service has been started");
    std::thread dispatcher(&WinServiceImpl::superviseChild, this, "dispatcher", false);
    std::thread watchdog(&WinServiceImpl::superviseChild, this, "watchdog", true);

    TimePoint tick = 0;
    TimePoint resumed = 0;
    stampNow(tick);
    stampNow(resumed);
    while (!stop) {
        if (const int signal = stopSignal.waitFor(kMainLoopStepMs)) {
            KLOG_INFO("stop signal {} received", signal);
            stopControl();
        }
        const std::int64_t gap = elapsedMs(tick);
        if (gap >= kSleepGapMs) {
            KLOG_DEBUG("Sleep mode detected {} ms", gap);
            stampNow(resumed);
        }
        const std::int64_t sinceResume = elapsedMs(resumed);
        if (suspended && sinceResume >= kSuspendFallbackMs && sinceResume < kSuspendFallbackEndMs)
            suspended = false;
        if (!suspended)
            stampNow(resumed);
        stampNow(tick);
    }

    KLOG_DEBUG("waiting for system process threads to finish");
    dispatcher.join();
    watchdog.join();
    KLOG_INFO("service has been stopped");
}

void WinServiceImpl::killSystemInstances() {
    KLOG_INFO("killing all non userspace korvels");
    std::vector<std::int64_t> found;
    try {
        for (const ProcessEntry& process : ext::processes_named(imageName)) {
            if (process.sessionId == 0 && process.pid != ::getpid())
                found.push_back(process.pid);
        }
    } catch (const std::exception&) {
        KLOG_ERROR("enumproc exception");
    }
    if (!found.empty())
        KLOG_WARN("detected {} system korvels", found.size());
    for (std::int64_t pid : found) {
        KLOG_INFO("killing korvel {}", pid);
        try {
            ext_pkillid(pid);
        } catch (const std::exception& e) {
            KLOG_ERROR("couldn't kill korvel {}: {}", pid, e.what());
        }
    }
    // A killed dispatcher holds the endpoint's port until it is gone: bound before, the port would
    // look taken by a system program and be passed over.
    TimePoint since = 0;
    stampNow(since);
    for (std::int64_t pid : found) {
        while (!ext::process_image_path(pid).empty() && !hasElapsedMs(since, kKilledGoneMs))
            sleepMs(kWaitRetryMs);
    }
}

void WinServiceImpl::holdEndpointSockets() {
    if (!endpointSockets.empty())
        return;
    int held = -1;
    const PortWalk walk = openFirstFreePort(endpointPorts(), [this, &held](int port) {
        std::string error;
        endpointSockets = ext::listen_on_loopback(port, error);
        if (endpointSockets.empty())
            KLOG_WARN("couldn't bind the endpoint's port {}: {}", port, error);
        held = port;
        return !endpointSockets.empty();
    });
    if (walk == PortWalk::opened)
        KLOG_INFO("holding the endpoint's port {} for the dispatcher", held);
    else
        KLOG_WARN("no port of the endpoint to hold: the dispatcher binds its own");
}

bool WinServiceImpl::mayRun(bool isWatchdog) const {
    return !suspended || !isWatchdog;
}

void WinServiceImpl::superviseChild(const std::string& name, bool isWatchdog) {
    LogScopeGuard scope(name);
    KvlRestartTracker tracker(name, KvlRestartTracker::kDayNs, 10 * KvlRestartTracker::kMinuteNs);
    ext::ProcessHandle handle;
    while (!stop) {
        if (!stopping && mayRun(isWatchdog)) {
            try {
                if (tracker.tryRestart(0)) {
                    startChild(handle, name, isWatchdog);
                    const int code = waitForChild(handle, isWatchdog);
                    if (handle.isRunning())
                        handle.kill();
                    if (stop)
                        KLOG_INFO("service has been stopped");
                    KLOG_INFO("{} process exited with code {}", name, code);
                    if (code == ext::kExitAlreadyRunning) {
                        KLOG_WARN("{} returned ALREADY_RUNNING_CODE", name);
                        killSystemInstances();
                    }
                } else {
                    sleepUnlessStopped(kRefusedWaitMs, stopping);
                }
            } catch (const std::exception& e) {
                KLOG_ERROR("{} exception: {}", name, e.what());
                sleepUnlessStopped(kFailedStartWaitMs, stop);
                continue;
            }
        }
        sleepUnlessStopped(kNextPassWaitMs, stop);
    }
}

void WinServiceImpl::startChild(ext::ProcessHandle& handle, const std::string& name,
                                bool isWatchdog) {
    KLOG_INFO("starting {}", name);
    ExtWinProcess* process = nullptr;
    const std::string arguments = "--" + name;
    const std::string folder = ServiceFilesystem::baseDir();
    if (!isWatchdog)
        holdEndpointSockets();
    const int rc =
        !isWatchdog && !endpointSockets.empty()
            ? ext::popen_with_listeners(executable.c_str(), arguments.c_str(), folder.c_str(),
                                        endpointSockets, &process)
            : ext_popen(executable.c_str(), arguments.c_str(), folder.c_str(), "", &process);
    if (rc < 0)
        throw ext::Exception("ext_popen() returned {}", rc);
    handle = ext::ProcessHandle(process);
}

int WinServiceImpl::waitForChild(ext::ProcessHandle& handle, bool isWatchdog) {
    int code = 0;
    const int suspendedFd = isWatchdog ? suspended.descriptor() : -1;
    while (!stop && !stopping && mayRun(isWatchdog)) {
        try {
            code =
                handle.wait(kChildWaitMs, {stop.descriptor(), stopping.descriptor(), suspendedFd});
        } catch (const ext::TimeoutException&) {
        } catch (const std::exception&) {
            sleepMs(kWaitRetryMs);
            continue;
        }
        try {
            if (!handle.isRunning())
                return code;
        } catch (const std::exception&) {
            sleepMs(kWaitRetryMs);
        }
    }
    return code;
}

}  // namespace kvl
