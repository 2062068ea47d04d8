#include "outlook_sync/recurrence/TimeZoneRules.h"

#include <cerrno>
#include <climits>
#include <ctime>

namespace kvl {

namespace {

constexpr std::uint64_t kTicksPerSecond = 10000000ULL;
constexpr std::uint64_t kTicksPerDay = kTicksPerMinute * kMinutesPerDay;
// Days from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochDays = 134774;
// 30828-01-01 00:00: the first moment SYSTEMTIME cannot hold.
const std::uint64_t kSystemTimeEndTicks =
    static_cast<std::uint64_t>(daysFromCivil(30828, 1, 1)) * kTicksPerDay;

std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::int32_t get32(const std::uint8_t* p) {
    const std::uint32_t v =
        static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
        (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    return static_cast<std::int32_t>(v);
}

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* p, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

SystemTime getSystemTime(const std::uint8_t* p) {
    SystemTime t;
    t.wYear = get16(p);
    t.wMonth = get16(p + 2);
    t.wDayOfWeek = get16(p + 4);
    t.wDay = get16(p + 6);
    t.wHour = get16(p + 8);
    t.wMinute = get16(p + 10);
    t.wSecond = get16(p + 12);
    t.wMilliseconds = get16(p + 14);
    return t;
}

void putSystemTime(std::uint8_t* p, const SystemTime& t) {
    put16(p, t.wYear);
    put16(p + 2, t.wMonth);
    put16(p + 4, t.wDayOfWeek);
    put16(p + 6, t.wDay);
    put16(p + 8, t.wHour);
    put16(p + 10, t.wMinute);
    put16(p + 12, t.wSecond);
    put16(p + 14, t.wMilliseconds);
}

bool validRule(const SystemTime& r) {
    if (r.wMonth < 1 || r.wMonth > 12 || r.wHour > 23 || r.wMinute > 59 || r.wSecond > 59 ||
        r.wMilliseconds > 999)
        return false;
    if (r.wYear == 0)
        return r.wDayOfWeek <= 6 && r.wDay >= 1 && r.wDay <= 5;
    return r.wDay >= 1 && r.wDay <= 31;
}

// The rule's moment in the given year, as wall-clock ticks since 1601.
std::int64_t transitionTicks(const SystemTime& r, std::int64_t year) {
    const unsigned length = daysInMonth(year, r.wMonth);
    unsigned day;
    if (r.wYear == 0) {
        const unsigned firstWeekday = weekdayOfDays(daysFromCivil(year, r.wMonth, 1));
        day = 1 + (r.wDayOfWeek + 7 - firstWeekday) % 7 + (r.wDay - 1u) * 7;
        while (day > length)
            day -= 7;
    } else {
        // An absolute date: the rule's month and day (a day past the month's end is its last).
        day = r.wDay > length ? length : r.wDay;
    }
    const std::int64_t days = daysFromCivil(year, r.wMonth, day);
    return days * static_cast<std::int64_t>(kTicksPerDay) +
           ((r.wHour * 60LL + r.wMinute) * 60 + r.wSecond) *
               static_cast<std::int64_t>(kTicksPerSecond) +
           r.wMilliseconds * 10000LL;
}

}  // namespace

std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Days since 1970-01-01 after H. Hinnant's algorithm, moved to 1601-01-01.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468 + kUnixEpochDays;
}

CivilDate civilFromDays(std::int64_t days) {
    const std::int64_t z = days - kUnixEpochDays + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    CivilDate date;
    date.day = doy - (153 * mp + 2) / 5 + 1;
    date.month = mp < 10 ? mp + 3 : mp - 9;
    date.year = static_cast<std::int64_t>(yoe) + era * 400 + (date.month <= 2);
    return date;
}

unsigned daysInMonth(std::int64_t year, unsigned month) {
    static const unsigned lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2) {
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return leap ? 29 : 28;
    }
    return lengths[(month - 1) % 12];
}

unsigned weekdayOfDays(std::int64_t days) {
    // 1601-01-01 was a Monday.
    const std::int64_t w = (days + 1) % 7;
    return static_cast<unsigned>(w < 0 ? w + 7 : w);
}

