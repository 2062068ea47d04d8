#pragma once

// Typed reads of settings. A stored value that does not convert to the requested type is logged
// as a warning ("couldn't get '<key>' value: ..."), replaced in the file by the default when the
// default is not the empty value of its type (0, "", false, {}), and the default is returned.
//
//     int days = cfg::getFrom<int>(cfg::Dispatcher, "garbage_lifespan_days", 30);
//     std::string level = cfg::get<std::string>("log_level", "info");
//     cfg::json hotkeys = cfg::get<cfg::json>("hotkeys", defaultHotkeys);

#include <cstdint>
#include <map>
#include <string>

#include "config/LiveConfig.h"

namespace cfg {

using JsonMap = std::map<std::string, json>;

// The typed getter on a given settings object. T is one of: std::string (JSON strings), int and
// std::int64_t (JSON numbers; fractions truncated, values beyond the type's range saturated with a
// warning; booleans and texts do not convert), bool (JSON booleans only), JsonMap (JSON objects),
// json (JSON objects only; a default that is not an object throws nlohmann::json::type_error).
template <typename T>
T getFrom(LiveConfig& config, const std::string& key, const T& defaultValue);
template <>
json getFrom<json>(LiveConfig& config, const std::string& key, const json& defaultValue);

template <typename T>
T getFrom(ConfigType type, const std::string& key, const T& defaultValue) {
    return getFrom<T>(liveConfigOf(type), key, defaultValue);
}

// The same on the main settings.
template <typename T>
T get(const std::string& key, const T& defaultValue) {
    return getFrom<T>(liveConfig(), key, defaultValue);
}
inline std::string get(const std::string& key, const char* defaultValue) {
    return get<std::string>(key, std::string(defaultValue));
}

// A boolean of the main settings: the default when missing or of another type.
bool getConfigBool(const std::string& key, bool defaultValue = false);

// Stores a value in the main settings.
void set(const std::string& key, const json& value);

// An integer setting with its valid range, for settings that users edit by hand.
struct IntSetting {
    enum OutOfRange { UseDefault, Clamp };
    const char* key;
    int defaultValue;
    int min;
    int max;
    OutOfRange outOfRange;
};

// The integer of the setting; a stored value outside [min, max] is logged as a warning and replaced
// (for the returned value only; the file keeps what the user wrote) by the default or the nearest
// limit, as the setting says.
int getInRange(LiveConfig& config, const IntSetting& setting);

// Hand-edited settings that the run modes read.
// Rotation size of the log file in KiB, within what the logger accepts.
constexpr IntSetting kLogMaxKb{"log_max_kb", 10240, 1, 2097151, IntSetting::Clamp};
// Age limit of the writable folder's leftovers: the per-user instance's default, and the default of
// the dispatcher and the watchdog.
constexpr IntSetting kGarbageLifespanDays{"garbage_lifespan_days", 14, 1, 365,
                                          IntSetting::UseDefault};
constexpr IntSetting kSystemGarbageLifespanDays{"garbage_lifespan_days", 30, 1, 365,
                                                IntSetting::UseDefault};

}  // namespace cfg
