#include "win/service/WinServiceModes.h"

#include <unistd.h>

#include <exception>

#include "common/UrlSchemes.h"
#include "communication/wss/EndpointTrust.h"
#include "config/WinOptions.h"
#include "ext/Exception.h"
#include "ext/ProcessHandle.h"
#include "integrations/headset/linux/HidUdevRule.h"
#include "logging/Log.h"
#include "platform/TrustStores.h"
#include "utils/BuildStamp.h"
#include "utils/ServiceFilesystem.h"
#include "win/service/WinService.h"

namespace kvl {

namespace {

constexpr const char* kUnelevateLogFile = "unellog.txt";
constexpr int kUnelevateLogRotationKb = 1000;

void warnWhenNotElevated() {
    if (::geteuid() != 0)
        KLOG_WARN("process doesn't seem to be elevated");
}

// The Outlook integration's steps end with an exception where its presence program cannot start
// (an installation without it); the service and the URL classes do not depend on them, so the
// failure is logged and the mode goes on.
void runOutlookStep(const char* name, void (*step)()) {
    try {
        step();
    } catch (const std::exception& e) {
        KLOG_FATAL("'{}' method throwed exception: {}", name, e.what());
    }
}

}  // namespace

void WinInstallServiceImpl::run(int /*argc*/, char** /*argv*/) {
    LogScopeGuard scope("install_svc");
    warnWhenNotElevated();
    try {
        WinService::remove();
    } catch (const std::exception&) {
        // There may be no earlier installation.
    }
    // Programs of the system (curl, Python, the browsers that read it) accept the endpoint; a
    // failure is logged and the service is installed all the same.
    wss::trustInSystemStore(wss::TlsSettings::defaults());
    // The headsets' HID nodes are root's until udev hands them to the user at the seat; without
    // the rule the headset integration finds no device, the service still runs.
    hi::installHidUdevRule();
    // Links of the URL schemes start the program, and the Outlook integration follows the switch
    // a previous installation left.
    setMachineClasses();
    runOutlookStep("applyOutlookIntegrationState", &applyOutlookIntegrationState);
    WinService::install();
}

void WinRemoveServiceImpl::run(int /*argc*/, char** /*argv*/) {
    LogScopeGuard scope("remove_svc");
    warnWhenNotElevated();
    // The endpoint's authority leaves every store it was put in, also when the service itself is
    // gone already.
    platform::untrustInSystemStore();
    wss::untrustForAllUsers();
    hi::removeHidUdevRule();
    WinService::remove();
    runOutlookStep("removeOutlookIntegrationComponents", &removeOutlookIntegrationComponents);
    unsetMachineClasses();
}

void WinUnelevateServiceImpl::run(int /*argc*/, char** /*argv*/) {
    Logger::configure(ServiceFilesystem::writableDir(), kUnelevateLogFile, kUnelevateLogRotationKb);
    setLogLevel(severityLevel::info);
    LogScopeGuard scope("unelevate");
    KLOG_INFO("------------");
    KLOG_INFO("WinUnelevateService {} ({} {})", KORVEL_VERSION_TEXT, kvl::buildDate(),
              kvl::buildTime());
    KLOG_INFO("launching unelevated instance of korvel");
    const std::string executable = ServiceFilesystem::executablePath();
    try {
        if (::geteuid() == 0)
            throw ext::Exception("a per-session instance never runs as root");
        ExtWinProcess* process = nullptr;
        const int rc =
            ext_popen(executable.c_str(), "", ServiceFilesystem::baseDir().c_str(), "", &process);
        if (rc < 0)
            throw ext::Exception("ext_popen() returned {}", rc);
        ext::ProcessHandle handle(process);
        handle.keepRunning = true;
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't launch '{}': {}", executable, e.what());
    }
    KLOG_INFO("WinUnelevateService END");
}

std::unique_ptr<WinInstallService> WinInstallService::create() {
    return std::make_unique<WinInstallServiceImpl>();
}

std::unique_ptr<WinRemoveService> WinRemoveService::create() {
    return std::make_unique<WinRemoveServiceImpl>();
}

std::unique_ptr<WinUnelevateService> WinUnelevateService::create() {
    return std::make_unique<WinUnelevateServiceImpl>();
}

}  // namespace kvl
