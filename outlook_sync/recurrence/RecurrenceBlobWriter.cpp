#include "outlook_sync/recurrence/RecurrenceBlobWriter.h"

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

}  // namespace

std::vector<std::uint8_t> RecurrenceBlobWriter::write(const RecurrencePattern& p) {
    Out out;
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
    out.u32(p.endType);
    out.u32(p.occurrenceCount);
    out.u32(p.firstDow);
    out.u32(static_cast<std::uint32_t>(p.deletedInstanceDates.size()));
    for (std::uint32_t d : p.deletedInstanceDates)
        out.u32(d);
    out.u32(static_cast<std::uint32_t>(p.modifiedInstanceDates.size()));
    for (std::uint32_t d : p.modifiedInstanceDates)
        out.u32(d);
    out.u32(p.startDate);
    out.u32(p.endDate);
    out.u32(p.readerVersion2);
    out.u32(p.writerVersion2);
    out.u32(p.startTimeOffset);
    out.u32(p.endTimeOffset);
    out.u16(static_cast<std::uint32_t>(p.exceptions.size()));
    for (const RecurrenceException& e : p.exceptions) {
        out.u32(e.startDateTime);
        out.u32(e.endDateTime);
        out.u32(e.originalStartDate);
        out.u16(e.overrideFlags);
        if (e.overrideFlags & 0x0001) {
            out.u16(static_cast<std::uint32_t>(e.subject.size() + 1));
            out.u16(static_cast<std::uint32_t>(e.subject.size()));
            out.text(e.subject);
        }
        if (e.overrideFlags & 0x0002)
            out.u32(e.meetingType);
        if (e.overrideFlags & 0x0004)
            out.u32(e.reminderDelta);
        if (e.overrideFlags & 0x0008)
            out.u32(e.reminderSet);
        if (e.overrideFlags & 0x0010) {
            out.u16(static_cast<std::uint32_t>(e.location.size() + 1));
            out.u16(static_cast<std::uint32_t>(e.location.size()));
            out.text(e.location);
        }
        if (e.overrideFlags & 0x0020)
            out.u32(e.busyStatus);
        if (e.overrideFlags & 0x0040)
            out.u32(e.attachment);
        if (e.overrideFlags & 0x0080)
            out.u32(e.subType);
        if (e.overrideFlags & 0x0100)
            out.u32(e.appointmentColor);
    }
    out.block(p.reservedBlock1);
    if (p.writerVersion2 >= 0x3008) {
        for (const RecurrenceException& e : p.exceptions) {
            if (p.writerVersion2 > 0x3008) {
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
            if (e.overrideFlags & 0x0001) {
                out.u16(static_cast<std::uint32_t>(e.wideSubject.size()));
                out.wide(e.wideSubject);
            }
            if (e.overrideFlags & 0x0010) {
                out.u16(static_cast<std::uint32_t>(e.wideLocation.size()));
                out.wide(e.wideLocation);
            }
            if (e.overrideFlags & 0x0011)
                out.block(e.reservedBlockEe2);
        }
    }
    out.block(p.reservedBlock2);
    return std::move(out.bytes);
}

}  // namespace kvl
