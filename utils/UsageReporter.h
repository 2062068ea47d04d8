#pragma once

// The program's usage reporter: event ids 0..49 with fixed names, a context object describing the
// installation, and the send operations the whole program calls. One per process, through
// Singleton<UsageReporter>::instance, built on first use with the options configured before
// (settings, analytics host); the run-mode switch configures it and stops it when the mode ends.
// Events never carry passwords or authorization data: the application data an authorization brings
// is reduced to its extension, pbx and name before it is sent.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/Singleton.h"
#include "utils/UsageEvents.h"
#include "utils/UsageReporterBase.h"

namespace kvl {

// The settings the reporter reads and keeps current ("log_str", "pbx", "pbxSerial", "ext",
// "authorizedApps"). The main settings file implements it; getters store the fallback when the
// key is missing.
class UsageSettings {
  public:
    virtual ~UsageSettings() = default;
    virtual std::string getString(const std::string& key, const std::string& fallback) = 0;
    virtual void setString(const std::string& key, const std::string& value) = 0;
    virtual nlohmann::json getJson(const std::string& key, const nlohmann::json& fallback) = 0;
};

// Settings kept in memory only, for processes without a settings file (and for tests).
class MemoryUsageSettings : public UsageSettings {
  public:
    std::string getString(const std::string& key, const std::string& fallback) override;
    void setString(const std::string& key, const std::string& value) override;
    nlohmann::json getJson(const std::string& key, const nlohmann::json& fallback) override;
    void setJson(const std::string& key, const nlohmann::json& value);

  private:
    std::mutex mutex;
    nlohmann::json values = nlohmann::json::object();
};

struct UsageReporterOptions {
    std::shared_ptr<UsageSettings> settings;  // null: in-memory settings
    std::string analyticsHost;                // empty: the default host
    std::string caFile;                       // empty: the system's trust store
    bool silent = false;                      // usually isSilentMode()
};

// The wire name of an event ("UNKNOWN_EVENT" for a number outside 0..49).
const char* usageEventName(int id);
const char* usageEventName(UsageEvent event);
std::string usageIntegrationName(int id);
std::string usageIntegrationVersion(int id);

class UsageReporter : public UsageReporterBase {
  public:
    // The options the process-wide reporter is built with; call before its first instance() call.
    static void configure(UsageReporterOptions options);
    // The same, with options made when the reporter is first used (so that configuring reads
    // nothing yet).
    static void configure(std::function<UsageReporterOptions()> makeOptions);
    // Stops the process-wide reporter (see stop) when it has been built; builds none.
    static void stopProcessReporter();

    UsageReporter();  // the process-wide reporter, with the configured options
    explicit UsageReporter(UsageReporterOptions options);
    ~UsageReporter();

    std::string reporterId() override { return id; }
    nlohmann::json getContextObject() override { return getContext(); }

    void sendEvent(int id);
    void sendEvent(int id, const nlohmann::json& data);
    void sendEvent(UsageEvent event) { sendEvent(static_cast<int>(event)); }
    void sendEvent(UsageEvent event, const nlohmann::json& data) {
        sendEvent(static_cast<int>(event), data);
    }
    void sendIntegrationEvent(int id, const nlohmann::json& data);
    void sendIntegrationEvent(UsageEvent event, const nlohmann::json& data) {
        sendIntegrationEvent(static_cast<int>(event), data);
    }
    void sendErrorMessage(const std::string& type, const nlohmann::json& message);
    void sendLogMessage(const std::string& type, const nlohmann::json& message);
    // True the first time a key is seen in this process.
    bool firstReport(const std::string& key);

    nlohmann::json lastConnectedAppInfo();
    nlohmann::json getContext();
    nlohmann::json eventHeader(int id);
    nlohmann::json prepareEventData(const nlohmann::json& data);

  private:
    void sendMessageEvent(UsageEvent event, const char* typeKey, const std::string& type,
                          const nlohmann::json& message);

    std::shared_ptr<UsageSettings> settings;
    std::string id;
    bool includeReporterId = true;
    std::string cpu, os, osName, osVersion, osBuild, machine, installer;
    std::mutex reportedKeysMutex;
    std::set<std::string> reportedKeys;
};

// The event through the sink, or through the process-wide reporter's sendEvent when it is empty.
void reportUsage(const UsageEventSink& sink, UsageEvent event, const nlohmann::json& data);
// The same with the reporter's sendIntegrationEvent (the integration's name and version added).
void reportIntegrationUsage(const UsageEventSink& sink, UsageEvent event,
                            const nlohmann::json& data);

}  // namespace kvl
