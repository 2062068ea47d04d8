#include "config/Config.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "config/LiveConfigImpl.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/ServiceFilesystem.h"

namespace cfg {

namespace {

LiveConfigImpl& mainConfig() {
    static LiveConfigImpl config(
        kvl::joinPath(ServiceFilesystem::writableDir(), configFileName(Main)));
    return config;
}
LiveConfigImpl& watchdogConfig() {
    static LiveConfigImpl config(
        kvl::joinPath(ServiceFilesystem::writableDir(), configFileName(Watchdog)));
    return config;
}
LiveConfigImpl& dispatcherConfig() {
    static LiveConfigImpl config(
        kvl::joinPath(ServiceFilesystem::writableDir(), configFileName(Dispatcher)));
    return config;
}

// A JSON number as an integer of type T: fractions truncated, values beyond T saturated (logged).
template <typename T>
T toInteger(const std::string& key, const json& value) {
    constexpr T low = std::numeric_limits<T>::min();
    constexpr T high = std::numeric_limits<T>::max();
    T result = 0;
    bool saturated = false;
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        saturated = number > static_cast<std::uint64_t>(high);
        result = saturated ? high : static_cast<T>(number);
    } else if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        saturated =
            number < static_cast<std::int64_t>(low) || number > static_cast<std::int64_t>(high);
        result = number < static_cast<std::int64_t>(low)    ? low
                 : number > static_cast<std::int64_t>(high) ? high
                                                            : static_cast<T>(number);
    } else if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        // The limits as doubles: high rounds up to 2^63 for 64-bit types, hence >=.
        saturated = number < static_cast<double>(low) || number >= static_cast<double>(high);
        result = number < static_cast<double>(low)     ? low
                 : number >= static_cast<double>(high) ? high
                                                       : static_cast<T>(number);
    } else {
        throw std::invalid_argument(
            fmt::format("type must be number, but is {}", value.type_name()));
    }
    if (saturated)
        KLOG_WARN("value of '{}' is out of range, using {}", key, result);
    return result;
}

template <typename T>
T convert(const std::string& key, const json& value) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
        return toInteger<T>(key, value);
    else
        return value.get<T>();
}

template <typename T>
bool isEmptyValue(const T& value) {
    if constexpr (std::is_arithmetic_v<T>)
        return value == T{};
    else
        return value.empty();
}

}  // namespace

LiveConfig& liveConfig() {
    return mainConfig();
}

LiveConfig& liveConfigOf(ConfigType type) {
    switch (type) {
        case Watchdog:
            return watchdogConfig();
        case Dispatcher:
            return dispatcherConfig();
        default:
            return mainConfig();
    }
}

std::string configFileName(ConfigType type) {
    switch (type) {
        case Watchdog:
            return "kwdsettings.json";
        case Dispatcher:
            return "dissettings.json";
        default:
            return "kvlsettings.json";
    }
}

template <typename T>
T getFrom(LiveConfig& config, const std::string& key, const T& defaultValue) {
    try {
        return convert<T>(key, config.get(key, json(defaultValue)));
    } catch (const std::exception& e) {
        KLOG_WARN("couldn't get '{}' value: {}", key, e.what());
    } catch (...) {
        KLOG_WARN("couldn't get '{}' value: UNKNOWN EXCRPTION", key);
    }
    if (!isEmptyValue(defaultValue))
        config.set(key, json(defaultValue));
    return defaultValue;
}

template <>
json getFrom<json>(LiveConfig& config, const std::string& key, const json& defaultValue) {
    // Only objects: a default of another kind throws the library's type error to the caller.
    const auto defaults = defaultValue.get<JsonMap>();
    return json(getFrom<JsonMap>(config, key, defaults));
}

template std::string getFrom<std::string>(LiveConfig&, const std::string&, const std::string&);
template int getFrom<int>(LiveConfig&, const std::string&, const int&);
template std::int64_t getFrom<std::int64_t>(LiveConfig&, const std::string&, const std::int64_t&);
template bool getFrom<bool>(LiveConfig&, const std::string&, const bool&);
template JsonMap getFrom<JsonMap>(LiveConfig&, const std::string&, const JsonMap&);

bool getConfigBool(const std::string& key, bool defaultValue) {
    return get<bool>(key, defaultValue);
}

void set(const std::string& key, const json& value) {
    liveConfig().set(key, value);
}

int getInRange(LiveConfig& config, const IntSetting& setting) {
    const int value = getFrom<int>(config, setting.key, setting.defaultValue);
    if (value >= setting.min && value <= setting.max)
        return value;
    const int used = setting.outOfRange == IntSetting::UseDefault ? setting.defaultValue
                     : value < setting.min                        ? setting.min
                                                                  : setting.max;
    KLOG_WARN("value {} of '{}' is outside {}..{}, using {}", value, setting.key, setting.min,
              setting.max, used);
    return used;
}

}  // namespace cfg
