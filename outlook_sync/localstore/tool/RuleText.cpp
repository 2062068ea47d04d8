#include "outlook_sync/localstore/tool/RuleText.h"

#include <cctype>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "outlook_sync/recurrence/AppointmentRecurrence.h"

namespace kvl::localstore {

namespace {

class Cursor {
  public:
    explicit Cursor(const std::string& text) : text_(text) {}
    bool done() const { return pos_ >= text_.size(); }
    char peek() const { return done() ? '\0' : text_[pos_]; }
    bool take(char c) {
        if (peek() != c)
            return false;
        ++pos_;
        return true;
    }
    // Digits as a number (at most `maxDigits`); nothing when there is no digit.
    std::optional<unsigned> number(std::size_t maxDigits = 6) {
        unsigned value = 0;
        std::size_t n = 0;
        while (n < maxDigits && std::isdigit(static_cast<unsigned char>(peek()))) {
            value = value * 10 + static_cast<unsigned>(text_[pos_++] - '0');
            ++n;
        }
        return n ? std::optional<unsigned>(value) : std::nullopt;
    }
    std::string name() {
        std::string out;
        if (take('<')) {
            while (!done() && peek() != '>')
                out += text_[pos_++];
            if (!take('>'))
                throw std::invalid_argument("unclosed <name> in the zone rule");
            return out;
        }
        while (std::isalpha(static_cast<unsigned char>(peek())))
            out += text_[pos_++];
        return out;
    }

