// Series made by the writer against dateutil's rrule.between (Debian's python3) for the same rule:
// 10,000 random ones (daily, weekly with the week starting on the start date's weekday, monthly by
// day of month, yearly by month and day of month, with intervals, counts, deleted days and random
// windows), and every weekday set of a weekly series begun on each day of the week, with windows
// ending on every day of three weeks.
//
// Where the parser's walk knowingly differs from rrule the series stay clear of it: weekly series
// have no count (weeks before the window are not counted, and a week's days are counted in weekday
// order from Sunday).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "outlook_sync/recurrence/AppointmentRecurrence.h"
#include "outlook_sync/recurrence/RecurrenceBlobWriter.h"
#include "support/Command.h"
#include "support/TestPaths.h"

namespace {

using nlohmann::json;

constexpr std::uint64_t kDay = kvl::kMinutesPerDay;
constexpr int kSeries = 10000;

struct Series {
    kvl::RecurrencePattern pattern;
    std::uint64_t windowStart = 0;  // FILETIME
    std::uint64_t windowEnd = 0;
    json peer;
};

std::uint32_t dayMinutes(std::int64_t year, unsigned month, unsigned day) {
    return static_cast<std::uint32_t>(kvl::daysFromCivil(year, month, day) * 1440);
}

// The series' window in the peer's terms: the first and the last minute an occurrence day may
// begin at, both included (a day that ends at the window start still touches it).
void setPeerWindow(Series& s) {
    s.peer["after"] = (s.windowStart + kvl::kTicksPerMinute - 1) / kvl::kTicksPerMinute - kDay;
    s.peer["before"] = s.windowEnd / kvl::kTicksPerMinute;
}

Series makeSeries(std::mt19937& gen) {
    auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
        return std::uniform_int_distribution<std::uint32_t>(lo, hi)(gen);
    };
    Series s;
    kvl::RecurrencePattern& p = s.pattern;
    p.startTimeOffset = pick(0, 1439);
    p.endTimeOffset = p.startTimeOffset + pick(15, 600);
    const std::int64_t year = 1995 + pick(0, 31);
    const int kind = static_cast<int>(pick(0, 3));
    std::uint64_t spanDays = 400;        // how far after the start the window may lie
    std::vector<std::uint32_t> guesses;  // days that may be occurrences, for deleted instances
    json& peer = s.peer;
    if (kind == 0) {
        p.recurFrequency = kvl::kRecurDaily;
        p.patternType = 0;
        const std::uint32_t days = pick(0, 10);
        p.period = days * 1440;
        p.startDate = dayMinutes(year, pick(1, 12), pick(1, 28)) + p.startTimeOffset;
        const std::uint32_t step = std::max<std::uint32_t>(days, 1) * 1440;
        for (int i = 0; i < 5; ++i)
            guesses.push_back(p.startDate - p.startTimeOffset + pick(0, 150) * step);
        peer = {{"freq", "daily"}, {"interval", std::max<std::uint32_t>(days, 1)}};
    } else if (kind == 1) {
        p.recurFrequency = kvl::kRecurWeekly;
        p.patternType = 1;
        p.period = pick(0, 4);
        p.patternSpecific = pick(1, 127);
        p.startDate = dayMinutes(year, pick(1, 12), pick(1, 28)) + p.startTimeOffset;
        json weekdays = json::array();
        for (unsigned i = 0; i < 7; ++i)
            if (p.patternSpecific & (1u << i))
                weekdays.push_back(i);
        for (int i = 0; i < 5; ++i)
            guesses.push_back(p.startDate - p.startTimeOffset + pick(0, 300) * 1440);
        peer = {{"freq", "weekly"},
                {"interval", std::max<std::uint32_t>(p.period, 1)},
                {"weekdays", weekdays}};
    } else {
        const bool yearly = kind == 3;
        p.recurFrequency = yearly ? kvl::kRecurYearly : kvl::kRecurMonthly;
        p.patternType = 2;
        const unsigned month = pick(1, 12);
        p.period = yearly ? 12 * pick(1, 3) : pick(0, 24);
        // The start is the first occurrence: a valid day of the start month.
        std::int64_t y = year;
        unsigned day = pick(1, 31);
        if (yearly && month == 2 && day == 29)
            y -= y % 4;  // a leap year between 1992 and 2024
        day = std::min(day, kvl::daysInMonth(y, month));
        p.patternSpecific = day;
        p.startDate = dayMinutes(y, month, day) + p.startTimeOffset;
        spanDays = yearly ? 12000 : 3000;
        for (int i = 0; i < 5; ++i) {
            const std::uint64_t index =
                month - 1 + pick(0, 40) * std::max<std::uint32_t>(p.period, 1);
            const std::int64_t gy = y + static_cast<std::int64_t>(index / 12);
            const unsigned gm = static_cast<unsigned>(index % 12 + 1);
            if (day <= kvl::daysInMonth(gy, gm))
                guesses.push_back(dayMinutes(gy, gm, day));
        }
        peer = {{"freq", yearly ? "yearly" : "monthly"},
                {"interval", yearly ? p.period / 12 : std::max<std::uint32_t>(p.period, 1)},
                {"monthday", day},
                {"month", month}};
    }
    const std::uint32_t first = p.startDate - p.startTimeOffset;

