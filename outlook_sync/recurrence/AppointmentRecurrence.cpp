#include "outlook_sync/recurrence/AppointmentRecurrence.h"

#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

namespace kvl {

namespace {

constexpr std::uint32_t kMaxReservedBlock = 0xFFFF;
constexpr std::uint32_t kMaxRecorded = 500;  // counts at or above this are read past unrecorded
constexpr std::uint16_t kOverrideSubject = 0x0001;
constexpr std::uint16_t kOverrideLocation = 0x0010;
constexpr std::uint64_t kMinutesPerWeek = 7 * kMinutesPerDay;
// About 1000 years: the monthly and yearly walks end there.
constexpr std::uint64_t kMonthlyWalkMinutes = 526125600;

struct ExceptionRecord {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t originalStart = 0;
    std::uint16_t overrideFlags = 0;
    std::string subject;
};

std::uint32_t dayOf(std::uint32_t minutes) {
    return minutes - minutes % kMinutesPerDay;
}

// The smallest minute count m with m * kTicksPerMinute >= ticks.
std::uint64_t minutesAtOrAfter(std::uint64_t ticks) {
    return ticks / kTicksPerMinute + (ticks % kTicksPerMinute != 0);
}

// Reads a reserved block's size and skips the block.
void skipReservedBlock(RecurrenceBlobReader& reader, const char* sizeField, const char* blockField,
                       std::string_view prefix = {}) {
    const std::uint32_t size = reader.read32(sizeField, prefix);
    if (size > kMaxReservedBlock)
        throw std::runtime_error(
            fmt::format("skip '{}{}' {} + {} bytes above the 65535 bytes limit", prefix, blockField,
                        reader.position(), size));
    reader.skip(size, blockField, prefix);
}

class Generator {
  public:
    Generator(std::uint32_t limit, std::uint64_t windowStart, std::uint64_t windowEnd,
              std::uint32_t startOffset, std::uint32_t endOffset,
              const std::set<std::uint32_t>& deleted, const std::set<std::uint32_t>& modified,
              const std::map<std::uint32_t, ExceptionRecord>& exceptions)
        : limit_(limit),
          windowStartMinutes_(minutesAtOrAfter(windowStart)),
          windowEndMinutes_(windowEnd / kTicksPerMinute),
          startOffset_(startOffset),
          endOffset_(endOffset),
          deleted_(deleted),
          modified_(modified),
          exceptions_(exceptions) {}

    std::vector<Occurrence> result;

    // One candidate day (a minute count, possibly beyond 32 bits); false ends the generation.
    bool add(std::uint64_t day) {
        if (counter_ >= limit_)
            return false;
        ++counter_;
        if (day + kMinutesPerDay < windowStartMinutes_)
            return true;
        // Days are 32-bit minute counts: a day past them is past every window the blob can name.
        if (isPastWindow(day))
            return false;
        const auto d = static_cast<std::uint32_t>(day);
        if (deleted_.count(d) && !modified_.count(d))
            return true;
        Occurrence occurrence;
        occurrence.day = d;
        const auto exception = exceptions_.find(d);
        if (exception != exceptions_.end()) {
            occurrence.start = std::uint64_t{exception->second.start} * kTicksPerMinute;
            occurrence.end = std::uint64_t{exception->second.end} * kTicksPerMinute;
            if (exception->second.overrideFlags & kOverrideSubject)
                occurrence.subject = exception->second.subject;
        } else {
            occurrence.start = (std::uint64_t{d} + startOffset_) * kTicksPerMinute;
            occurrence.end = (std::uint64_t{d} + endOffset_) * kTicksPerMinute;
        }
        result.push_back(std::move(occurrence));
        return true;
    }

    // Counts n candidates that all lie before the window without looking at them; false when the
    // limit is reached on the way.
    bool passOver(std::uint64_t n) {
        const std::uint64_t room = limit_ - counter_;
        if (n >= room) {
            counter_ = limit_;
            return n == room;
        }
        counter_ += static_cast<std::uint32_t>(n);
        return true;
    }

    // How many of the steps first, first + step, ... end before the window start when each spans
    // `span` minutes: those with first + k * step + span < window start.
    std::uint64_t stepsBeforeWindow(std::uint64_t first, std::uint64_t step,
                                    std::uint64_t span) const {
        if (first + span >= windowStartMinutes_)
            return 0;
        const std::uint64_t distance = windowStartMinutes_ - span - first;
        return distance / step + (distance % step != 0);
    }

