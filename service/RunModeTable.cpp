#include "service/RunModeTable.h"

#include <array>

#include "ext/registry/Registry.h"
#include "logging/Log.h"
#include "platform/Platform.h"
#include "service/dispatcher/DispatcherService.h"
#include "service/websocket/WebSocketService.h"
#include "utils/SystemInfo.h"
#include "utils/UsageReporter.h"

namespace kvl {

namespace {

int storeMachineIdStep(const StartOptions&) {
    if (storeMachineId())
        return 0;
    KLOG_ERROR("couldn't store the machine id");
    return -1;
}

int cleanPerUserInstallationsStep(const StartOptions&) {
    cleanPerUserInstallations();
    return 0;
}

int checkHostsStep(const StartOptions&) {
    KLOG_INFO("Checking etc/hosts entry");
    if (platform::ensureHostsEntry())
        return 0;
    KLOG_ERROR("Couldn't add hosts entry");
    return -1;
}

// Sends the command line's event as a log message (its data as a JSON text) and waits until it
// has been posted.
int sendEventStep(const StartOptions& options) {
    KLOG_INFO("Sending usage event");
    UsageReporter& reporter = Singleton<UsageReporter>::instance();
    reporter.sendLogMessage(options.eventName, nlohmann::json(options.eventData));
    reporter.waitForPendingReports();
    return 0;
}

std::unique_ptr<Service> makeDispatcher(const StartOptions&) {
    dis::DispatcherOptions options;
    // Throws for a command line that does not parse; the dispatcher logs that and counts the
    // process as an instance of unknown mode.
    options.runModeOf = [](const std::string& commandLine) {
        return static_cast<int>(getRunMode(parseCommandLine(commandLine)));
    };
    return dis::DispatcherService::create(options);
}

std::unique_ptr<Service> makeSessionService(const StartOptions&) {
    return WebSocketService::create();
}

constexpr int kModeCount = kModeSendEvent + 1;

// In mode order. The modes without an action are brought by the parts of the program that are
// not in this build yet: the service host and its installation, the watchdog, the
// dummy probe and the proxy exceptions, the crash-dump sender, the updater, the fax printer and
// Outlook setup.
const std::array<RunModeEntry, kModeCount> kEntries = {{
    {kModeService, "service", nullptr, 0, &makeSessionService, nullptr},
    {kModeProxyEx, "proxyex", "proxyex", 0, nullptr, nullptr},
    {kModeWatchdog, "watchdog", "watchdog", kAlreadyRunningCode, nullptr, nullptr},
    {kModeDispatcher, "dispatcher", "dispatcher", kAlreadyRunningCode, &makeDispatcher, nullptr},
    {kModeInstallSvc, nullptr, nullptr, 0, nullptr, nullptr},
    {kModeRemoveSvc, nullptr, nullptr, 0, nullptr, nullptr},
    {kModeHostSvc, "svchost", "svchost", 0, nullptr, nullptr},
    {kModeUnelevate, nullptr, nullptr, 0, nullptr, nullptr},
    {kModeDumpSender, "service.senderMode", "dump sender", 0, nullptr, nullptr},
    {kModeDummyWss, "dummywss", "dummywss", 0, nullptr, nullptr},
    {kModeUpdate, "updater", "updater", 0, nullptr, nullptr},
    {kModeForceUpdate, "updater", "updater", 0, nullptr, nullptr},
    {kModeAllowAutoUpdate, nullptr, nullptr, 0, nullptr, nullptr},
    {kModeStoreMachineId, nullptr, nullptr, 0, nullptr, &storeMachineIdStep},
    {kModeInstallFaxPrinter, nullptr, nullptr, 0, nullptr, nullptr},
    {kModeRemoveFaxPrinter, nullptr, nullptr, 0, nullptr, nullptr},
    {kModeEnableOi, nullptr, nullptr, 0, nullptr, nullptr},
    {kModeCheckOiEnabled, nullptr, nullptr, 0, nullptr, nullptr},
    {kModeCleanPerUserInstallations, nullptr, nullptr, 0, nullptr, &cleanPerUserInstallationsStep},
    {kModeCheckHosts, nullptr, nullptr, 0, nullptr, &checkHostsStep},
    {kModeSendEvent, nullptr, nullptr, 0, nullptr, &sendEventStep},
}};

}  // namespace

const RunModeEntry& runModeEntry(RunMode mode) {
    return kEntries.at(static_cast<std::size_t>(mode));
}

}  // namespace kvl
