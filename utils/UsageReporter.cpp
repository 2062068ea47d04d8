#include "utils/UsageReporter.h"

#include <unistd.h>

#include <array>

#include "ext/proc/Session.h"
#include "ext/registry/Registry.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/Constants.h"
#include "utils/LogRedaction.h"
#include "utils/ServiceEnvironment.h"
#include "utils/SystemInfo.h"
#include "utils/rpc/Message.h"

namespace kvl {

namespace {

constexpr const char* kKorvelVersion = KORVEL_VERSION_TEXT;

constexpr std::array<const char*, 50> kEventNames = {
    "korvelStarted",
    "korvelStopped",
    "korvelCrashed",
    "applicationCrashed",
    "setTrayIconCrash",
    "korvelSelfrestared",
    "kvlRestartThrottled",
    "crmAppConnected",
    "cdrviewConnected",
    "pbxConnected",
    "q-LarkConnected",
    "zelvioConnected",
    "porvaConnected",
    "screenSharingConnected",
    "screenControlConnected",
    "headsetIntegrationConnected",
    "headsetIntegrationOptions",
    "headsetKeyEvent",
    "outlookIntegrationConnected",
    "outlookIntegrationMemoryLeak",
    "faxPrinterIntegrationUsed",
    "talvexIntegrationConnected",
    "lotusIntegrationConnected",
    "lotusIntegrationGotMessage",
    "nativeApplicationConnected",
    "allowAutoUpdateChanged",
    "enableOutlookIntegrationChanged",
    "enableHeadsetIntegrationChanged",
    "enableEposSdkChanged",
    "headsetDeviceFound",
    "headsetIncompatibleVersion",
    "busylightDeviceFound",
    "downloadUpdateStarted",
    "installUpdateStarted",
    "manualUpdateStarted",
    "korvelKeepalive",
    "korvelErrorMessage",
    "korvelLogMessage",
    "korvelSendingFeedback",
    "korvelFeedbackSent",
    "headsetUpdateStart",
    "headsetUpdateStop",
    "headsetUpdateCompleted",
    "headsetUpdateFailed",
    "baseUpdateCompleted",
    "baseUpdateFailed",
    "outlookHttpRequest",
    "signatureInfo",
    "installationCorruption",
    "palvaneMessageSpam",
};

const char* kAutoUpdateKey = "Software\\Tavrin\\Korvel";

std::mutex configuredMutex;
std::function<UsageReporterOptions()>& configuredOptions() {
    static std::function<UsageReporterOptions()> makeOptions;
    return makeOptions;
}

UsageReporterOptions makeConfiguredOptions() {
    std::function<UsageReporterOptions()> makeOptions;
    {
        const std::lock_guard<std::mutex> lock(configuredMutex);
        makeOptions = configuredOptions();
    }
    UsageReporterOptions options = makeOptions ? makeOptions() : UsageReporterOptions();
    options.silent = options.silent || isSilentMode();
    return options;
}

// The process-wide reporter once built, until it is destroyed.
std::mutex processReporterMutex;
UsageReporter* processReporter = nullptr;

bool isEmptyValue(const nlohmann::json& value) {
    return value.is_null() || ((value.is_structured() || value.is_string()) && value.empty());
}

std::string textMember(const nlohmann::json& object, const char* name) {
    if (!object.is_object() || !object.contains(name) || !object[name].is_string())
        return {};
    return object[name].get<std::string>();
}

std::string analyticsUrlOf(const UsageReporterOptions& options) {
    return options.analyticsHost.empty() ? analyticsUrl() : analyticsUrl(options.analyticsHost);
}

}  // namespace

std::string MemoryUsageSettings::getString(const std::string& key, const std::string& fallback) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!values.contains(key) || !values[key].is_string())
        values[key] = fallback;
    return values[key].get<std::string>();
}

void MemoryUsageSettings::setString(const std::string& key, const std::string& value) {
    setJson(key, value);
}

nlohmann::json MemoryUsageSettings::getJson(const std::string& key,
                                            const nlohmann::json& fallback) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!values.contains(key))
        values[key] = fallback;
    return values[key];
}

void MemoryUsageSettings::setJson(const std::string& key, const nlohmann::json& value) {
    std::lock_guard<std::mutex> lock(mutex);
    values[key] = value;
}

static_assert(static_cast<std::size_t>(UsageEvent::PalvaneMessageSpam) + 1 == kEventNames.size(),
              "every usage event has its name");

const char* usageEventName(UsageEvent event) {
    return usageEventName(static_cast<int>(event));
}

