#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvl {

// One modified instance: the ExceptionInfo record and the ExtendedException written beside it.
struct RecurrenceException {
    std::uint32_t startDateTime = 0;  // minute counts in the series' local time
    std::uint32_t endDateTime = 0;
    std::uint32_t originalStartDate = 0;
    std::uint16_t overrideFlags = 0;  // 0x0001 subject ... 0x0100 appointment colour
    std::string subject;              // 8-bit text (flag 0x0001)
    std::uint32_t meetingType = 0;
    std::uint32_t reminderDelta = 0;
    std::uint32_t reminderSet = 0;
    std::string location;  // 8-bit text (flag 0x0010)
    std::uint32_t busyStatus = 0;
    std::uint32_t attachment = 0;
    std::uint32_t subType = 0;
    std::uint32_t appointmentColor = 0;
    // Extended exception.
    std::uint32_t changeHighlightValue = 0;
    std::uint32_t changeHighlightExtra = 0;  // bytes after the value inside the change highlight
    std::vector<std::uint8_t> reservedBlockEe1;
    std::u16string wideSubject;
    std::u16string wideLocation;
    std::vector<std::uint8_t> reservedBlockEe2;
};

// A recurrence pattern as Outlook stores it; the defaults are those of a series written by a
// current Outlook.
struct RecurrencePattern {
    std::uint16_t readerVersion = 0x3004;
    std::uint16_t writerVersion = 0x3004;
    std::uint16_t recurFrequency = 0x200A;
    std::uint16_t patternType = 0;
    std::uint16_t calendarType = 0;
    std::uint32_t firstDateTime = 0;
    std::uint32_t period = 1440;
    std::uint32_t slidingFlag = 0;
    // The pattern-specific part: weekday bits (type 1), day of month (2, 4, 10, 12) or weekday
    // bits and week (3, 11, the second value); other types have none.
    std::uint32_t patternSpecific = 0;
    std::uint32_t patternSpecific2 = 0;
    std::uint32_t endType = 0x2023;
    std::uint32_t occurrenceCount = 10;
    std::uint32_t firstDow = 0;
    std::vector<std::uint32_t> deletedInstanceDates;  // minute counts of the original days
    std::vector<std::uint32_t> modifiedInstanceDates;
    std::uint32_t startDate = 0;
    std::uint32_t endDate = 0x5AE980DF;  // "no end"
    std::uint32_t readerVersion2 = 0x3006;
    std::uint32_t writerVersion2 = 0x3009;
    std::uint32_t startTimeOffset = 0;
    std::uint32_t endTimeOffset = 0;
    std::vector<RecurrenceException> exceptions;
    std::vector<std::uint8_t> reservedBlock1;
    std::vector<std::uint8_t> reservedBlock2;
};

// Writes the AppointmentRecurrencePattern layout that parseAppointmentRecurrence reads: the
// exception count is the number of exceptions, each written as ExceptionInfo and (for
// writerVersion2 0x3008 and later) ExtendedException, the change highlight only after 0x3008; the
// string lengths follow from the texts. For the tests, the fuzzer's seeds and the store's tool.
class RecurrenceBlobWriter {
  public:
    static std::vector<std::uint8_t> write(const RecurrencePattern& pattern);
};

}  // namespace kvl
