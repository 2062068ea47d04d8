#pragma once

// The synchronisation program's usage reporter: the program's own events ("outlookSyncStarted",
// "outlookSyncStatistics"), its error reports ("outlookSyncErrorMessage", some kinds once per
// process) and log messages ("outlookSyncLogMessage"), each with a context object made from
// Korvel's settings file kvlsettings.json ("log_str", "ext", "pbx") and the machine's facts. The
// context is kept until the settings file is written again. The server and its trust store are
// the settings file's "analytics_host" and "analytics_ca_file", as Korvel's own reporter uses
// them; the file is only read. Every operation returns at once; the base's thread posts.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/Singleton.h"
#include "utils/UsageReporterBase.h"

namespace kvl {

enum class SyncEvent : std::int32_t { Started = 0, Statistics = 1 };

enum class SyncError : std::int32_t {
    SettingsFile = 0,
    CachingThreadException = 1,
    WatchdogThreadException = 2,
    CachingException = 3,
    StoreUnavailable = 4,
    InvalidMessage = 5,
    RecurrenceParserException = 6,
};

enum class SyncLogMessage : std::int32_t { LoaderFailed = 1 };

const char* syncEventName(std::int32_t kind);
const char* syncErrorName(std::int32_t kind);
const char* syncLogMessageName(std::int32_t kind);

// Korvel's settings file: Tavrin/Korvel/kvlsettings.json in the user's configuration folder.
std::string korvelSettingsPath();

class SyncUsageReporter : public UsageReporterBase {
  public:
    SyncUsageReporter();
    ~SyncUsageReporter();

    std::string reporterId() override;
    nlohmann::json getContextObject() override;

    void reportEvent(std::int32_t kind, const nlohmann::json& data);
    void reportError(std::int32_t kind, const std::string& description,
                     const nlohmann::json& details = nullptr);
    void reportErrorOnce(std::int32_t kind, const std::string& description,
                         const nlohmann::json& details = nullptr);
    void reportLogMessage(std::int32_t kind, const std::string& description,
                          const nlohmann::json& details = nullptr);
    void reportLoaderFailedOnce(const std::string& description,
                                const nlohmann::json& details = nullptr);

    void reportEvent(SyncEvent kind, const nlohmann::json& data) {
        reportEvent(static_cast<std::int32_t>(kind), data);
    }
    void reportError(SyncError kind, const std::string& description,
                     const nlohmann::json& details = nullptr) {
        reportError(static_cast<std::int32_t>(kind), description, details);
    }
    void reportErrorOnce(SyncError kind, const std::string& description,
                         const nlohmann::json& details = nullptr) {
        reportErrorOnce(static_cast<std::int32_t>(kind), description, details);
    }

    // A new context object from the settings file and the machine's facts.
    static nlohmann::json makeContextObject();

  protected:
    void onReportSending(const std::string& query) override;

  private:
    struct Endpoint {
        std::string url;
        std::string caFile;
    };
    explicit SyncUsageReporter(const Endpoint& endpoint);
    static Endpoint endpointFromSettings();

    void sendEvent(const std::string& name, const nlohmann::json& data);
    static nlohmann::json describedDetails(const nlohmann::json& details,
                                           const std::string& description);

    std::mutex contextMutex;
    nlohmann::json context;
    std::int64_t contextStamp = 0;  // 100-ns units since 1970

    std::mutex reportingMutex;
    std::set<std::int32_t> reportedErrors;
    std::set<std::int32_t> reportedLogMessages;
};

}  // namespace kvl