const char* usageEventName(int id) {
    if (id < 0 || id >= static_cast<int>(kEventNames.size()))
        return "UNKNOWN_EVENT";
    return kEventNames[static_cast<size_t>(id)];
}

std::string usageIntegrationName(int id) {
    switch (static_cast<UsageEvent>(id)) {
        case UsageEvent::KorvelStarted:
        case UsageEvent::KorvelStopped:
        case UsageEvent::KorvelSelfRestarted:
            return "korvel";
        case UsageEvent::ScreenSharingConnected:
            return "screensharing";
        case UsageEvent::ScreenControlConnected:
            return "screencontrol";
        case UsageEvent::HeadsetIntegrationConnected:
        case UsageEvent::HeadsetIntegrationOptions:
        case UsageEvent::HeadsetKeyEvent:
            return "headset";
        case UsageEvent::OutlookIntegrationConnected:
            return "outlook";
        case UsageEvent::FaxPrinterIntegrationUsed:
            return "faxprinter";
        case UsageEvent::TalvexIntegrationConnected:
            return "Talvex";
        case UsageEvent::LotusIntegrationConnected:
        case UsageEvent::LotusIntegrationGotMessage:
            return "";
        default:
            return "UNKNOWN_NAME";
    }
}

std::string usageIntegrationVersion(int id) {
    if (usageIntegrationName(id) == "korvel")
        return kKorvelVersion;
    try {
        nlohmann::json versions = ServiceEnvironment::integrationVersions();
        if (versions.is_string())
            versions = nlohmann::json::parse(versions.get<std::string>());
        return textMember(versions, usageIntegrationName(id).c_str());
    } catch (const std::exception&) {
        return {};
    }
}

void UsageReporter::configure(UsageReporterOptions options) {
    configure([options = std::move(options)] { return options; });
}

void UsageReporter::configure(std::function<UsageReporterOptions()> makeOptions) {
    const std::lock_guard<std::mutex> lock(configuredMutex);
    configuredOptions() = std::move(makeOptions);
}

void UsageReporter::stopProcessReporter() {
    const std::lock_guard<std::mutex> lock(processReporterMutex);
    if (processReporter)
        processReporter->stop();
}

UsageReporter::UsageReporter() : UsageReporter(makeConfiguredOptions()) {
    const std::lock_guard<std::mutex> lock(processReporterMutex);
    processReporter = this;
}

UsageReporter::UsageReporter(UsageReporterOptions options)
    : UsageReporterBase(analyticsUrlOf(options), options.caFile),
      settings(options.settings ? options.settings : std::make_shared<MemoryUsageSettings>()) {
    id = settings->getString("log_str", rpc::newUuidText());
    try {
        includeReporterId = ext_getsid() != 0;
    } catch (const std::exception&) {
    }
    cpu = cpuModel();
    os = osInfo("brand");
    osName = osProductName();
    osVersion = osProductVersion();
    osBuild = osBuildVersion();
    machine = machineId();
    installer = installedBy();
    silent = options.silent;
    start();
}

UsageReporter::~UsageReporter() {
    {
        const std::lock_guard<std::mutex> lock(processReporterMutex);
        if (processReporter == this)
            processReporter = nullptr;
    }
    stop();
}

nlohmann::json UsageReporter::getContext() {
    nlohmann::json context = {
        {"messageId", rpc::newUuidText()},
        {"machineId", machine},
        {"installer", installer},
        {"osBuild", osBuild},
        {"osVersion", osVersion},
        {"osName", osName},
        {"os", os},
        {"osBits", "64bit"},
        {"cpu", cpu},
        {"pbx", settings->getString("pbx", "")},
        {"extension", settings->getString("ext", "")},
        {"korvelVersion", kKorvelVersion},
        {"pid", static_cast<std::int64_t>(::getpid())},
    };
    if (includeReporterId)
        context["reporterId"] = id;
    return context;
}

nlohmann::json UsageReporter::eventHeader(int eventId) {
    return {{"event", usageEventName(eventId)}, {"context", getContext()}};
}