    json count = nullptr;
    if (kind != 1 && pick(0, 1) == 0) {
        p.endType = pick(0, 1) ? kvl::kEndAfterCount : kvl::kEndAfterDate;
        p.occurrenceCount = pick(1, 200);
        count = p.occurrenceCount;
    } else {
        p.endType = kvl::kEndNever;
    }
    json exdates = json::array();
    const std::uint32_t deletedCount = pick(0, 3);
    for (std::uint32_t i = 0; i < deletedCount && i < guesses.size(); ++i) {
        p.deletedInstanceDates.push_back(guesses[i] + p.startTimeOffset);
        exdates.push_back(guesses[i]);
    }

    // A window of 1 to 400 days somewhere from 60 days before the start to spanDays after it, at
    // any tick of a minute.
    const std::uint64_t from = std::uint64_t{first} +
                               pick(0, static_cast<std::uint32_t>((spanDays + 60) * kDay)) -
                               60 * kDay;
    const std::uint64_t to = from + pick(1, 400) * kDay + pick(0, 1439);
    s.windowStart = from * kvl::kTicksPerMinute + pick(0, 599999999);
    s.windowEnd = to * kvl::kTicksPerMinute + pick(0, 599999999);
    setPeerWindow(s);
    peer["start"] = first;
    peer["count"] = count;
    peer["exdates"] = exdates;
    return s;
}

// The occurrence days rrule gives for each series; empty when the peer gave no answer.
std::vector<std::vector<std::uint64_t>> peerDays(const std::vector<Series>& series) {
    json input = json::array();
    for (const Series& s : series)
        input.push_back(s.peer);
    char folder[] = "/tmp/kvlt_rrule_XXXXXX";
    if (!mkdtemp(folder))
        return {};
    const std::string inputPath = std::string(folder) + "/series.json";
    std::ofstream(inputPath) << input.dump();
    const std::string output =
        kvlt::commandOutput("/usr/bin/python3 '" + kvlt::sourceDir() +
                            "/tests/outlook_sync/recurrence/rrule_peer.py' '" + inputPath + "'");
    std::remove(inputPath.c_str());
    rmdir(folder);
    const json expected = json::parse(output, nullptr, false);
    if (!expected.is_array() || expected.size() != series.size())
        return {};
    std::vector<std::vector<std::uint64_t>> days;
    for (const json& one : expected)
        days.push_back(one.get<std::vector<std::uint64_t>>());
    return days;
}

