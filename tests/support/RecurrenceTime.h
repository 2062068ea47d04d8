#pragma once

// Minute counts and readable times for the recurrence tests.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "outlook_sync/recurrence/TimeZoneRules.h"

namespace kvlt {

inline std::uint32_t minutesOf(int year, unsigned month, unsigned day, unsigned hour = 0,
                               unsigned minute = 0) {
    return static_cast<std::uint32_t>(kvl::daysFromCivil(year, month, day) * 1440 + hour * 60 +
                                      minute);
}

inline std::uint64_t ticksOf(int year, unsigned month, unsigned day, unsigned hour = 0,
                             unsigned minute = 0) {
    return std::uint64_t{minutesOf(year, month, day, hour, minute)} * kvl::kTicksPerMinute;
}

// "YYYY-MM-DD HH:MM" of a FILETIME value.
inline std::string timeText(std::uint64_t ticks) {
    const std::uint64_t minutes = ticks / kvl::kTicksPerMinute;
    const kvl::CivilDate date = kvl::civilFromDays(static_cast<std::int64_t>(minutes / 1440));
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", date.year, date.month, date.day,
                       minutes % 1440 / 60, minutes % 60);
}

// Points the C library's zone at a POSIX rule for the life of the object.
class MachineZone {
  public:
    explicit MachineZone(const char* rule) {
        const char* old = std::getenv("TZ");
        hadOld_ = old != nullptr;
        if (old)
            old_ = old;
        setenv("TZ", rule, 1);
        tzset();
    }
    ~MachineZone() {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    MachineZone(const MachineZone&) = delete;
    MachineZone& operator=(const MachineZone&) = delete;

  private:
    bool hadOld_ = false;
    std::string old_;
};

}  // namespace kvlt