nlohmann::json UsageReporter::prepareEventData(const nlohmann::json& data) {
    nlohmann::json copy = data;
    const std::string extension =
        textMember(copy.contains("user") ? copy["user"] : nlohmann::json(), "extension");
    if (!extension.empty()) {
        copy["extension"] = extension;
        settings->setString("ext", extension);
    }
    if (!copy.contains("pbx") || isEmptyValue(copy["pbx"])) {
        copy.erase("pbx");
    } else {
        settings->setString("pbx", textMember(copy["pbx"], "hostname"));
        settings->setString("pbxSerial", textMember(copy["pbx"], "serial"));
    }
    if (!copy.contains("name") || isEmptyValue(copy["name"])) {
        if (!copy.contains("app") || isEmptyValue(copy["app"])) {
            copy.erase("name");
            copy.erase("app");
        } else {
            copy["name"] = copy["app"];
        }
    }
    // Authorization data stays with the application: only what the context needs travels, and
    // no secret of the data at any depth (the log's list of secret names).
    copy.erase("user");
    return withoutSecrets(copy);
}

void UsageReporter::sendEvent(int eventId) {
    sendEvent(eventId, nullptr);
}

void UsageReporter::sendEvent(int eventId, const nlohmann::json& data) {
    nlohmann::json event = nlohmann::json::object();
    if (data.is_object() && !data.empty())
        event["data"] = prepareEventData(data);
    event.update(eventHeader(eventId));
    postReport(std::move(event));
}

void UsageReporter::sendIntegrationEvent(int eventId, const nlohmann::json& data) {
    nlohmann::json event = eventHeader(eventId);
    nlohmann::json eventData = data.is_object() ? data : nlohmann::json::object();
    eventData["version"] = usageIntegrationVersion(eventId);
    eventData["appName"] = usageIntegrationName(eventId);
    if (eventId == static_cast<int>(UsageEvent::KorvelStarted) &&
        ext::reg_value_exists(ext::RegRoot::LocalMachine, kAutoUpdateKey, "allowAutoUpdate")) {
        std::string value;
        try {
            value = toLower(
                ext::reg_get_string(ext::RegRoot::LocalMachine, kAutoUpdateKey, "allowAutoUpdate"));
        } catch (const std::exception&) {
        }
        eventData["autoUpdate"] = value.find("true") != std::string::npos ? "enabled" : "disabled";
    }
    event["data"] = std::move(eventData);
    postReport(std::move(event));
}

void UsageReporter::sendMessageEvent(UsageEvent event, const char* typeKey, const std::string& type,
                                     const nlohmann::json& message) {
    nlohmann::json report = {
        {"data",
         {{typeKey, type},
          {"message", message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}}}};
    report.update(eventHeader(static_cast<int>(event)));
    postReport(std::move(report));
}

void UsageReporter::sendErrorMessage(const std::string& type, const nlohmann::json& message) {
    sendMessageEvent(UsageEvent::KorvelErrorMessage, "errorMessageType", type, message);
}

void UsageReporter::sendLogMessage(const std::string& type, const nlohmann::json& message) {
    sendMessageEvent(UsageEvent::KorvelLogMessage, "logMessageType", type, message);
}

bool UsageReporter::firstReport(const std::string& key) {
    std::lock_guard<std::mutex> lock(reportedKeysMutex);
    return reportedKeys.insert(key).second;
}

nlohmann::json UsageReporter::lastConnectedAppInfo() {
    const nlohmann::json apps = settings->getJson("authorizedApps", nlohmann::json::object());
    auto lastConnect = [&](const char* key) -> double {
        if (!apps.is_object() || !apps.contains(key) || !apps[key].is_object())
            return 0;
        const nlohmann::json& entry = apps[key];
        return entry.contains("lastConnect") && entry["lastConnect"].is_number()
                   ? entry["lastConnect"].get<double>()
                   : 0;
    };
    const char* chosen = lastConnect("q-lark") >= lastConnect("palvane") ? "q-lark" : "palvane";
    const nlohmann::json entry =
        apps.is_object() && apps.contains(chosen) ? apps[chosen] : nlohmann::json::object();
    nlohmann::json time = 0;
    if (entry.is_object() && entry.contains("lastConnect") && entry["lastConnect"].is_number())
        time = entry["lastConnect"];
    return {{"lastConnectedTime", time}, {"lastConnectedHost", textMember(entry, "host")}};
}

void reportUsage(const UsageEventSink& sink, UsageEvent event, const nlohmann::json& data) {
    if (sink)
        sink(event, data);
    else
        Singleton<UsageReporter>::instance().sendEvent(event, data);
}

void reportIntegrationUsage(const UsageEventSink& sink, UsageEvent event,
                            const nlohmann::json& data) {
    if (sink)
        sink(event, data);
    else
        Singleton<UsageReporter>::instance().sendIntegrationEvent(event, data);
}

}  // namespace kvl
