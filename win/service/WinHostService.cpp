#include "win/service/WinHostService.h"

#include <unistd.h>

#include <exception>
#include <memory>

#include "logging/Log.h"
#include "service/StopSignal.h"
#include "utils/ServiceFilesystem.h"
#include "utils/Utils.h"
#include "win/service/SystemEvents.h"
#include "win/service/WinServiceImpl.h"

namespace kvl {

namespace {

constexpr const char* kLogFile = "svclog.txt";
constexpr int kLogRotationKb = 10240;

void svcMain(StopSignal& stopSignal) {
    LogScopeGuard scope("svc_main");
    KLOG_INFO("starting service");
    try {
        WinServiceImpl service(ServiceFilesystem::executablePath(), stopSignal);
        const std::unique_ptr<SystemEvents> events = SystemEvents::create(service);
        events->start();
        service.run();
        events->stop();
    } catch (const std::exception& e) {
        KLOG_FATAL("unhandled exception in ServiceMain: {}", e.what());
    }
}

}  // namespace

void WinHostServiceImpl::run(int /*argc*/, char** /*argv*/) {
    // Before any thread starts, so that every thread leaves the stop signals to the main loop.
    StopSignal stopSignal;
    LogScopeGuard scope("host_svc");
    Logger::configure(ServiceFilesystem::writableDir(), kLogFile, kLogRotationKb);
    setLogLevel(severityLevel::debug);
    KLOG_INFO("------------");
    KLOG_INFO("Korvel Svc {}", KORVEL_VERSION_TEXT);
    KLOG_INFO("debugger {} attached", isDebuggerAttached() ? "is" : "is not");
    KLOG_INFO("starting windows service host");
    if (::geteuid() != 0)
        KLOG_WARN("process doesn't seem to be elevated");
    svcMain(stopSignal);
    KLOG_INFO("finishing windows service host");
}

std::unique_ptr<WinHostService> WinHostService::create() {
    return std::make_unique<WinHostServiceImpl>();
}

}  // namespace kvl
