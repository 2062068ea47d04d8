#pragma once

// The usage reporter over a settings file: the values the reporter reads and keeps current, and
// where its events go. Configuring the process-wide reporter reads nothing; the settings are read
// when the reporter is first used.
//
// Settings of the reporter's own, stored with their defaults when missing:
//   "analytics_host"     the analytics server, a host name with an optional ":port"
//                        (default: the feedback server's host)
//   "analytics_ca_file"  a PEM file of certificates to trust for that server instead of the
//                        system's trust store (default: empty, the system's); the certificate and
//                        host name are verified either way

#include <string>

#include "config/LiveConfig.h"
#include "utils/UsageReporter.h"

namespace cfg {

inline constexpr const char* kAnalyticsHostKey = "analytics_host";
inline constexpr const char* kAnalyticsCaFileKey = "analytics_ca_file";

// kvl::UsageSettings on a settings object: texts through the typed getter (a value of another
// type is logged and read as the fallback), JSON objects likewise.
class LiveUsageSettings : public kvl::UsageSettings {
  public:
    explicit LiveUsageSettings(LiveConfig& config) : config(config) {}

    std::string getString(const std::string& key, const std::string& fallback) override;
    void setString(const std::string& key, const std::string& value) override;
    json getJson(const std::string& key, const json& fallback) override;

  private:
    LiveConfig& config;
};

// The reporter's options from the settings object: its settings, the analytics host and trust
// store (a host that is not a plain host name with an optional port is logged and replaced by the
// default), silent left to the machine's silent mode.
kvl::UsageReporterOptions usageReporterOptions(LiveConfig& config);

// A server's host setting: the stored value (the default stored when missing), or the default
// after a warning when the value is not a plain host name with an optional port.
std::string hostSetting(LiveConfig& config, const std::string& key, const std::string& defaultHost);

// Makes the process-wide reporter use the settings file of the type once it is first used.
void configureUsageReporter(ConfigType type);

}  // namespace cfg
