#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outlook_sync/recurrence/TimeZoneRules.h"

namespace kvl {

// The recurrence blob of a recurring appointment (the AppointmentRecurrencePattern layout of
// Outlook's calendar property 0x8216) is outside input: it comes from whatever wrote the store.
// Every read is bounds-checked before it is made and names the field it reads; a read past the end
// throws std::runtime_error with one of
//   "read '<prefix><field>' <position> + <bytes> bytes outside of <size> bytes bounds"
//   "read_string '<prefix><field>' <position> + <bytes> bytes outside of <size> bytes bounds"
//   "read_wstring '<prefix><field>' <position> + <code units> bytes outside of <size> bytes bounds"
//   "skip '<prefix><field>' <position> + <bytes> bytes outside of <size> bytes bounds"
// and a reserved block announced with more than 0xFFFF bytes makes the blob malformed:
//   "skip '<prefix><field>' <position> + <bytes> bytes above the 65535 bytes limit"
// No other exception leaves the parser. Counts from the blob never size an allocation beyond what
// the blob itself holds, and every walk is bounded (see parseAppointmentRecurrence).

// One occurrence of a series inside the window.
struct Occurrence {
    std::uint32_t day = 0;  // minute count of the occurrence's local midnight
    // FILETIME values (100 ns since 1601-01-01), in UTC after the time-zone conversion.
    std::optional<std::uint64_t> start;
    std::optional<std::uint64_t> end;
    std::optional<std::string> subject;  // the modified instance's 8-bit subject, byte for byte
};

// Little-endian reader over the blob (not copied; it must outlive the reader).
class RecurrenceBlobReader {
  public:
    RecurrenceBlobReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint16_t read16(std::string_view field, std::string_view prefix = {});
    std::uint32_t read32(std::string_view field, std::string_view prefix = {});
    std::string readString(std::size_t bytes, std::string_view field, std::string_view prefix = {});
    std::u16string readWString(std::size_t units, std::string_view field,
                               std::string_view prefix = {});
    void skip(std::size_t bytes, std::string_view field, std::string_view prefix = {});

    std::size_t position() const { return pos_; }
    std::size_t size() const { return size_; }

  private:
    void check(const char* operation, std::size_t bytes, std::size_t shown, std::string_view field,
               std::string_view prefix) const;

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// The occurrences of the series whose days touch the window [windowStart, windowEnd] (FILETIME
// values; an occurrence is returned when its day ends at or after the window start and begins at or
// before the window end), in generation order, with deleted instances left out and modified
// instances' start, end and subject applied. Times are converted from the series' local time to
// UTC with the zone when one is given; without one they stay in the series' local time, and a time
// the zone cannot convert stays as it is (the machine's own zone is never used). Month-nth
// patterns, unknown pattern types and frequencies, and blobs written before version 0x3008 give no
// occurrences.
//
// Weekly series: each week of the series, from the start date's week on, gives its days in weekday
// order from Sunday, each day counted from the start date's weekday; a day that begins after the
// window end is left out, and a week that begins after it ends the walk.
//
// Cost: the daily and weekly walks count the candidates and weeks before the window by division,
// so an old series costs what a new one does; the monthly and yearly walks end 1000 years after the
// series' first month; at most 499 deleted, modified and exception entries are recorded.
std::vector<Occurrence> parseAppointmentRecurrence(const std::uint8_t* blob, std::size_t size,
                                                   std::uint64_t windowStart,
                                                   std::uint64_t windowEnd,
                                                   const TimeZoneStruct* zone = nullptr);

// Recurrence frequencies and end types of the blob.
constexpr std::uint16_t kRecurDaily = 0x200A;
constexpr std::uint16_t kRecurWeekly = 0x200B;
constexpr std::uint16_t kRecurMonthly = 0x200C;
constexpr std::uint16_t kRecurYearly = 0x200D;
constexpr std::uint32_t kEndAfterDate = 0x2021;
constexpr std::uint32_t kEndAfterCount = 0x2022;
constexpr std::uint32_t kEndNever = 0x2023;

}  // namespace kvl
