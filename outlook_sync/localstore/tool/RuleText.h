#pragma once

// The texts kvl-store takes for times, time zones and recurrence rules. Each parser throws
// std::invalid_argument with a message that names what is wrong.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "outlook_sync/recurrence/RecurrenceBlobWriter.h"
#include "outlook_sync/recurrence/TimeZoneRules.h"

namespace kvl::localstore {

// A POSIX TZ rule with its daylight rules in the M form ("CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,
// M3.2.0,M11.1.0") or without daylight time ("JST-9"), as the time-zone structure Outlook stores.
TimeZoneStruct zoneFromPosixRule(const std::string& rule);

// "YYYY-MM-DDTHH:MM[:SS]" as FILETIME ticks. With a trailing "Z" the time is UTC; without, it is
// local time of the zone (the machine's zone when none is given). The local form is also given
// back, in *localTicks, when asked for.
std::uint64_t parseTime(const std::string& text, const TimeZoneStruct* zone,
                        std::uint64_t* localTicks = nullptr);

// "YYYY-MM-DDTHH:MM:SSZ" of FILETIME ticks.
std::string timeText(std::uint64_t ticks);

// A series from a recurrence rule in the iCalendar form: FREQ=DAILY|WEEKLY|MONTHLY|YEARLY, with
// INTERVAL, BYDAY (weekly: MO,TU,WE,TH,FR,SA,SU), BYMONTHDAY (monthly and yearly; default the
// start's day), and COUNT or UNTIL=YYYYMMDD (default: no end). The first occurrence starts at
// localStart and lasts until localEnd (local times of the series' zone).
struct Series {
    RecurrencePattern pattern;
    std::vector<std::uint8_t> blob;
    // UTC FILETIME values: the first occurrence's start and end, and the end of the last one (the
    // pattern's "no end" date for a series without end).
    std::uint64_t firstStart = 0;
    std::uint64_t firstEnd = 0;
    std::uint64_t lastEnd = 0;
};
Series seriesFromRule(const std::string& rule, std::uint64_t localStart, std::uint64_t localEnd,
                      const TimeZoneStruct* zone);

}  // namespace kvl::localstore
