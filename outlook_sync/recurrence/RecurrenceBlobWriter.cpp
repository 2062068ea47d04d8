#include "outlook_sync/recurrence/RecurrenceBlobWriter.h"

#include <cstddef>

namespace kvl {

namespace {

class Out {
  public:
    void u16(std::uint32_t v) {
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void raw(const std::vector<std::uint8_t>& data) {
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    void text(const std::string& s) { bytes.insert(bytes.end(), s.begin(), s.end()); }
    void wide(const std::u16string& s) {
        for (char16_t c : s)
            u16(c);
    }
    void block(const std::vector<std::uint8_t>& data) {
        u32(static_cast<std::uint32_t>(data.size()));
        raw(data);
    }
    std::vector<std::uint8_t> bytes;
};

// The 32-bit override values of an ExceptionInfo record, in the order of the record, each after
// the texts whose flags are below its own.
struct OverrideValue {
    std::uint16_t flag;
    std::uint32_t RecurrenceException::*value;
};
constexpr OverrideValue kValuesAfterSubject[] = {{0x0002, &RecurrenceException::meetingType},
                                                 {0x0004, &RecurrenceException::reminderDelta},
                                                 {0x0008, &RecurrenceException::reminderSet}};
constexpr OverrideValue kValuesAfterLocation[] = {{0x0020, &RecurrenceException::busyStatus},
                                                  {0x0040, &RecurrenceException::attachment},
                                                  {0x0080, &RecurrenceException::subType},
                                                  {0x0100, &RecurrenceException::appointmentColor}};

template <std::size_t N>
void writeOverrideValues(Out& out, const RecurrenceException& e, const OverrideValue (&values)[N]) {
    for (const OverrideValue& v : values)
        if (e.overrideFlags & v.flag)
            out.u32(e.*v.value);
}

// The versions, the frequency and the pattern-specific part its type has.
void writePattern(Out& out, const RecurrencePattern& p) {
    out.u16(p.readerVersion);
    out.u16(p.writerVersion);
    out.u16(p.recurFrequency);
    out.u16(p.patternType);
    out.u16(p.calendarType);
    out.u32(p.firstDateTime);
    out.u32(p.period);
    out.u32(p.slidingFlag);
    switch (p.patternType) {
        case 1:
        case 2:
        case 4:
        case 10:
        case 12:
            out.u32(p.patternSpecific);
            break;
        case 3:
        case 11:
            out.u32(p.patternSpecific);
            out.u32(p.patternSpecific2);
            break;
        default:
            break;
    }
}

// A count, then the dates.
void writeDates(Out& out, const std::vector<std::uint32_t>& dates) {
    out.u32(static_cast<std::uint32_t>(dates.size()));
    for (std::uint32_t d : dates)
        out.u32(d);
}

// An 8-bit override text: its length with the terminator, without it, then the text.
void writeOverrideText(Out& out, const std::string& text) {
    out.u16(static_cast<std::uint32_t>(text.size() + 1));
    out.u16(static_cast<std::uint32_t>(text.size()));
    out.text(text);
}

// A wide text: its length in code units, then the text.
void writeWideText(Out& out, const std::u16string& text) {
    out.u16(static_cast<std::uint32_t>(text.size()));
    out.wide(text);
}

void writeExceptionInfo(Out& out, const RecurrenceException& e) {
    out.u32(e.startDateTime);
    out.u32(e.endDateTime);
    out.u32(e.originalStartDate);
    out.u16(e.overrideFlags);
    if (e.overrideFlags & 0x0001)
        writeOverrideText(out, e.subject);
    writeOverrideValues(out, e, kValuesAfterSubject);
    if (e.overrideFlags & 0x0010)
        writeOverrideText(out, e.location);
    writeOverrideValues(out, e, kValuesAfterLocation);
}

void writeExtendedException(Out& out, const RecurrenceException& e, std::uint32_t writerVersion2) {
    if (writerVersion2 > 0x3008) {
        out.u32(4 + e.changeHighlightExtra);
        out.u32(e.changeHighlightValue);
        for (std::uint32_t i = 0; i < e.changeHighlightExtra; ++i)
            out.bytes.push_back(0);
    }
    out.block(e.reservedBlockEe1);
    if (e.overrideFlags & 0x0011) {
        out.u32(e.startDateTime);
        out.u32(e.endDateTime);
        out.u32(e.originalStartDate);
    }
    if (e.overrideFlags & 0x0001)
        writeWideText(out, e.wideSubject);
    if (e.overrideFlags & 0x0010)
        writeWideText(out, e.wideLocation);
    if (e.overrideFlags & 0x0011)
        out.block(e.reservedBlockEe2);
}

}  // namespace

std::vector<std::uint8_t> RecurrenceBlobWriter::write(const RecurrencePattern& p) {
    Out out;
    writePattern(out, p);
    out.u32(p.endType);
    out.u32(p.occurrenceCount);
    out.u32(p.firstDow);
    writeDates(out, p.deletedInstanceDates);
    writeDates(out, p.modifiedInstanceDates);
    out.u32(p.startDate);
    out.u32(p.endDate);
    out.u32(p.readerVersion2);
    out.u32(p.writerVersion2);
    out.u32(p.startTimeOffset);
    out.u32(p.endTimeOffset);
    out.u16(static_cast<std::uint32_t>(p.exceptions.size()));
    for (const RecurrenceException& e : p.exceptions)
        writeExceptionInfo(out, e);
    out.block(p.reservedBlock1);
    if (p.writerVersion2 >= 0x3008)
        for (const RecurrenceException& e : p.exceptions)
            writeExtendedException(out, e, p.writerVersion2);
    out.block(p.reservedBlock2);
    return std::move(out.bytes);
}

}  // namespace kvl