std::optional<TimeZoneStruct> TimeZoneStruct::fromBytes(const std::uint8_t* data,
                                                        std::size_t size) {
    if (!data || size < kSize)
        return std::nullopt;
    TimeZoneStruct zone;
    zone.lBias = get32(data);
    zone.lStandardBias = get32(data + 4);
    zone.lDaylightBias = get32(data + 8);
    zone.wStandardYear = get16(data + 12);
    zone.stStandardDate = getSystemTime(data + 14);
    zone.wDaylightYear = get16(data + 30);
    zone.stDaylightDate = getSystemTime(data + 32);
    return zone;
}

std::array<std::uint8_t, TimeZoneStruct::kSize> TimeZoneStruct::toBytes() const {
    std::array<std::uint8_t, kSize> bytes{};
    put32(bytes.data(), lBias);
    put32(bytes.data() + 4, lStandardBias);
    put32(bytes.data() + 8, lDaylightBias);
    put16(bytes.data() + 12, wStandardYear);
    putSystemTime(bytes.data() + 14, stStandardDate);
    put16(bytes.data() + 30, wDaylightYear);
    putSystemTime(bytes.data() + 32, stDaylightDate);
    return bytes;
}

std::optional<std::uint64_t> zoneLocalToUtc(const TimeZoneStruct& zone, std::uint64_t localTicks) {
    if (localTicks >= kSystemTimeEndTicks)
        return std::nullopt;
    const auto local = static_cast<std::int64_t>(localTicks);
    std::int64_t biasMinutes = zone.lBias;
    if (zone.stDaylightDate.wMonth == 0) {
        biasMinutes += zone.lStandardBias;
    } else {
        if (!validRule(zone.stDaylightDate) || !validRule(zone.stStandardDate))
            return std::nullopt;
        const std::int64_t year =
            civilFromDays(local / static_cast<std::int64_t>(kTicksPerDay)).year;
        const std::int64_t daylightStart = transitionTicks(zone.stDaylightDate, year);
        const std::int64_t standardStart = transitionTicks(zone.stStandardDate, year);
        bool daylight = false;
        if (daylightStart < standardStart)
            daylight = daylightStart <= local && local < standardStart;
        else if (daylightStart > standardStart)
            daylight = !(standardStart <= local && local < daylightStart);
        biasMinutes += daylight ? zone.lDaylightBias : zone.lStandardBias;
    }
    const std::int64_t utc = local + biasMinutes * static_cast<std::int64_t>(kTicksPerMinute);
    if (utc < 0 || static_cast<std::uint64_t>(utc) >= kSystemTimeEndTicks)
        return std::nullopt;
    return static_cast<std::uint64_t>(utc);
}

std::optional<std::uint64_t> machineLocalToUtc(std::uint64_t localTicks) {
    if (localTicks >= kSystemTimeEndTicks)
        return std::nullopt;
    const std::int64_t days = static_cast<std::int64_t>(localTicks / kTicksPerDay);
    const std::uint64_t ofDay = localTicks % kTicksPerDay;
    const std::uint64_t seconds = ofDay / kTicksPerSecond;
    const CivilDate date = civilFromDays(days);
    std::tm tm{};
    tm.tm_year = static_cast<int>(date.year - 1900);
    tm.tm_mon = static_cast<int>(date.month) - 1;
    tm.tm_mday = static_cast<int>(date.day);
    tm.tm_hour = static_cast<int>(seconds / 3600);
    tm.tm_min = static_cast<int>(seconds / 60 % 60);
    tm.tm_sec = static_cast<int>(seconds % 60);
    tm.tm_isdst = -1;
    errno = 0;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && errno != 0)
        return std::nullopt;
    const std::int64_t utcSeconds = static_cast<std::int64_t>(t) + kUnixEpochDays * 86400;
    if (utcSeconds < 0)
        return std::nullopt;
    const std::uint64_t utc =
        static_cast<std::uint64_t>(utcSeconds) * kTicksPerSecond + ofDay % kTicksPerSecond;
    if (utc >= kSystemTimeEndTicks)
        return std::nullopt;
    return utc;
}

}  // namespace kvl
