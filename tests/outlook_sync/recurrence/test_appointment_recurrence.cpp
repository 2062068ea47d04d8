// The recurrence parser on blobs made by the writer: the generation of each frequency, deleted and
// modified instances, the bounds-check texts and the conversion of the times.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outlook_sync/recurrence/AppointmentRecurrence.h"
#include "outlook_sync/recurrence/RecurrenceBlobWriter.h"
#include "support/RecurrenceTime.h"

namespace {

using kvl::Occurrence;
using kvl::RecurrencePattern;
using kvlt::minutesOf;
using kvlt::ticksOf;

// The window the sync program asks for: now to now + 14 days.
const std::uint64_t kNow = ticksOf(2026, 12, 15, 12, 0);
const std::uint64_t kIn14Days = kNow + 14 * 1440 * kvl::kTicksPerMinute;

RecurrencePattern daily(std::uint32_t startDate, std::uint32_t period = 1440) {
    RecurrencePattern p;
    p.recurFrequency = kvl::kRecurDaily;
    p.patternType = 0;
    p.period = period;
    p.startDate = startDate;
    p.startTimeOffset = 600;  // 10:00 to 11:00
    p.endTimeOffset = 660;
    return p;
}

RecurrencePattern weekly(std::uint32_t startDate, std::uint32_t weekdays) {
    RecurrencePattern p = daily(startDate, 1);
    p.recurFrequency = kvl::kRecurWeekly;
    p.patternType = 1;
    p.patternSpecific = weekdays;
    return p;
}

RecurrencePattern monthly(std::uint32_t startDate, unsigned dayOfMonth, std::uint32_t period) {
    RecurrencePattern p = daily(startDate, period);
    p.recurFrequency = period % 12 == 0 ? kvl::kRecurYearly : kvl::kRecurMonthly;
    p.patternType = 2;
    p.patternSpecific = dayOfMonth;
    return p;
}

std::string text(const Occurrence& o) {
    std::string s = kvlt::timeText(*o.start) + "-" + kvlt::timeText(*o.end).substr(11);
    if (o.subject)
        s += " " + *o.subject;
    return s;
}

std::vector<std::string> parse(const std::vector<std::uint8_t>& blob, std::uint64_t from,
                               std::uint64_t to, const kvl::TimeZoneStruct* zone = nullptr) {
    std::vector<std::string> out;
    for (const Occurrence& o :
         kvl::parseAppointmentRecurrence(blob.data(), blob.size(), from, to, zone)) {
        EXPECT_EQ(o.day % 1440, 0u);
        out.push_back(text(o));
    }
    return out;
}

// "YYYY-MM-DD 10:00-11:00" for n consecutive days from the given one.
std::vector<std::string> consecutiveDays(int year, unsigned month, unsigned day, int n,
                                         std::uint32_t except = 0) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        const std::uint32_t d = minutesOf(year, month, day) + static_cast<std::uint32_t>(i) * 1440;
        if (d == except)
            continue;
        out.push_back(kvlt::timeText(std::uint64_t{d + 600} * kvl::kTicksPerMinute) + "-11:00");
    }
    return out;
}

class RecurrenceTest : public ::testing::Test {
  protected:
    // The machine's zone is New York's here: the parser never uses it, so times without a zone of
    // their own come back unchanged.
    kvlt::MachineZone newYork_{"EST5EDT,M3.2.0,M11.1.0"};
};

struct GenerationCase {
    const char* name;
    RecurrencePattern pattern;
    std::uint64_t from;
    std::uint64_t to;
    std::vector<std::string> expected;
};