  private:
    const std::string& text_;
    std::size_t pos_ = 0;
};

// [+-]hh[:mm[:ss]] in minutes.
std::optional<int> posixOffset(Cursor& c) {
    int sign = 1;
    if (c.take('-'))
        sign = -1;
    else
        c.take('+');
    const std::optional<unsigned> hours = c.number(2);
    if (!hours)
        return std::nullopt;
    unsigned minutes = 0;
    if (c.take(':')) {
        const std::optional<unsigned> m = c.number(2);
        if (!m || *m > 59)
            throw std::invalid_argument("bad minutes in the zone rule");
        minutes = *m;
        if (c.take(':') && !c.number(2))
            throw std::invalid_argument("bad seconds in the zone rule");
    }
    if (*hours > 24)
        throw std::invalid_argument("an offset of the zone rule is above 24 hours");
    return sign * static_cast<int>(*hours * 60 + minutes);
}

// ",Mm.w.d[/hh[:mm]]"
SystemTime posixTransition(Cursor& c) {
    if (!c.take(','))
        throw std::invalid_argument("the zone rule's daylight time needs its ',Mm.w.d' rules");
    if (!c.take('M'))
        throw std::invalid_argument("only 'Mm.w.d' transition rules are supported");
    const std::optional<unsigned> month = c.number(2);
    std::optional<unsigned> week;
    std::optional<unsigned> day;
    if (month && c.take('.'))
        week = c.number(1);
    if (week && c.take('.'))
        day = c.number(1);
    if (!month || !week || !day || *month < 1 || *month > 12 || *week < 1 || *week > 5 || *day > 6)
        throw std::invalid_argument("bad 'Mm.w.d' rule in the zone rule");
    SystemTime t;
    t.wMonth = static_cast<std::uint16_t>(*month);
    t.wDay = static_cast<std::uint16_t>(*week);
    t.wDayOfWeek = static_cast<std::uint16_t>(*day);
    t.wHour = 2;
    if (c.take('/')) {
        const std::optional<unsigned> hour = c.number(2);
        if (!hour || *hour > 23)
            throw std::invalid_argument(
                "the zone rule's transition time must lie within 0 to 23 h");
        t.wHour = static_cast<std::uint16_t>(*hour);
        if (c.take(':')) {
            const std::optional<unsigned> minute = c.number(2);
            if (!minute || *minute > 59)
                throw std::invalid_argument("bad transition minutes in the zone rule");
            t.wMinute = static_cast<std::uint16_t>(*minute);
        }
    }
    return t;
}

std::uint64_t minutesTicks(std::uint64_t minutes) {
    return minutes * kTicksPerMinute;
}

std::uint64_t toUtc(std::uint64_t local, const TimeZoneStruct* zone) {
    std::optional<std::uint64_t> utc =
        zone ? zoneLocalToUtc(*zone, local) : machineLocalToUtc(local);
    if (!utc)
        throw std::invalid_argument("the time cannot be converted to UTC");
    return *utc;
}

using RuleParts = std::map<std::string, std::string>;

RuleParts ruleParts(const std::string& rule) {
    RuleParts parts;
    std::size_t start = 0;
    std::string text = rule;
    if (text.rfind("RRULE:", 0) == 0)
        text = text.substr(6);
    while (start < text.size()) {
        const std::size_t end = std::min(text.find(';', start), text.size());
        const std::string part = text.substr(start, end - start);
        const std::size_t eq = part.find('=');
        if (eq == std::string::npos || eq == 0)
            throw std::invalid_argument("bad part '" + part + "' of the recurrence rule");
        if (!parts.emplace(part.substr(0, eq), part.substr(eq + 1)).second)
            throw std::invalid_argument("'" + part.substr(0, eq) +
                                        "' twice in the recurrence rule");
        start = end + 1;
    }
    return parts;
}

unsigned positive(const std::string& text, const char* what) {
    Cursor c(text);
    const std::optional<unsigned> n = c.number(6);
    if (!n || !c.done() || *n == 0)
        throw std::invalid_argument(
            fmt::format("{} must be a positive number, not '{}'", what, text));
    return *n;
}

// Takes a part out of the rule: what is left once every known part was taken is unknown.
std::optional<std::string> takePart(RuleParts& parts, const char* key) {
    const auto it = parts.find(key);
    if (it == parts.end())
        return std::nullopt;
    std::string value = it->second;
    parts.erase(it);
    return value;
}

// The day of the first occurrence (a minute count) and its times as offsets from that day.
std::uint64_t placeFirstOccurrence(RecurrencePattern& p, std::uint64_t localStart,
                                   std::uint64_t localEnd) {
    const std::uint64_t startMinutes = localStart / kTicksPerMinute;
    const std::uint64_t day = startMinutes / 1440 * 1440;
    p.startDate = static_cast<std::uint32_t>(day);
    p.startTimeOffset = static_cast<std::uint32_t>(startMinutes - day);
    p.endTimeOffset =
        static_cast<std::uint32_t>(p.startTimeOffset + (localEnd - localStart) / kTicksPerMinute);
    return day;
}

// BYDAY's weekday names as the pattern's weekday bits (Sunday the lowest).
std::uint32_t weekdayBits(const std::string& byDay) {
    static const char* kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    std::uint32_t bits = 0;
    std::size_t start = 0;
    while (start <= byDay.size()) {
        const std::size_t end = std::min(byDay.find(',', start), byDay.size());
        const std::string name = byDay.substr(start, end - start);
        unsigned i = 0;
        while (i < 7 && name != kDays[i])
            ++i;
        if (i == 7)
            throw std::invalid_argument("bad weekday '" + name + "' in BYDAY");
        bits |= 1u << i;
        start = end + 1;
    }
    return bits;
}

// The frequency, period and pattern type of FREQ and INTERVAL, with the weekdays or the day of
// the month the series falls on; `days` is the day count of the series' start.
void setFrequency(RecurrencePattern& p, const std::string& freq, unsigned interval,
                  const std::optional<std::string>& byDay,
                  const std::optional<std::string>& byMonthDay, std::int64_t days) {
    if (freq == "DAILY") {
        p.recurFrequency = kRecurDaily;
        p.patternType = 0;
        p.period = interval * 1440;
    } else if (freq == "WEEKLY") {
        p.recurFrequency = kRecurWeekly;
        p.patternType = 1;
        p.period = interval;
        p.patternSpecific = byDay ? weekdayBits(*byDay) : 1u << weekdayOfDays(days);
    } else if (freq == "MONTHLY" || freq == "YEARLY") {
        const bool yearly = freq == "YEARLY";
        p.recurFrequency = yearly ? kRecurYearly : kRecurMonthly;
        p.patternType = 2;
        p.period = yearly ? interval * 12 : interval;
        p.patternSpecific =
            byMonthDay ? positive(*byMonthDay, "BYMONTHDAY") : civilFromDays(days).day;
        if (p.patternSpecific > 31)
            throw std::invalid_argument("BYMONTHDAY must lie within 1 to 31");
    } else {
        throw std::invalid_argument("FREQ must be DAILY, WEEKLY, MONTHLY or YEARLY, not '" + freq +
                                    "'");
    }
    if (byDay && p.recurFrequency != kRecurWeekly)
        throw std::invalid_argument("BYDAY is only taken for weekly series");
    if (byMonthDay && p.patternType != 2)
        throw std::invalid_argument("BYMONTHDAY is only taken for monthly and yearly series");
}

// UNTIL=YYYYMMDD as the minute count of its day, which must not lie before the series' first day.
std::uint64_t untilDay(const std::string& until, std::uint64_t firstDay) {
    Cursor c(until);
    const std::optional<unsigned> date = c.number(8);
    if (!date || until.size() != 8)
        throw std::invalid_argument("UNTIL must be a date YYYYMMDD");
    const unsigned y = *date / 10000;
    const unsigned m = *date / 100 % 100;
    const unsigned d = *date % 100;
    if (y < 1601 || m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m))
        throw std::invalid_argument("bad UNTIL date '" + until + "'");
    const std::uint64_t endDay = static_cast<std::uint64_t>(daysFromCivil(y, m, d)) * 1440;
    if (endDay < firstDay)
        throw std::invalid_argument("UNTIL lies before the series' start");
    return endDay;
}

// The end of the series: after COUNT occurrences, on the UNTIL date, or none.
void setEnd(RecurrencePattern& p, const std::optional<std::string>& count,
            const std::optional<std::string>& until, std::uint64_t firstDay,
            const TimeZoneStruct* zone) {
    p.endType = kEndNever;
    if (count) {
        p.endType = kEndAfterCount;
        p.occurrenceCount = positive(*count, "COUNT");
    } else if (until) {
        const std::uint64_t endDay = untilDay(*until, firstDay);
        // The count of an end date is the number of occurrences up to it.
        p.endType = kEndNever;
        const std::vector<std::uint8_t> open = RecurrenceBlobWriter::write(p);
        const auto within = parseAppointmentRecurrence(
            open.data(), open.size(), minutesTicks(firstDay), minutesTicks(endDay + 1439), zone);
        p.endType = kEndAfterDate;
        p.endDate = static_cast<std::uint32_t>(endDay);
        p.occurrenceCount = static_cast<std::uint32_t>(within.size());
    }
}

// The first and last occurrences of the series' blob, as the parser sees them.
void setOccurrenceSpan(Series& series, std::uint64_t windowStart, const TimeZoneStruct* zone) {
    const std::uint64_t noEnd = minutesTicks(0x5AE980DFull);
    const bool endless = series.pattern.endType == kEndNever;
    const std::uint64_t horizon = endless ? windowStart + minutesTicks(400ull * 1440) : noEnd;
    const auto occurrences = parseAppointmentRecurrence(series.blob.data(), series.blob.size(),
                                                        windowStart, horizon, zone);
    // Weekly occurrences come week by week in weekday order, not in time order.
    bool found = false;
    for (const Occurrence& o : occurrences) {
        if (!o.start || !o.end)
            continue;
        if (!found || *o.start < series.firstStart) {
            series.firstStart = *o.start;
            series.firstEnd = *o.end;
        }
        series.lastEnd = found ? std::max(series.lastEnd, *o.end) : *o.end;
        found = true;
    }
    if (!found)
        throw std::invalid_argument("the recurrence rule gives no occurrence");
    if (endless)
        series.lastEnd = noEnd;
}

}  // namespace

