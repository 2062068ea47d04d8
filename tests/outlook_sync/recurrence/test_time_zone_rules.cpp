// The conversion of local times with the stored time-zone structure: every hour of two years
// against dateutil's tzstr (Debian's python3) for a European, an American and a southern zone, the
// transition hours pinned by a table, and the rules that cannot convert.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outlook_sync/recurrence/TimeZoneRules.h"
#include "support/Command.h"
#include "support/RecurrenceTime.h"
#include "support/TestPaths.h"

namespace {

using kvl::SystemTime;
using kvl::TimeZoneStruct;
using kvlt::ticksOf;

SystemTime rule(unsigned month, unsigned week, unsigned hour) {
    SystemTime t;
    t.wMonth = static_cast<std::uint16_t>(month);
    t.wDayOfWeek = 0;  // Sunday
    t.wDay = static_cast<std::uint16_t>(week);
    t.wHour = static_cast<std::uint16_t>(hour);
    return t;
}

TimeZoneStruct zone(int bias, SystemTime daylight, SystemTime standard) {
    TimeZoneStruct z;
    z.lBias = bias;
    z.lDaylightBias = -60;
    z.stDaylightDate = daylight;
    z.stStandardDate = standard;
    return z;
}

struct NamedZone {
    const char* posix;
    TimeZoneStruct zone;
};

// The structures Outlook stores for these POSIX rules.
const NamedZone kLondon{"GMT0BST,M3.5.0/1,M10.5.0", zone(0, rule(3, 5, 1), rule(10, 5, 2))};
const NamedZone kNewYork{"EST5EDT,M3.2.0,M11.1.0", zone(300, rule(3, 2, 2), rule(11, 1, 2))};
const NamedZone kSydney{"AEST-10AEDT,M10.1.0,M4.1.0/3", zone(-600, rule(10, 1, 2), rule(4, 1, 3))};

std::string utcText(const TimeZoneStruct& z, std::uint64_t local) {
    const std::optional<std::uint64_t> utc = kvl::zoneLocalToUtc(z, local);
    return utc ? kvlt::timeText(*utc) : "none";
}

TEST(TimeZoneRulesTest, ConvertsEveryHourAsDateutilTzstr) {
    const std::string peer = kvlt::sourceDir() + "/tests/outlook_sync/recurrence/tz_peer.py";
    for (const NamedZone& named : {kLondon, kNewYork, kSydney}) {
        SCOPED_TRACE(named.posix);
        std::istringstream offsets(
            kvlt::commandOutput("/usr/bin/python3 '" + peer + "' '" + named.posix + "' 2025 2026"));
        std::uint64_t local = ticksOf(2025, 1, 1);
        const std::uint64_t hour = 60 * kvl::kTicksPerMinute;
        int hours = 0;
        int differences = 0;
        for (long offset; offsets >> offset; local += hour, ++hours) {
            const std::uint64_t expected =
                local - offset * static_cast<std::int64_t>(kvl::kTicksPerMinute);
            const std::optional<std::uint64_t> got = kvl::zoneLocalToUtc(named.zone, local);
            if (got != expected && ++differences <= 5)
                ADD_FAILURE() << kvlt::timeText(local) << " local: " << utcText(named.zone, local)
                              << ", dateutil " << kvlt::timeText(expected);
        }
        EXPECT_EQ(hours, 2 * 365 * 24) << "dateutil's offsets (python3-dateutil installed?)";
        EXPECT_EQ(differences, 0);
    }
}

struct TransitionCase {
    const NamedZone& zone;
    std::uint64_t local;
    const char* utc;
};

TEST(TimeZoneRulesTest, ReadsTheSkippedAndTheRepeatedHourAsDaylightTime) {
    const std::vector<TransitionCase> cases = {
        // London: clocks go from 01:00 to 02:00 on 29 March, from 02:00 back to 01:00 on 25
        // October.
        {kLondon, ticksOf(2026, 3, 29, 0, 59), "2026-03-29 00:59"},
        {kLondon, ticksOf(2026, 3, 29, 1, 0), "2026-03-29 00:00"},
        {kLondon, ticksOf(2026, 3, 29, 1, 30), "2026-03-29 00:30"},
        {kLondon, ticksOf(2026, 3, 29, 2, 0), "2026-03-29 01:00"},
        {kLondon, ticksOf(2026, 10, 25, 0, 30), "2026-10-24 23:30"},
        {kLondon, ticksOf(2026, 10, 25, 1, 30), "2026-10-25 00:30"},
        {kLondon, ticksOf(2026, 10, 25, 1, 59), "2026-10-25 00:59"},
        {kLondon, ticksOf(2026, 10, 25, 2, 0), "2026-10-25 02:00"},
        // New York: 8 March 02:00 to 03:00, 1 November 02:00 back to 01:00.
        {kNewYork, ticksOf(2026, 3, 8, 2, 30), "2026-03-08 06:30"},
        {kNewYork, ticksOf(2026, 3, 8, 3, 0), "2026-03-08 07:00"},
        {kNewYork, ticksOf(2026, 11, 1, 1, 30), "2026-11-01 05:30"},
        {kNewYork, ticksOf(2026, 11, 1, 2, 0), "2026-11-01 07:00"},
        // Sydney, daylight time over the turn of the year: 5 April 03:00 back to 02:00, 4 October
        // 02:00 to 03:00.
        {kSydney, ticksOf(2026, 1, 1, 12, 0), "2026-01-01 01:00"},
        {kSydney, ticksOf(2026, 4, 5, 2, 30), "2026-04-04 15:30"},
        {kSydney, ticksOf(2026, 4, 5, 3, 0), "2026-04-04 17:00"},
        {kSydney, ticksOf(2026, 7, 1, 12, 0), "2026-07-01 02:00"},
        {kSydney, ticksOf(2026, 10, 4, 1, 59), "2026-10-03 15:59"},
        {kSydney, ticksOf(2026, 10, 4, 2, 30), "2026-10-03 15:30"},
        {kSydney, ticksOf(2026, 10, 4, 3, 0), "2026-10-03 16:00"},
    };
    for (const TransitionCase& c : cases)
        EXPECT_EQ(utcText(c.zone.zone, c.local), c.utc)
            << c.zone.posix << " " << kvlt::timeText(c.local);
}

TEST(TimeZoneRulesTest, TakesAbsoluteDatesAndRefusesRulesItCannotRead) {
    // A rule with its year set names the day itself: daylight time from 15 March 02:00 to
    // 10 October 03:00.
    TimeZoneStruct absolute = zone(-60, rule(3, 15, 2), rule(10, 10, 3));
    absolute.stDaylightDate.wYear = 2026;
    absolute.stStandardDate.wYear = 2026;
    EXPECT_EQ(utcText(absolute, ticksOf(2026, 3, 15, 1, 59)), "2026-03-15 00:59");
    EXPECT_EQ(utcText(absolute, ticksOf(2026, 3, 15, 2, 0)), "2026-03-15 00:00");
    EXPECT_EQ(utcText(absolute, ticksOf(2026, 10, 10, 3, 0)), "2026-10-10 02:00");

    // Standard time all year without a daylight rule, with the standard bias.
    TimeZoneStruct fixed;
    fixed.lBias = -330;
    fixed.lStandardBias = 30;
    EXPECT_EQ(utcText(fixed, ticksOf(2026, 6, 1, 12, 0)), "2026-06-01 07:00");

    TimeZoneStruct badMonth = kLondon.zone;
    badMonth.stStandardDate.wMonth = 13;
    TimeZoneStruct badWeek = kLondon.zone;
    badWeek.stDaylightDate.wDay = 0;
    TimeZoneStruct badHour = kLondon.zone;
    badHour.stDaylightDate.wHour = 24;
    for (const TimeZoneStruct& z : {badMonth, badWeek, badHour})
        EXPECT_EQ(utcText(z, ticksOf(2026, 6, 1)), "none");
    // A result before 1601 is no time.
    TimeZoneStruct east;
    east.lBias = -60;
    EXPECT_EQ(utcText(east, 0), "none");
}

TEST(TimeZoneRulesTest, ReadsAndWritesTheStoredStructure) {
    const std::array<std::uint8_t, 48> bytes = kSydney.zone.toBytes();
    const std::vector<std::uint8_t> expected = {
        0xA8, 0xFD, 0xFF, 0xFF, 0,  0, 0, 0, 0xC4, 0xFF, 0xFF, 0xFF,  // biases -600, 0, -60
        0,    0,    0,    0,    4,  0, 0, 0, 1,    0,    3,    0,
        0,    0,    0,    0,    0,  0,  // standard: April week 1 03:00
        0,    0,    0,    0,    10, 0, 0, 0, 1,    0,    2,    0,
        0,    0,    0,    0,    0,  0};  // daylight: October week 1 02:00
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);
    const std::optional<TimeZoneStruct> back =
        TimeZoneStruct::fromBytes(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->toBytes(), bytes);
    EXPECT_FALSE(TimeZoneStruct::fromBytes(bytes.data(), 47));
}

}  // namespace