TEST_F(RecurrenceTest, GeneratesTheOccurrencesOfEachFrequency) {
    const std::uint32_t dec17 = minutesOf(2026, 12, 17);

    RecurrencePattern limited = daily(minutesOf(2026, 12, 3));
    limited.endType = kvl::kEndAfterCount;
    limited.occurrenceCount = 10;
    RecurrencePattern unlimited = limited;
    unlimited.endType = kvl::kEndNever;

    RecurrencePattern deleted = daily(minutesOf(2026, 9, 6));
    deleted.deletedInstanceDates = {dec17 + 600};
    RecurrencePattern moved = deleted;
    moved.modifiedInstanceDates = {dec17 + 840};
    kvl::RecurrenceException exception;
    exception.startDateTime = dec17 + 840;
    exception.endDateTime = dec17 + 900;
    exception.originalStartDate = dec17 + 600;
    exception.overrideFlags = 0x0001 | 0x0010;
    exception.subject = "Moved";
    exception.location = "Room 2";
    exception.wideSubject = u"Moved";
    exception.wideLocation = u"Room 2";
    moved.exceptions = {exception};

    // Day 0 is 1601-01-01: the days of the window that are multiples of 3.
    std::vector<std::string> everyThirdDay;
    for (unsigned day = 15; day <= 29; ++day)
        if (kvl::daysFromCivil(2026, 12, day) % 3 == 0)
            everyThirdDay.push_back(fmt::format("2026-12-{} 10:00-11:00", day));

    std::vector<std::string> movedExpected = consecutiveDays(2026, 12, 15, 15);
    movedExpected[2] = "2026-12-17 14:00-15:00 Moved";

    const std::vector<GenerationCase> cases = {
        {"daily from 100 days back, the days of the window", daily(minutesOf(2026, 9, 6)), kNow,
         kIn14Days, consecutiveDays(2026, 12, 15, 15)},
        {"period 0 advances a day", daily(minutesOf(2026, 12, 20), 0), kNow, kIn14Days,
         consecutiveDays(2026, 12, 20, 10)},
        {"Monday and Friday from a Wednesday, in generation order",
         weekly(minutesOf(2026, 12, 16), 0x22),
         kNow,
         kIn14Days,
         {"2026-12-21 10:00-11:00", "2026-12-18 10:00-11:00", "2026-12-28 10:00-11:00",
          "2026-12-25 10:00-11:00"}},
        // The window ends on a Thursday: the last week's Monday lies after it, its Wednesday in it.
        {"Monday, Wednesday and Friday from a Tuesday keep the last week's Wednesday",
         weekly(minutesOf(2026, 12, 15), 0x2A),
         ticksOf(2026, 12, 17, 12),
         ticksOf(2026, 12, 31, 12),
         {"2026-12-21 10:00-11:00", "2026-12-18 10:00-11:00", "2026-12-28 10:00-11:00",
          "2026-12-23 10:00-11:00", "2026-12-25 10:00-11:00", "2026-12-30 10:00-11:00"}},
        {"day 31 only in months that have it",
         monthly(minutesOf(2026, 1, 31), 31, 1),
         ticksOf(2026, 1, 1),
         ticksOf(2026, 12, 31, 23),
         {"2026-01-31 10:00-11:00", "2026-03-31 10:00-11:00", "2026-05-31 10:00-11:00",
          "2026-07-31 10:00-11:00", "2026-08-31 10:00-11:00", "2026-10-31 10:00-11:00",
          "2026-12-31 10:00-11:00"}},
        {"November, December, January",
         monthly(minutesOf(2026, 11, 5), 5, 1),
         ticksOf(2026, 11, 1),
         ticksOf(2027, 2, 10),
         {"2026-11-05 10:00-11:00", "2026-12-05 10:00-11:00", "2027-01-05 10:00-11:00",
          "2027-02-05 10:00-11:00"}},
        {"29 February yearly only in leap years",
         monthly(minutesOf(2024, 2, 29), 29, 12),
         ticksOf(2024, 1, 1),
         ticksOf(2033, 1, 1),
         {"2024-02-29 10:00-11:00", "2028-02-29 10:00-11:00", "2032-02-29 10:00-11:00"}},
        {"10 occurrences from 12 days back: none left", limited, kNow, kIn14Days, {}},
        {"the same series without end", unlimited, kNow, kIn14Days,
         consecutiveDays(2026, 12, 15, 15)},
        {"a deleted day", deleted, kNow, kIn14Days, consecutiveDays(2026, 12, 15, 15, dec17)},
        {"a deleted and modified day", moved, kNow, kIn14Days, movedExpected},
        {"a weekly series passes over old weeks",
         weekly(minutesOf(1601, 1, 3), 0x02),
         kNow,
         kIn14Days,
         {"2026-12-21 10:00-11:00", "2026-12-28 10:00-11:00"}},
        {"a daily series from 1601 every third day", daily(minutesOf(1601, 1, 1), 3 * 1440), kNow,
         kIn14Days, everyThirdDay},
    };
    for (const GenerationCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(kvl::RecurrenceBlobWriter::write(c.pattern), c.from, c.to), c.expected);
    }
}

