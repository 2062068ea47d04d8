#include "service/RunModeTable.h"

#include <array>

#include "communication/wss/TlsMaterial.h"
#include "config/WinOptions.h"
#include "ext/registry/Registry.h"
#include "gui/AboutFeedback.h"
#include "gui/wx/WxAppGui.h"
#include "logging/Log.h"
#include "platform/Platform.h"
#include "service/crash/DumpSender.h"
#include "service/dispatcher/DispatcherService.h"
#include "service/dummywss/DummyWssService.h"
#include "service/feedback/Feedback.h"
#include "service/proxyex/ProxyExService.h"
#include "service/updater/Updater.h"
#include "service/watchdog/WatchdogService.h"
#include "service/websocket/WebSocketService.h"
#include "utils/SystemInfo.h"
#include "utils/UsageReporter.h"
#include "win/faxprinter/FaxPrinterSetup.h"
#include "win/service/WinHostService.h"
#include "win/service/WinServiceModes.h"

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
    if (platform::ensureHostsEntry(wss::TlsSettings::defaults().hostName))
        return 0;
    KLOG_ERROR("Couldn't add hosts entry");
    return -1;
}

// Writes and applies the Outlook integration switch. Ends with 1 when the value on disk is not the
// one asked for, so that the settings window's elevated start sees the failure; components that
// failed after the switch was written (a presence program that cannot start) are logged.
int enableOiStep(const StartOptions& options) {
    const bool flag = options.enableOi.value_or(false);
    try {
        return enable(flag) ? 0 : 1;
    } catch (const std::exception& e) {
        KLOG_FATAL("'enable' method throwed exception: {}", e.what());
        return readOutlookIntegrationEnable() == flag ? 0 : 1;
    }
}

// Exit code 1 exactly when the calling user had the Outlook integration enabled before.
int checkOiEnabledStep(const StartOptions&) {
    return checkOiEnabled() == std::optional<bool>(true) ? 1 : 0;
}

int installFaxPrinterStep(const StartOptions&) {
    return installFaxPrinterMode();
}

int removeFaxPrinterStep(const StartOptions&) {
    return removeFaxPrinterMode();
}

int updateStep(const StartOptions&) {
    runUpdate();
    return 0;
}

int forceUpdateStep(const StartOptions&) {
    runForceUpdate();
    return 0;
}