    std::uint64_t windowEndMinutes() const { return windowEndMinutes_; }

    // True for a day that begins after the window end, or beyond the 32-bit minute counts in
    // which a day is named.
    bool isPastWindow(std::uint64_t day) const {
        return day > windowEndMinutes_ || day > std::numeric_limits<std::uint32_t>::max();
    }

  private:
    const std::uint32_t limit_;
    std::uint32_t counter_ = 0;
    const std::uint64_t windowStartMinutes_;
    const std::uint64_t windowEndMinutes_;
    const std::uint32_t startOffset_;
    const std::uint32_t endOffset_;
    const std::set<std::uint32_t>& deleted_;
    const std::set<std::uint32_t>& modified_;
    const std::map<std::uint32_t, ExceptionRecord>& exceptions_;
};

void generateDaily(Generator& gen, std::uint64_t first, std::uint32_t period) {
    const std::uint64_t step = period < kMinutesPerDay ? kMinutesPerDay : period;
    const std::uint64_t before = gen.stepsBeforeWindow(first, step, kMinutesPerDay);
    if (!gen.passOver(before))
        return;
    for (std::uint64_t day = first + before * step;; day += step)
        if (!gen.add(day))
            return;
}

void generateWeekly(Generator& gen, std::uint64_t first, std::uint32_t period,
                    std::uint32_t weekdays) {
    const std::uint64_t step = std::uint64_t{period == 0 ? 1u : period} * kMinutesPerWeek;
    const unsigned w0 = weekdayOfDays(static_cast<std::int64_t>(first / kMinutesPerDay));
    const std::uint64_t weeksBefore = gen.stepsBeforeWindow(first, step, kMinutesPerWeek);
    for (std::uint64_t week = first + weeksBefore * step;; week += step) {
        // A week that begins after the window ends the walk (past 32-bit minute counts no day can
        // be named at all).
        if (gen.isPastWindow(week))
            return;
        // A week's days come in weekday order from Sunday, not in the order of time: a day after
        // the window is left out (uncounted), and the week's earlier days still follow it.
        for (unsigned i = 0; i < 7; ++i) {
            if (!(weekdays & (1u << i)))
                continue;
            const std::uint64_t day = week + (i + 7 - w0) % 7 * kMinutesPerDay;
            if (gen.isPastWindow(day))
                continue;
            if (!gen.add(day))
                return;
        }
    }
}

void generateMonthly(Generator& gen, std::uint64_t first, std::uint32_t period,
                     std::uint32_t dayOfMonth) {
    const CivilDate start = civilFromDays(static_cast<std::int64_t>(first / kMinutesPerDay));
    const std::int64_t firstMonthDays = daysFromCivil(start.year, start.month, 1);
    const std::uint64_t step = period == 0 ? 1 : period;
    std::int64_t year = start.year;
    std::uint64_t month = start.month;
    for (;;) {
        const std::int64_t monthDays = daysFromCivil(year, static_cast<unsigned>(month), 1);
        if (static_cast<std::uint64_t>(monthDays - firstMonthDays) * kMinutesPerDay >=
            kMonthlyWalkMinutes)
            return;
        if (dayOfMonth >= 1 && dayOfMonth <= daysInMonth(year, static_cast<unsigned>(month))) {
            const std::uint64_t day =
                static_cast<std::uint64_t>(monthDays + dayOfMonth - 1) * kMinutesPerDay;
            if (!gen.add(day))
                return;
        }
        const std::uint64_t index = month - 1 + step;
        year += static_cast<std::int64_t>(index / 12);
        month = index % 12 + 1;
    }
}

// The pattern fields that shape the walk.
struct SeriesPattern {
    std::uint16_t frequency = 0;
    std::uint32_t period = 0;
    std::uint32_t weekdays = 0;
    std::uint32_t dayOfMonth = 0;
};

// The header and the pattern-specific part; nothing for the month-nth and unknown pattern types,
// which give no occurrences.
std::optional<SeriesPattern> readPattern(RecurrenceBlobReader& reader) {
    SeriesPattern pattern;
    reader.read16("readerVersion");
    reader.read16("writerVersion");
    pattern.frequency = reader.read16("recurFrequency");
    const std::uint16_t patternType = reader.read16("patternType");
    reader.read16("calendarType");
    reader.read32("firstDateTime");
    pattern.period = reader.read32("period");
    reader.read32("slidingFlag");
    switch (patternType) {
        case 0:
            return pattern;
        case 1:
            pattern.weekdays = reader.read32("patternTypeSpecific.week");
            return pattern;
        case 2:
        case 4:
        case 10:
        case 12:
            pattern.dayOfMonth = reader.read32("patternTypeSpecific.month") & 0xFFFF;
            return pattern;
        case 3:
        case 11:
            reader.read32("patternTypeSpecific.monthNth.dayOfWeek");
            reader.read32("patternTypeSpecific.monthNth.n");
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

// The series' start and times, and the version that says what follows them.
struct SeriesTimes {
    std::uint32_t startDate = 0;
    std::uint32_t writerVersion2 = 0;
    std::uint32_t startTimeOffset = 0;
    std::uint32_t endTimeOffset = 0;
};

// How many candidates the end type lets the walk count.
std::uint32_t readOccurrenceLimit(RecurrenceBlobReader& reader) {
    const std::uint32_t endType = reader.read32("endType");
    const std::uint32_t occurrenceCount = reader.read32("occurenceCount");
    reader.read32("firstDow");
    return endType == kEndAfterDate || endType == kEndAfterCount
               ? occurrenceCount
               : std::numeric_limits<std::uint32_t>::max();
}

// The `count` dates of the deleted or modified instances, as days; read past, unrecorded, unless
// `record`.
std::set<std::uint32_t> readInstanceDays(RecurrenceBlobReader& reader, std::uint32_t count,
                                         const char* list, bool record) {
    std::set<std::uint32_t> days;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The prefix is only needed to name a field that does not fit.
        if (reader.size() - reader.position() < 4)
            reader.read32("date", fmt::format("{}[{}].", list, i));
        const std::uint32_t date = reader.read32("date");
        if (record)
            days.insert(dayOf(date));
    }
    return days;
}

SeriesTimes readSeriesTimes(RecurrenceBlobReader& reader) {
    SeriesTimes times;
    times.startDate = reader.read32("startDate");
    reader.read32("endDate");
    reader.read32("readerVersion2");
    times.writerVersion2 = reader.read32("writerVersion2");
    times.startTimeOffset = reader.read32("startTimeOffset");
    times.endTimeOffset = reader.read32("endTimeOffset");
    return times;
}

// An override's 8-bit text: its two lengths, then the text when they agree (the length with the
// terminator, then without it).
std::optional<std::string> readOverrideText(RecurrenceBlobReader& reader, const char* lengthField,
                                            const char* length2Field, const char* textField,
                                            std::string_view prefix) {
    const std::uint16_t length = reader.read16(lengthField, prefix);
    const std::uint16_t length2 = reader.read16(length2Field, prefix);
    if (length2 != 0 && length2 + 1 == length)
        return reader.readString(length2, textField, prefix);
    return std::nullopt;
}

// The 32-bit override fields that are read past, in the order of the record, each after the texts
// whose flags are below its own.
struct OverrideField {
    std::uint16_t flag;
    const char* name;
};
constexpr OverrideField kFieldsAfterSubject[] = {
    {0x0002, "meetingType"}, {0x0004, "reminderDelta"}, {0x0008, "reminderSet"}};
constexpr OverrideField kFieldsAfterLocation[] = {{0x0020, "busyStatus"},
                                                  {0x0040, "attachment"},
                                                  {0x0080, "subType"},
                                                  {0x0100, "appointmentColor"}};

template <std::size_t N>
void skipOverrideFields(RecurrenceBlobReader& reader, std::uint16_t flags,
                        const OverrideField (&fields)[N], std::string_view prefix) {
    for (const OverrideField& field : fields)
        if (flags & field.flag)
            reader.read32(field.name, prefix);
}

// One ExceptionInfo record: the modified instance's times and the overrides its flags announce.
ExceptionRecord readExceptionRecord(RecurrenceBlobReader& reader, std::string_view prefix) {
    ExceptionRecord record;
    record.start = reader.read32("startDateTime", prefix);
    record.end = reader.read32("endDateTime", prefix);
    record.originalStart = reader.read32("originalStartDate", prefix);
    record.overrideFlags = reader.read16("overrideFlags", prefix);
    const std::uint16_t flags = record.overrideFlags;
    if (flags & kOverrideSubject) {
        if (std::optional<std::string> subject =
                readOverrideText(reader, "subjectLength", "subjectLength2", "subject", prefix))
            record.subject = std::move(*subject);
    }
    skipOverrideFields(reader, flags, kFieldsAfterSubject, prefix);
    if (flags & kOverrideLocation)
        readOverrideText(reader, "locationLength", "locationLength2", "location", prefix);
    skipOverrideFields(reader, flags, kFieldsAfterLocation, prefix);
    return record;
}

std::vector<ExceptionRecord> readExceptionRecords(RecurrenceBlobReader& reader,
                                                  std::uint16_t count) {
    std::vector<ExceptionRecord> records;
    records.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
        records.push_back(readExceptionRecord(reader, fmt::format("exception[{}].", i)));
    return records;
}

// A wide text of the extended exception: its length, then the text unless it is empty.
void skipWideText(RecurrenceBlobReader& reader, const char* lengthField, const char* textField,
                  std::string_view prefix) {
    const std::uint16_t length = reader.read16(lengthField, prefix);
    if (length != 0)
        reader.readWString(length, textField, prefix);
}

// The ExtendedException beside one record; nothing in it is kept.
void skipExtendedException(RecurrenceBlobReader& reader, const ExceptionRecord& record,
                           std::uint32_t writerVersion2, std::string_view prefix) {
    if (writerVersion2 > 0x3008) {
        const std::uint32_t highlightSize = reader.read32("changeHighlight.size", prefix);
        reader.read32("changeHighlight.value", prefix);
        if (highlightSize > 4 && highlightSize < 0x10004)
            reader.skip(highlightSize - 4, "changeHighlight.skip", prefix);
    }
    skipReservedBlock(reader, "reservedBlockEe1Size", "reservedBlockEe1", prefix);
    const std::uint16_t flags = record.overrideFlags;
    const bool hasTexts = (flags & (kOverrideSubject | kOverrideLocation)) != 0;
    if (hasTexts) {
        reader.read32("startDateTime", prefix);
        reader.read32("endDateTime", prefix);
        reader.read32("originalStartDate", prefix);
    }
    if (flags & kOverrideSubject)
        skipWideText(reader, "wideCharSubjectLength", "wideCharSubject", prefix);
    if (flags & kOverrideLocation)
        skipWideText(reader, "wideCharLocationLength", "wideCharLocation", prefix);
    if (hasTexts)
        skipReservedBlock(reader, "reservedBlockEe2Size", "reservedBlockEe2", prefix);
}

// One extended exception follows each record that was read.
void skipExtendedExceptions(RecurrenceBlobReader& reader,
                            const std::vector<ExceptionRecord>& records,
                            std::uint32_t writerVersion2) {
    for (std::size_t i = 0; i < records.size(); ++i)
        skipExtendedException(reader, records[i], writerVersion2,
                              fmt::format("extendedException[{}].", i));
}

// The records by the day of the instance each one modifies (a later record of a day wins).
std::map<std::uint32_t, ExceptionRecord> exceptionsByDay(std::vector<ExceptionRecord> records) {
    std::map<std::uint32_t, ExceptionRecord> exceptions;
    for (ExceptionRecord& record : records)
        exceptions[dayOf(record.originalStart)] = std::move(record);
    return exceptions;
}

void generate(Generator& gen, const SeriesPattern& pattern, std::uint64_t first) {
    switch (pattern.frequency) {
        case kRecurDaily:
            generateDaily(gen, first, pattern.period);
            break;
        case kRecurWeekly:
            generateWeekly(gen, first, pattern.period, pattern.weekdays);
            break;
        case kRecurMonthly:
        case kRecurYearly:
            generateMonthly(gen, first, pattern.period, pattern.dayOfMonth);
            break;
        default:
            break;
    }
}

// Local time of the series to UTC with the series' own zone; a time the zone cannot convert stays
// as it was.
void convertToUtc(std::vector<Occurrence>& occurrences, const TimeZoneStruct& zone) {
    auto toUtc = [&zone](std::optional<std::uint64_t>& value) {
        if (const std::optional<std::uint64_t> utc = zoneLocalToUtc(zone, *value))
            value = utc;
    };
    for (Occurrence& occurrence : occurrences) {
        toUtc(occurrence.start);
        toUtc(occurrence.end);
    }
}

}  // namespace

void RecurrenceBlobReader::check(const char* operation, std::size_t bytes, std::size_t shown,
                                 std::string_view field, std::string_view prefix) const {
    if (bytes > size_ - pos_)
        throw std::runtime_error(fmt::format("{} '{}{}' {} + {} bytes outside of {} bytes bounds",
                                             operation, prefix, field, pos_, shown, size_));
}

std::uint16_t RecurrenceBlobReader::read16(std::string_view field, std::string_view prefix) {
    check("read", 2, 2, field, prefix);
    const auto v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
}

std::uint32_t RecurrenceBlobReader::read32(std::string_view field, std::string_view prefix) {
    check("read", 4, 4, field, prefix);
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | data_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 4;
    return v;
}

std::string RecurrenceBlobReader::readString(std::size_t bytes, std::string_view field,
                                             std::string_view prefix) {
    check("read_string", bytes, bytes, field, prefix);
    std::string text(reinterpret_cast<const char*>(data_ + pos_), bytes);
    pos_ += bytes;
    return text;
}

std::u16string RecurrenceBlobReader::readWString(std::size_t units, std::string_view field,
                                                 std::string_view prefix) {
    // units is at most 0xFFFF here (a 16-bit length), so doubling it cannot overflow.
    check("read_wstring", units * 2, units, field, prefix);
    std::u16string text(units, u'\0');
    for (std::size_t i = 0; i < units; ++i)
        text[i] = static_cast<char16_t>(data_[pos_ + 2 * i] | (data_[pos_ + 2 * i + 1] << 8));
    pos_ += units * 2;
    return text;
}

void RecurrenceBlobReader::skip(std::size_t bytes, std::string_view field,
                                std::string_view prefix) {
    check("skip", bytes, bytes, field, prefix);
    pos_ += bytes;
}

std::vector<Occurrence> parseAppointmentRecurrence(const std::uint8_t* blob, std::size_t size,
                                                   std::uint64_t windowStart,
                                                   std::uint64_t windowEnd,
                                                   const TimeZoneStruct* zone) {
    static const std::uint8_t noBytes = 0;
    RecurrenceBlobReader reader(blob ? blob : &noBytes, blob ? size : 0);
    const std::optional<SeriesPattern> pattern = readPattern(reader);
    if (!pattern)
        return {};
    const std::uint32_t limit = readOccurrenceLimit(reader);
    const std::uint32_t deletedCount = reader.read32("deletedInstanceCount");
    const std::set<std::uint32_t> deleted = readInstanceDays(
        reader, deletedCount, "deletedInstance", deletedCount >= 1 && deletedCount < kMaxRecorded);
    const std::uint32_t modifiedCount = reader.read32("modifiedInstanceCount");
    const std::set<std::uint32_t> modified = readInstanceDays(
        reader, modifiedCount, "modifiedInstance",
        modifiedCount >= 1 && modifiedCount <= deletedCount && modifiedCount < kMaxRecorded);
    const SeriesTimes times = readSeriesTimes(reader);
    const std::uint16_t exceptionCount = reader.read16("exceptionCount");
    if (times.writerVersion2 < 0x3008 || reader.position() == reader.size())
        return {};

    const bool readExceptions =
        exceptionCount >= 1 && exceptionCount == modifiedCount && exceptionCount < kMaxRecorded;
    std::vector<ExceptionRecord> records;
    if (readExceptions)
        records = readExceptionRecords(reader, exceptionCount);
    skipReservedBlock(reader, "reservedBlock1Size", "reservedBlock1");
    skipExtendedExceptions(reader, records, times.writerVersion2);

    const std::map<std::uint32_t, ExceptionRecord> exceptions = exceptionsByDay(std::move(records));
    Generator gen(limit, windowStart, windowEnd, times.startTimeOffset, times.endTimeOffset,
                  deleted, modified, exceptions);
    generate(gen, *pattern, dayOf(times.startDate));
    if (zone)
        convertToUtc(gen.result, *zone);
    return std::move(gen.result);
}

}  // namespace kvl
