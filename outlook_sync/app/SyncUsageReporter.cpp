#include "outlook_sync/app/SyncUsageReporter.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "config/LiveUsageSettings.h"
#include "ext/file/FileContent.h"
#include "ext/shell/KnownFolder.h"
#include "outlook_sync/app/ItemRecords.h"
#include "outlook_sync/app/SyncLog.h"
#include "utils/Constants.h"
#include "utils/SystemInfo.h"
#include "utils/rpc/JsonFields.h"
#include "utils/rpc/JsonText.h"
#include "utils/rpc/Message.h"

namespace kvl {

using json = nlohmann::json;

namespace {

// The settings file as a JSON value; throws std::runtime_error with the reason when its place is
// not known or its text does not parse (a missing or unreadable file gives an empty text, which
// does not parse).
json korvelSettings() {
    json settings;
    const rpc::Result parsed =
        rpc::parseJson(ext::read_file(korvelSettingsPath()).value_or(std::string()), settings);
    if (parsed.code != 0)
        throw std::runtime_error(parsed.text);
    return settings;
}

// The same, null (logged) when it cannot be had.
json readKorvelSettings() {
    try {
        return korvelSettings();
    } catch (const std::exception& e) {
        SYNC_ERROR("Couldn't read Korvel settings: {}", e.what());
        return nullptr;
    }
}

// The settings file's last write in 100-ns units, whole seconds; nothing when it cannot be read.
std::optional<std::int64_t> settingsStamp() {
    const std::optional<ext::FileIdentity> file = ext::file_identity(korvelSettingsPath());
    if (!file)
        return std::nullopt;
    const auto written = std::chrono::nanoseconds(file->modifiedNs);
    return std::chrono::floor<std::chrono::seconds>(written).count() * kFileTimeTicksPerSecond;
}

std::string analyticsHostOf(const json& settings) {
    const std::string host = rpc::getStringValue(settings, cfg::kAnalyticsHostKey);
    if (host.empty())
        return std::string(defaultAnalyticsHost);
    if (cfg::isHostAndPort(host))
        return host;
    SYNC_WARN("'{}' value '{}' is not a host name with an optional port, using {}",
              cfg::kAnalyticsHostKey, host, defaultAnalyticsHost);
    return std::string(defaultAnalyticsHost);
}

}  // namespace

const char* syncEventName(std::int32_t kind) {
    switch (kind) {
        case 0:
            return "outlookSyncStarted";
        case 1:
            return "outlookSyncStatistics";
        default:
            return "UNKNOWN_EVENT";
    }
}

const char* syncErrorName(std::int32_t kind) {
    static constexpr const char* kNames[] = {
        "settings_file_error",        "caching_thread_exception", "watchdog_thread_exception",
        "caching_exception",          "store_unavailable",        "invalid_message",
        "recurrence_parser_exception"};
    if (kind < 0 || kind >= static_cast<std::int32_t>(std::size(kNames)))
        return "UNKNOWN_ERROR";
    return kNames[kind];
}

const char* syncLogMessageName(std::int32_t kind) {
    return kind == 1 ? "loader_failed" : "UNKNOWN_LOG_MESSAGE";
}

std::string korvelSettingsPath() {
    const std::string base = ext::known_folder_path(ExtKnownFolder::RoamingAppData);
    if (base.empty())
        throw std::runtime_error("the user's configuration folder is not known");
    return base + "/Tavrin/Korvel/kvlsettings.json";
}

SyncUsageReporter::Endpoint SyncUsageReporter::endpointFromSettings() {
    json settings;
    try {
        settings = korvelSettings();
    } catch (const std::exception&) {
    }
    return {kvl::analyticsUrl(analyticsHostOf(settings)),
            rpc::getStringValue(settings, cfg::kAnalyticsCaFileKey)};
}

SyncUsageReporter::SyncUsageReporter() : SyncUsageReporter(endpointFromSettings()) {}

SyncUsageReporter::SyncUsageReporter(const Endpoint& endpoint)
    : UsageReporterBase(endpoint.url, endpoint.caFile) {
    contextStamp = fileTimeTicksNow();
    context = makeContextObject();
    silent = isSilentMode();
    start();
}

SyncUsageReporter::~SyncUsageReporter() {
    stop();
}

std::string SyncUsageReporter::reporterId() {
    return rpc::newUuidText();
}

json SyncUsageReporter::makeContextObject() {
    const json settings = readKorvelSettings();
    return {{"reporterId", rpc::getStringValue(settings, "log_str")},
            {"messageId", rpc::newUuidText()},
            {"machineId", machineId()},
            {"installer", installedBy()},
            {"osBuild", osInfo("buildVersion")},
            {"osVersion", osInfo("productVersion")},
            {"osName", osInfo("productName")},
            {"os", osInfo("brand")},
            {"osBits", "64bit"},
            {"cpu", cpuModel()},
            {"pbx", rpc::getStringValue(settings, "pbx")},
            {"extension", rpc::getStringValue(settings, "ext")},
            {"korvelVersion", KORVEL_VERSION_TEXT},
            {"pid", static_cast<std::uint32_t>(::getpid())}};
}

json SyncUsageReporter::getContextObject() {
    std::optional<std::int64_t> stamp;
    try {
        stamp = settingsStamp();
    } catch (const std::exception&) {
    }
    bool rebuild = false;
    {
        std::lock_guard<std::mutex> lock(contextMutex);
        rebuild = stamp && *stamp > contextStamp;
    }
    if (rebuild) {
        SYNC_INFO("Reloading Korvel context data");
        json fresh = makeContextObject();
        std::lock_guard<std::mutex> lock(contextMutex);
        context = std::move(fresh);
        contextStamp = *stamp;
    }
    std::lock_guard<std::mutex> lock(contextMutex);
    return context;
}

void SyncUsageReporter::onReportSending(const std::string& query) {
    // The event's name only: the query carries the context and the data.
    std::string name = query.rfind("event=", 0) == 0 ? query.substr(6) : std::string();
    name = name.substr(0, name.find('&'));
    SYNC_INFO("Sending usage report: {}", name);
}

void SyncUsageReporter::sendEvent(const std::string& name, const json& data) {
    postReport({{"event", name},
                {"context", getContextObject()},
                {"data", data.is_object() ? data : json(nullptr)}});
}

void SyncUsageReporter::reportEvent(std::int32_t kind, const json& data) {
    sendEvent(syncEventName(kind), data);
}

json SyncUsageReporter::describedDetails(const json& details, const std::string& description) {
    json described = details.is_object() ? details : json::object();
    described["description"] = description;
    return described;
}

void SyncUsageReporter::reportError(std::int32_t kind, const std::string& description,
                                    const json& details) {
    sendEvent("outlookSyncErrorMessage",
              {{"errorMessageType", syncErrorName(kind)},
               {"message", jsonToText(describedDetails(details, description))}});
}

void SyncUsageReporter::reportErrorOnce(std::int32_t kind, const std::string& description,
                                        const json& details) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(reportingMutex);
        first = reportedErrors.insert(kind).second;
    }
    if (first)
        reportError(kind, description, details);
}

void SyncUsageReporter::reportLogMessage(std::int32_t kind, const std::string& description,
                                         const json& details) {
    sendEvent("outlookSyncLogMessage",
              {{"logMessageType", syncLogMessageName(kind)},
               {"message", jsonToText(describedDetails(details, description))}});
}

void SyncUsageReporter::reportLoaderFailedOnce(const std::string& description,
                                               const json& details) {
    constexpr std::int32_t kLoaderFailed = static_cast<std::int32_t>(SyncLogMessage::LoaderFailed);
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(reportingMutex);
        first = reportedLogMessages.insert(kLoaderFailed).second;
    }
    if (first)
        reportLogMessage(kLoaderFailed, description, details);
}

}  // namespace kvl