// Compares the parser's days of every series with rrule's; the number of occurrences found.
std::size_t expectPeerDays(const std::vector<Series>& series) {
    const std::vector<std::vector<std::uint64_t>> expected = peerDays(series);
    if (expected.size() != series.size()) {
        ADD_FAILURE() << "rrule_peer.py gave no answer (python3-dateutil installed?)";
        return 0;
    }
    int differences = 0;
    std::size_t occurrences = 0;
    for (std::size_t i = 0; i < series.size(); ++i) {
        const Series& s = series[i];
        const std::vector<std::uint8_t> blob = kvl::RecurrenceBlobWriter::write(s.pattern);
        std::vector<std::uint64_t> days;
        for (const kvl::Occurrence& o : kvl::parseAppointmentRecurrence(
                 blob.data(), blob.size(), s.windowStart, s.windowEnd)) {
            days.push_back(o.day);
            EXPECT_EQ(*o.start, (o.day + s.pattern.startTimeOffset) * kvl::kTicksPerMinute);
            EXPECT_EQ(*o.end, (o.day + s.pattern.endTimeOffset) * kvl::kTicksPerMinute);
        }
        std::sort(days.begin(), days.end());
        occurrences += days.size();
        if (days != expected[i] && ++differences <= 5)
            ADD_FAILURE() << "series " << i << " " << s.peer.dump() << ": " << days.size()
                          << " occurrences, rrule " << expected[i].size();
    }
    EXPECT_EQ(differences, 0);
    return occurrences;
}

TEST(RecurrenceRruleTest, GivesTheOccurrencesOfDateutilsRrule) {
    std::mt19937 gen(47);
    std::vector<Series> series;
    for (int i = 0; i < kSeries; ++i)
        series.push_back(makeSeries(gen));
    // The series are not all empty: most windows hold occurrences.
    EXPECT_GT(expectPeerDays(series), static_cast<std::size_t>(kSeries) * 5);
}

// Every weekday set, begun on each day of a week, every week and every second week, with the
// window ending at the first and the last moment of each of 21 days from its start (so on every
// weekday, and past the last week's days that come first in weekday order). The windows start
// between two days before the series and nine days into it.
TEST(RecurrenceRruleTest, WeeklySeriesGiveEveryDayOfTheirWeeksInsideTheWindow) {
    std::vector<Series> series;
    for (std::uint32_t period : {1u, 2u}) {
        for (unsigned startDay = 0; startDay < 7; ++startDay) {
            // From Sunday 2026-12-13 on.
            const std::uint32_t first = dayMinutes(2026, 12, 13) + startDay * 1440;
            for (std::uint32_t weekdays = 1; weekdays < 128; ++weekdays) {
                Series s;
                kvl::RecurrencePattern& p = s.pattern;
                p.recurFrequency = kvl::kRecurWeekly;
                p.patternType = 1;
                p.period = period;
                p.patternSpecific = weekdays;
                p.startTimeOffset = 540;
                p.endTimeOffset = 600;
                p.startDate = first + p.startTimeOffset;
                p.endType = kvl::kEndNever;
                json days = json::array();
                for (unsigned i = 0; i < 7; ++i)
                    if (weekdays & (1u << i))
                        days.push_back(i);
                s.peer = {{"freq", "weekly"}, {"interval", period}, {"weekdays", days},
                          {"start", first},   {"count", nullptr},   {"exdates", json::array()}};
                const std::uint64_t fromDay = first + (weekdays + startDay) % 12 * kDay - 2 * kDay;
                s.windowStart = (fromDay + 18 * 60) * kvl::kTicksPerMinute;
                for (std::uint64_t k = 1; k <= 21; ++k) {
                    for (std::uint64_t end : {fromDay + k * kDay, fromDay + (k + 1) * kDay - 1}) {
                        s.windowEnd = end * kvl::kTicksPerMinute + (end % kDay ? 599999999 : 0);
                        setPeerWindow(s);
                        series.push_back(s);
                    }
                }
            }
        }
    }
    EXPECT_GT(expectPeerDays(series), series.size() * 2);
}

}  // namespace