TEST_F(RecurrenceTest, CountsOccurrencesBeforeTheWindowAgainstTheLimit) {
    // From 1601 every third day: the candidates before the window count, then two more.
    const std::int64_t firstInWindow = (kvl::daysFromCivil(2026, 12, 15) + 2) / 3 * 3;
    RecurrencePattern p = daily(minutesOf(1601, 1, 1), 3 * 1440);
    p.endType = kvl::kEndAfterDate;
    p.occurrenceCount = static_cast<std::uint32_t>(firstInWindow / 3 + 2);
    const std::vector<std::string> got =
        parse(kvl::RecurrenceBlobWriter::write(p), kNow, kIn14Days);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0],
              kvlt::timeText((firstInWindow * 1440 + 600) * kvl::kTicksPerMinute) + "-11:00");
    p.occurrenceCount -= 2;
    EXPECT_TRUE(parse(kvl::RecurrenceBlobWriter::write(p), kNow, kIn14Days).empty());
}

TEST_F(RecurrenceTest, GivesNothingForPatternsItDoesNotGenerate) {
    RecurrencePattern old = daily(minutesOf(2026, 12, 1));
    old.writerVersion2 = 0x3007;
    RecurrencePattern nth = monthly(minutesOf(2026, 12, 1), 1, 1);
    nth.patternType = 3;
    RecurrencePattern unknownType = daily(minutesOf(2026, 12, 1));
    unknownType.patternType = 5;
    RecurrencePattern unknownFrequency = daily(minutesOf(2026, 12, 1));
    unknownFrequency.recurFrequency = 0x200E;
    for (const RecurrencePattern& p : {old, nth, unknownType, unknownFrequency})
        EXPECT_TRUE(parse(kvl::RecurrenceBlobWriter::write(p), kNow, kIn14Days).empty());

    // A blob that ends right after the exception count has nothing more to give.
    std::vector<std::uint8_t> blob =
        kvl::RecurrenceBlobWriter::write(daily(minutesOf(2026, 12, 1)));
    blob.resize(blob.size() - 8);  // the two empty reserved block sizes
    EXPECT_TRUE(parse(blob, kNow, kIn14Days).empty());
}

TEST_F(RecurrenceTest, WritesTheStoredLayout) {
    RecurrencePattern p = weekly(0x0CB0E580, 0x02);
    const std::vector<std::uint8_t> expected = {
        0x04, 0x30, 0x04, 0x30, 0x0B, 0x20, 0x01, 0x00, 0x00, 0x00,  // versions, frequency, types
        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00,              // first, period, sliding
        0x02, 0x00, 0x00, 0x00,  // weekday bits
        0x23, 0x20, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00,                                                  // end, count, firstDow
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // deleted, modified
        0x80, 0xE5, 0xB0, 0x0C, 0xDF, 0x80, 0xE9, 0x5A,              // start, end date
        0x06, 0x30, 0x00, 0x00, 0x09, 0x30, 0x00, 0x00,              // versions 2
        0x58, 0x02, 0x00, 0x00, 0x94, 0x02, 0x00, 0x00, 0x00, 0x00,  // offsets, exception count
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};             // reserved blocks 1 and 2
    EXPECT_EQ(kvl::RecurrenceBlobWriter::write(p), expected);
}

struct ErrorCase {
    const char* name;
    std::vector<std::uint8_t> blob;
    const char* message;
};