int allowAutoUpdateStep(const StartOptions& options) {
    storeAllowAutoUpdate(options.allowAutoUpdate);
    return 0;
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

// Works through the crash dumps: the account's own, or the folder the command line names.
int dumpSenderStep(const StartOptions& options) {
    if (!options.dumpFolder.empty())
        DumpSender(options.dumpVersion, options.dumpFolder, options.dumpApp).run();
    else
        DumpSender(options.dumpVersion).run();
    return 0;
}

// The run mode of another process of the program from its command line; throws for a command line
// that does not parse.
int runModeOfCommandLine(const std::string& commandLine) {
    return static_cast<int>(getRunMode(parseCommandLine(commandLine)));
}

std::unique_ptr<Service> makeDispatcher(const StartOptions&) {
    dis::DispatcherOptions options;
    // The dispatcher logs a command line that does not parse and counts the process as an
    // instance of unknown mode.
    options.runModeOf = &runModeOfCommandLine;
    return dis::DispatcherService::create(options);
}

std::unique_ptr<Service> makeSessionService(const StartOptions&) {
    WebSocketServiceOptions options;
    // The tray application when the session's X display opens, else the headless GUI.
    options.appFactory = &gui::makeSessionAppGui;
    // The About dialog offers the updater's downloaded version and starts the forced update.
    gui::UpdateServices& updates = gui::updateServices();
    updates.pendingVersion = &getPendingKorvelUpdateVersion;
    updates.startForceUpdate = [] { startForceUpdateProcess(); };
    // The Feedback dialog queues the report; its outcome shows as a notification of the
    // instance's GUI, as long as there is one.
    updates.sendFeedback = &sendFeedback;
    options.guiChanged = [](gui::Gui* facade) {
        if (!facade) {
            setFeedbackNotifier(nullptr);
            return;
        }
        setFeedbackNotifier(
            [facade](const std::string& title, const std::string& text, NotificationIcon icon) {
                facade->showNotification(title, text, icon);
            });
    };
    return WebSocketService::create(options);
}

std::unique_ptr<Service> makeWatchdog(const StartOptions&) {
    WatchdogOptions options;
    options.runModeOf = &runModeOfCommandLine;
    return WatchdogService::create(options);
}

std::unique_ptr<Service> makeProxyEx(const StartOptions&) {
    // The host name the endpoint's certificate is made for.
    return ProxyExService::create(wss::TlsSettings::defaults().hostName);
}

std::unique_ptr<Service> makeDummyWss(const StartOptions&) {
    return DummyWssService::create();
}

std::unique_ptr<Service> makeHostService(const StartOptions&) {
    return WinHostService::create();
}

std::unique_ptr<Service> makeInstallService(const StartOptions&) {
    return WinInstallService::create();
}

std::unique_ptr<Service> makeRemoveService(const StartOptions&) {
    return WinRemoveService::create();
}

std::unique_ptr<Service> makeUnelevateService(const StartOptions&) {
    return WinUnelevateService::create();
}

constexpr int kModeCount = kModeSendEvent + 1;

// In mode order.
const std::array<RunModeEntry, kModeCount> kEntries = {{
    {kModeService, "service", nullptr, 0, &makeSessionService, nullptr},
    {kModeProxyEx, "proxyex", "proxyex", 0, &makeProxyEx, nullptr},
    {kModeWatchdog, "watchdog", "watchdog", kAlreadyRunningCode, &makeWatchdog, nullptr},
    {kModeDispatcher, "dispatcher", "dispatcher", kAlreadyRunningCode, &makeDispatcher, nullptr},
    {kModeInstallSvc, nullptr, nullptr, 0, &makeInstallService, nullptr},
    {kModeRemoveSvc, nullptr, nullptr, 0, &makeRemoveService, nullptr},
    {kModeHostSvc, "svchost", "svchost", 0, &makeHostService, nullptr},
    {kModeUnelevate, nullptr, nullptr, 0, &makeUnelevateService, nullptr},
    {kModeDumpSender, "service.senderMode", "dump sender", 0, nullptr, &dumpSenderStep},
    {kModeDummyWss, "dummywss", "dummywss", 0, &makeDummyWss, nullptr},
    {kModeUpdate, "updater", "updater", 0, nullptr, &updateStep},
    {kModeForceUpdate, "updater", "updater", 0, nullptr, &forceUpdateStep},
    {kModeAllowAutoUpdate, nullptr, nullptr, 0, nullptr, &allowAutoUpdateStep},
    {kModeStoreMachineId, nullptr, nullptr, 0, nullptr, &storeMachineIdStep},
    {kModeInstallFaxPrinter, nullptr, nullptr, 0, nullptr, &installFaxPrinterStep},
    {kModeRemoveFaxPrinter, nullptr, nullptr, 0, nullptr, &removeFaxPrinterStep},
    {kModeEnableOi, nullptr, nullptr, 0, nullptr, &enableOiStep},
    {kModeCheckOiEnabled, nullptr, nullptr, 0, nullptr, &checkOiEnabledStep},
    {kModeCleanPerUserInstallations, nullptr, nullptr, 0, nullptr, &cleanPerUserInstallationsStep},
    {kModeCheckHosts, nullptr, nullptr, 0, nullptr, &checkHostsStep},
    {kModeSendEvent, nullptr, nullptr, 0, nullptr, &sendEventStep},
}};

}  // namespace

const RunModeEntry& runModeEntry(RunMode mode) {
    return kEntries.at(static_cast<std::size_t>(mode));
}

}  // namespace kvl
