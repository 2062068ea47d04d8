#pragma once

// The settings of the system-side run modes, each in its own file (the dispatcher's
// "dissettings.json", the watchdog's "kwdsettings.json"): "log_level" and "garbage_lifespan_days".
// Tests plug in fixed values through the base class, whose answers are the defaults.

#include <string>

#include "config/LiveConfig.h"

namespace cfg {

class SystemModeSettings {
  public:
    virtual ~SystemModeSettings() = default;
    virtual std::string logLevel() const { return "info"; }
    virtual int garbageLifespanDays() const { return 30; }
};

// The same read from the live settings file of the kind.
class LiveSystemModeSettings : public SystemModeSettings {
  public:
    explicit LiveSystemModeSettings(ConfigType type) : type_(type) {}
    std::string logLevel() const override;
    int garbageLifespanDays() const override;

  private:
    const ConfigType type_;
};

// What both modes do with their settings at start and after every change: logs "settings file
// changed externally", sets the logger's level (info, with a warning, for a name that is no level)
// and returns the lifespan in days (30 for a value outside 1 to 365).
int applySystemModeSettings(const SystemModeSettings& settings);

}  // namespace cfg