TEST_F(RecurrenceTest, NamesTheFieldAShortBlobLacks) {
    const std::vector<std::uint8_t> dailyBlob =
        kvl::RecurrenceBlobWriter::write(daily(minutesOf(2026, 12, 1)));

    RecurrencePattern withDeleted = daily(minutesOf(2026, 12, 1));
    withDeleted.deletedInstanceDates = {1, 2, 3};
    std::vector<std::uint8_t> deletedCut = kvl::RecurrenceBlobWriter::write(withDeleted);
    deletedCut.resize(42);  // 34 + count + one date

    RecurrencePattern withException = daily(minutesOf(2026, 12, 1));
    withException.deletedInstanceDates = {minutesOf(2026, 12, 16)};
    withException.modifiedInstanceDates = {minutesOf(2026, 12, 16)};
    kvl::RecurrenceException e;
    e.startDateTime = minutesOf(2026, 12, 16, 13);
    e.endDateTime = minutesOf(2026, 12, 16, 14);
    e.originalStartDate = minutesOf(2026, 12, 16);
    e.overrideFlags = 0x0001;
    e.subject = "Planning";
    e.wideSubject = u"Planning";
    withException.exceptions = {e};
    const std::vector<std::uint8_t> full = kvl::RecurrenceBlobWriter::write(withException);
    // 22 + 12 + 8 + 8 + 26 = 76: the exception starts there, its subject at 94.
    std::vector<std::uint8_t> subjectCut(full.begin(), full.begin() + 97);
    // Then reserved block 1 at 102, the extended exception at 106, its wide subject at 132.
    std::vector<std::uint8_t> wideCut(full.begin(), full.begin() + 140);
    kvl::RecurrencePattern withLocation = withException;
    withLocation.exceptions[0].overrideFlags = 0x0010;
    withLocation.exceptions[0].location = "Room 2";
    const std::vector<std::uint8_t> locationBlob = kvl::RecurrenceBlobWriter::write(withLocation);
    // The location's lengths at 90, its text at 94.
    std::vector<std::uint8_t> locationCut(locationBlob.begin(), locationBlob.begin() + 96);
    std::vector<std::uint8_t> bigBlock(full.begin(), full.begin() + 102);
    for (std::uint8_t b : {0x00, 0x00, 0x01, 0x00})
        bigBlock.push_back(b);
    bigBlock.resize(bigBlock.size() + 0x10000);

    const std::vector<ErrorCase> cases = {
        {"empty", {}, "read 'readerVersion' 0 + 2 bytes outside of 0 bytes bounds"},
        {"one byte", {0x04}, "read 'readerVersion' 0 + 2 bytes outside of 1 bytes bounds"},
        {"daily cut after 30 bytes",
         std::vector<std::uint8_t>(dailyBlob.begin(), dailyBlob.begin() + 30),
         "read 'firstDow' 30 + 4 bytes outside of 30 bytes bounds"},
        {"deleted dates cut", deletedCut,
         "read 'deletedInstance[1].date' 42 + 4 bytes outside of 42 bytes bounds"},
        {"subject cut", subjectCut,
         "read_string 'exception[0].subject' 94 + 8 bytes outside of 97 bytes bounds"},
        {"wide subject cut", wideCut,
         "read_wstring 'extendedException[0].wideCharSubject' 132 + 8 bytes outside of 140 bytes "
         "bounds"},
        {"location cut", locationCut,
         "read_string 'exception[0].location' 94 + 6 bytes outside of 96 bytes bounds"},
        {"reserved block above 0xFFFF", bigBlock,
         "skip 'reservedBlock1' 106 + 65536 bytes above the 65535 bytes limit"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            kvl::parseAppointmentRecurrence(c.blob.data(), c.blob.size(), kNow, kIn14Days);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    EXPECT_EQ(parse(full, kNow, kIn14Days)[1], "2026-12-16 13:00-14:00 Planning");
}

TEST_F(RecurrenceTest, ConvertsLocalTimesToUtcWithTheSeriesZoneOnly) {
    const std::vector<std::uint8_t> blob =
        kvl::RecurrenceBlobWriter::write(daily(minutesOf(2026, 12, 15)));
    const std::uint64_t to = ticksOf(2026, 12, 15, 23);
    kvl::TimeZoneStruct plusOne;
    plusOne.lBias = -60;
    EXPECT_EQ(parse(blob, kNow, to, &plusOne), std::vector<std::string>{"2026-12-15 09:00-10:00"});

    // Without a zone the times stay in the series' local time; a zone that cannot convert them
    // leaves them as they are.
    EXPECT_EQ(parse(blob, kNow, to), std::vector<std::string>{"2026-12-15 10:00-11:00"});
    kvl::TimeZoneStruct broken = plusOne;
    broken.stDaylightDate.wMonth = 13;
    EXPECT_EQ(parse(blob, kNow, to, &broken), std::vector<std::string>{"2026-12-15 10:00-11:00"});

    // Each time on its own: 00:30 on the first day there is would be UTC before 1601 and stays,
    // its end at 01:30 becomes 00:30.
    RecurrencePattern first = daily(minutesOf(1601, 1, 1));
    first.startTimeOffset = 30;
    first.endTimeOffset = 90;
    EXPECT_EQ(parse(kvl::RecurrenceBlobWriter::write(first), 0, ticksOf(1601, 1, 1, 12), &plusOne),
              std::vector<std::string>{"1601-01-01 00:30-00:30"});
}

}  // namespace
