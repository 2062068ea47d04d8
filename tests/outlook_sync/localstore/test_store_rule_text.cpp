// kvl-store's texts for zones, times and recurrence rules.

#include <gtest/gtest.h>

#include "outlook_sync/localstore/tool/RuleText.h"
#include "support/RecurrenceTime.h"

namespace {

using kvl::SystemTime;
using kvl::TimeZoneStruct;

SystemTime rule(unsigned month, unsigned week, unsigned hour) {
    SystemTime t;
    t.wMonth = static_cast<std::uint16_t>(month);
    t.wDay = static_cast<std::uint16_t>(week);
    t.wHour = static_cast<std::uint16_t>(hour);
    return t;
}

TEST(StoreRuleTextTest, PosixRulesGiveTheStructuresOutlookStores) {
    struct Case {
        const char* posix;
        int bias;
        int daylightBias;
        SystemTime daylight;
        SystemTime standard;
    };
    const Case cases[] = {
        {"GMT0BST,M3.5.0/1,M10.5.0", 0, -60, rule(3, 5, 1), rule(10, 5, 2)},
        {"EST5EDT,M3.2.0,M11.1.0", 300, -60, rule(3, 2, 2), rule(11, 1, 2)},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", -600, -60, rule(10, 1, 2), rule(4, 1, 3)},
        {"<+0530>-5:30", -330, 0, SystemTime{}, SystemTime{}},
        {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", -630, -30, rule(10, 1, 2), rule(4, 1, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.posix);
        const TimeZoneStruct zone = kvl::localstore::zoneFromPosixRule(c.posix);
        EXPECT_EQ(zone.lBias, c.bias);
        EXPECT_EQ(zone.lStandardBias, 0);
        EXPECT_EQ(zone.lDaylightBias, c.daylightBias);
        EXPECT_EQ(zone.stDaylightDate.wMonth, c.daylight.wMonth);
        EXPECT_EQ(zone.stDaylightDate.wDay, c.daylight.wDay);
        EXPECT_EQ(zone.stDaylightDate.wHour, c.daylight.wHour);
        EXPECT_EQ(zone.stStandardDate.wMonth, c.standard.wMonth);
        EXPECT_EQ(zone.stStandardDate.wDay, c.standard.wDay);
        EXPECT_EQ(zone.stStandardDate.wHour, c.standard.wHour);
    }
    for (const char* bad :
         {"", "C", "CET", "CET-1CEST", "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0",
          "CET-1CEST,J60,J300", "CET-1CEST,M3.5.0/25,M10.5.0", "CET-1 x"})
        EXPECT_THROW(kvl::localstore::zoneFromPosixRule(bad), std::invalid_argument) << bad;
}

TEST(StoreRuleTextTest, SeriesEndsFromCountAndUntil) {
    const TimeZoneStruct zone = kvl::localstore::zoneFromPosixRule("EST5EDT,M3.2.0,M11.1.0");
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // Thursday 2026-03-05 23:30 local, 60 minutes: the series crosses midnight and the spring
    // change.
    const std::uint64_t utc = kvl::localstore::parseTime("2026-03-05T23:30", &zone, &start);
    kvl::localstore::parseTime("2026-03-06T00:30", &zone, &end);
    EXPECT_EQ(kvlt::timeText(utc), "2026-03-06 04:30");
    const auto counted =
        kvl::localstore::seriesFromRule("FREQ=DAILY;INTERVAL=2;COUNT=4", start, end, &zone);
    EXPECT_EQ(kvlt::timeText(counted.firstStart), "2026-03-06 04:30");
    // Days 5, 7, 9 and 11; daylight time from the 8th.
    EXPECT_EQ(kvlt::timeText(counted.lastEnd), "2026-03-12 04:30");
    const auto until = kvl::localstore::seriesFromRule("FREQ=WEEKLY;BYDAY=TU,TH;UNTIL=20260317",
                                                       start, end, &zone);
    // Thursdays 5 and 12, Tuesdays 10 and 17.
    EXPECT_EQ(until.pattern.occurrenceCount, 4u);
    EXPECT_EQ(kvlt::timeText(until.lastEnd), "2026-03-18 04:30");
    const auto open =
        kvl::localstore::seriesFromRule("FREQ=MONTHLY;BYMONTHDAY=5", start, end, &zone);
    EXPECT_EQ(open.pattern.patternSpecific, 5u);
    EXPECT_EQ(open.lastEnd, std::uint64_t{0x5AE980DF} * kvl::kTicksPerMinute);

    for (const char* bad :
         {"FREQ=HOURLY", "INTERVAL=2", "FREQ=DAILY;COUNT=0", "FREQ=DAILY;COUNT=2;UNTIL=20270101",
          "FREQ=DAILY;BYDAY=MO", "FREQ=WEEKLY;UNTIL=2026", "FREQ=DAILY;FREQ=DAILY",
          "FREQ=MONTHLY;BYMONTHDAY=32", "FREQ=DAILY;WKST=MO"})
        EXPECT_THROW(kvl::localstore::seriesFromRule(bad, start, end, &zone), std::invalid_argument)
            << bad;
}

}  // namespace