TimeZoneStruct zoneFromPosixRule(const std::string& rule) {
    Cursor c(rule);
    if (c.name().size() < 3)
        throw std::invalid_argument("the zone rule '" + rule + "' does not start with a zone name");
    const std::optional<int> standard = posixOffset(c);
    if (!standard)
        throw std::invalid_argument("the zone rule '" + rule + "' has no UTC offset");
    TimeZoneStruct zone;
    zone.lBias = *standard;
    if (c.done())
        return zone;
    if (c.name().size() < 3)
        throw std::invalid_argument("bad daylight zone name in '" + rule + "'");
    int daylight = *standard - 60;
    if (c.peek() != ',') {
        const std::optional<int> offset = posixOffset(c);
        if (!offset)
            throw std::invalid_argument("bad daylight offset in '" + rule + "'");
        daylight = *offset;
    }
    zone.lDaylightBias = daylight - *standard;
    zone.stDaylightDate = posixTransition(c);
    zone.stStandardDate = posixTransition(c);
    if (!c.done())
        throw std::invalid_argument("unexpected text at the end of the zone rule '" + rule + "'");
    return zone;
}

std::uint64_t parseTime(const std::string& text, const TimeZoneStruct* zone,
                        std::uint64_t* localTicks) {
    Cursor c(text);
    const std::optional<unsigned> year = c.number(4);
    std::optional<unsigned> month;
    std::optional<unsigned> day;
    std::optional<unsigned> hour;
    // The minute, the last field a time must have, is a number and a flag: as an optional it made
    // GCC at -O1 warn that it might be read unset.
    bool hasMinute = false;
    unsigned minute = 0;
    unsigned second = 0;
    if (year && c.take('-'))
        month = c.number(2);
    if (month && c.take('-'))
        day = c.number(2);
    if (day && c.take('T'))
        hour = c.number(2);
    if (hour && c.take(':')) {
        const std::optional<unsigned> m = c.number(2);
        hasMinute = m.has_value();
        minute = m.value_or(0);
    }
    if (hasMinute && c.take(':')) {
        const std::optional<unsigned> s = c.number(2);
        hasMinute = s.has_value();
        second = s.value_or(0);
    }
    const bool utc = c.take('Z');
    if (!hasMinute || !c.done() || *year < 1601 || *month < 1 || *month > 12 || *day < 1 ||
        *day > daysInMonth(*year, *month) || *hour > 23 || minute > 59 || second > 59)
        throw std::invalid_argument("bad time '" + text + "' (YYYY-MM-DDTHH:MM[:SS][Z])");
    const std::uint64_t ticks =
        minutesTicks(static_cast<std::uint64_t>(daysFromCivil(*year, *month, *day)) * 1440 +
                     *hour * 60 + minute) +
        std::uint64_t{second} * 10000000ULL;
    if (utc) {
        if (localTicks)
            throw std::invalid_argument("the times of a recurring series are local times (no 'Z')");
        return ticks;
    }
    if (localTicks)
        *localTicks = ticks;
    return toUtc(ticks, zone);
}

