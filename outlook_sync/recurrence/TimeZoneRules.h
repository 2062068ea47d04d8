#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kvl {

// Times of the calendar are FILETIME values: 100-nanosecond ticks since 1601-01-01 00:00.
constexpr std::uint64_t kTicksPerMinute = 600000000ULL;
constexpr std::uint64_t kMinutesPerDay = 1440;

// The Windows SYSTEMTIME layout (eight little-endian 16-bit fields). In a transition rule wYear 0
// means "every year": wDay is then the week of the month (1 to 5, 5 the last) of the weekday
// wDayOfWeek (0 Sunday); with wYear set, wMonth and wDay are the transition's calendar day.
struct SystemTime {
    std::uint16_t wYear = 0;
    std::uint16_t wMonth = 0;
    std::uint16_t wDayOfWeek = 0;
    std::uint16_t wDay = 0;
    std::uint16_t wHour = 0;
    std::uint16_t wMinute = 0;
    std::uint16_t wSecond = 0;
    std::uint16_t wMilliseconds = 0;
};

// The 48-byte time-zone structure that Outlook stores beside a recurring appointment: biases in
// minutes (UTC = local time + lBias + the bias of the season), the start of standard time
// (stStandardDate, a wall-clock time in daylight time) and of daylight time (stDaylightDate, a
// wall-clock time in standard time).
struct TimeZoneStruct {
    static constexpr std::size_t kSize = 48;

    std::int32_t lBias = 0;
    std::int32_t lStandardBias = 0;
    std::int32_t lDaylightBias = 0;
    std::uint16_t wStandardYear = 0;
    SystemTime stStandardDate;
    std::uint16_t wDaylightYear = 0;
    SystemTime stDaylightDate;

    // The structure read from its stored bytes; nothing when fewer than 48 bytes are given (bytes
    // after the 48th are ignored).
    static std::optional<TimeZoneStruct> fromBytes(const std::uint8_t* data, std::size_t size);
    std::array<std::uint8_t, kSize> toBytes() const;
};

// Local time of the zone to UTC, as Windows' TzSpecificLocalTimeToSystemTime does for the zone's
// biases and transition rules (the years of the structure are not used):
// - without a daylight rule (stDaylightDate.wMonth 0) every time is standard time: lBias +
//   lStandardBias;
// - otherwise a wall-clock time is daylight time when it lies at or after the daylight rule's
//   time and before the standard rule's time, both taken as written in the rules on that year's
//   dates; the order of the two in the year decides between the northern and the southern form.
//   So the skipped hour of the spring change counts as daylight time (01:30 where clocks go from
//   01:00 to 02:00 is read as 01:30 daylight time, before the change), and the repeated hour of the
//   autumn change counts as daylight time too (its first pass).
// Nothing when a rule is not a valid rule (month, week, weekday, day or time of day out of range)
// or the time or its result is outside the SYSTEMTIME range (1601 to 30827).
std::optional<std::uint64_t> zoneLocalToUtc(const TimeZoneStruct& zone, std::uint64_t localTicks);

// Local time of the machine's zone (the C library's rules, TZ) to UTC; in the skipped and the
// repeated hour mktime's choice holds. Nothing when the C library cannot convert it.
std::optional<std::uint64_t> machineLocalToUtc(std::uint64_t localTicks);

// Calendar helpers on day counts since 1601-01-01 (day 0, a Monday).
struct CivilDate {
    std::int64_t year = 0;
    unsigned month = 0;  // 1 to 12
    unsigned day = 0;    // 1 to 31
};
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day);
CivilDate civilFromDays(std::int64_t days);
unsigned daysInMonth(std::int64_t year, unsigned month);
// 0 Sunday to 6 Saturday.
unsigned weekdayOfDays(std::int64_t days);

}  // namespace kvl
