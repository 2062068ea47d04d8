#include "config/SystemModeSettings.h"

#include <exception>

#include "config/Config.h"
#include "logging/Log.h"
#include "logging/Logger.h"
#include "utils/LogLevel.h"

namespace cfg {

std::string LiveSystemModeSettings::logLevel() const {
    return getFrom<std::string>(type_, "log_level", "info");
}

int LiveSystemModeSettings::garbageLifespanDays() const {
    return getInRange(liveConfigOf(type_), kSystemGarbageLifespanDays);
}

int applySystemModeSettings(const SystemModeSettings& settings) {
    KLOG_INFO("settings file changed externally");
    int level = kvl::severityLevel::info;
    try {
        level = kvl::parseLogLevel(settings.logLevel());
    } catch (const std::exception& e) {
        KLOG_WARN("couldn't get 'log_level' value: {}", e.what());
    }
    kvl::setLogLevel(level);
    const int days = settings.garbageLifespanDays();
    return days >= 1 && days <= 365 ? days : 30;
}

}  // namespace cfg