std::string timeText(std::uint64_t ticks) {
    const std::uint64_t seconds = ticks / 10000000ULL;
    const CivilDate date = civilFromDays(static_cast<std::int64_t>(seconds / 86400));
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day,
                       seconds % 86400 / 3600, seconds % 3600 / 60, seconds % 60);
}

Series seriesFromRule(const std::string& rule, std::uint64_t localStart, std::uint64_t localEnd,
                      const TimeZoneStruct* zone) {
    if (localEnd < localStart)
        throw std::invalid_argument("the series ends before it starts");
    RuleParts parts = ruleParts(rule);
    const std::optional<std::string> freq = takePart(parts, "FREQ");
    if (!freq)
        throw std::invalid_argument("the recurrence rule needs FREQ");
    const std::optional<std::string> intervalText = takePart(parts, "INTERVAL");
    const unsigned interval = intervalText ? positive(*intervalText, "INTERVAL") : 1;

    Series series;
    RecurrencePattern& p = series.pattern;
    const std::uint64_t day = placeFirstOccurrence(p, localStart, localEnd);
    const std::optional<std::string> byDay = takePart(parts, "BYDAY");
    const std::optional<std::string> byMonthDay = takePart(parts, "BYMONTHDAY");
    setFrequency(p, *freq, interval, byDay, byMonthDay, static_cast<std::int64_t>(day / 1440));

    const std::optional<std::string> count = takePart(parts, "COUNT");
    const std::optional<std::string> until = takePart(parts, "UNTIL");
    if (!parts.empty())
        throw std::invalid_argument("unknown part '" + parts.begin()->first +
                                    "' of the recurrence rule");
    if (count && until)
        throw std::invalid_argument("COUNT and UNTIL exclude each other");
    setEnd(p, count, until, day, zone);
    series.blob = RecurrenceBlobWriter::write(p);
    setOccurrenceSpan(series, minutesTicks(day), zone);
    return series;
}

}  // namespace kvl::localstore
