#pragma once

// HID report descriptors: the parser that turns a device's descriptor into its top-level
// collections, and the unpacking and packing of reports against one collection.
//
// A descriptor comes from the device and is untrusted. parseReportDescriptor accepts only
// descriptors within these limits and refuses every other one with a reason:
//   - at most kMaxDescriptorBytes bytes, every item complete;
//   - fields of 1 to 32 bits;
//   - reports of at most kMaxReportBytes bytes (the report id byte not counted);
//   - collections nested at most kMaxNesting deep, every collection closed, no end without a
//     start, no data item outside a collection; Push and Pop balanced within kMaxNesting;
//   - report id 0 never given, and either every report of the descriptor numbered or none;
//   - usage ranges with a minimum not above their maximum, both ends on one usage page.
//
// Reports handed to the collection's operations start with the report id byte (0 when the
// descriptor numbers no reports), followed by the report's data, as the hidraw node sends and
// takes them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hi {

constexpr std::size_t kMaxDescriptorBytes = 4096;
constexpr std::uint32_t kMaxReportBytes = 4096;
constexpr int kMaxNesting = 16;
constexpr std::uint32_t kMaxFieldBits = 32;

enum class HidReportType { Input = 0, Output = 1, Feature = 2 };

// Outcomes of the report operations, numbered as the HID class driver numbers them.
enum class HidStatus : std::uint32_t {
    Success = 0x00110000,
    Null = 0x80110001,  // the value is the field's null state
    InvalidReportType = 0xC0110002,
    InvalidReportLength = 0xC0110003,
    UsageNotFound = 0xC0110004,
    ValueOutOfRange = 0xC0110005,
    BadLogPhyValues = 0xC0110006,
    BufferTooSmall = 0xC0110007,
    IncompatibleReportId = 0xC011000A,
};

// One button usage or usage range of a main item: a field of 1-bit variables, or an array field
// whose values select usages.
struct HidButtonCaps {
    std::uint16_t usagePage = 0;
    std::uint8_t reportId = 0;
    bool isRange = false;
    std::uint16_t usageMin = 0;  // the usage when not a range
    std::uint16_t usageMax = 0;
    bool isArray = false;
    bool isAbsolute = true;      // the main item's Relative bit clear
    std::uint16_t bitField = 0;  // the main item's flag bits
    std::uint16_t reportCount = 0;
};

// One value usage or usage range of a main item: variables of more than one bit.
struct HidValueCaps {
    std::uint16_t usagePage = 0;
    std::uint8_t reportId = 0;
    bool isRange = false;
    std::uint16_t usageMin = 0;
    std::uint16_t usageMax = 0;
    bool isAbsolute = true;
    bool hasNull = false;
    std::uint16_t bitField = 0;
    std::uint16_t bitSize = 0;
    std::uint16_t reportCount = 0;
    std::int32_t logicalMin = 0;
    std::int32_t logicalMax = 0;
    std::int32_t physicalMin = 0;
    std::int32_t physicalMax = 0;
    std::uint32_t units = 0;
    std::uint32_t unitsExponent = 0;
};

// The summary of a collection. A report byte length counts the id byte; it is the longest report
// of that type, 0 when the collection has none.
struct HidCaps {
    std::uint16_t usage = 0;
    std::uint16_t usagePage = 0;
    std::uint16_t inputReportByteLength = 0;
    std::uint16_t outputReportByteLength = 0;
    std::uint16_t featureReportByteLength = 0;
    std::uint16_t numberInputButtonCaps = 0;
    std::uint16_t numberInputValueCaps = 0;
    std::uint16_t numberOutputButtonCaps = 0;
    std::uint16_t numberOutputValueCaps = 0;
    std::uint16_t numberFeatureButtonCaps = 0;
    std::uint16_t numberFeatureValueCaps = 0;
};

// One top-level collection of a descriptor with everything needed to read and build its reports.
class HidCollection {
  public:
    const HidCaps& caps() const { return caps_; }
    const std::vector<HidButtonCaps>& buttonCaps(HidReportType type) const;
    const std::vector<HidValueCaps>& valueCaps(HidReportType type) const;

    // Whether the descriptor numbers its reports; when it does not, the only report id is 0.
    bool numberedReports() const { return numbered_; }
    // The report ids of that type in this collection, ascending.
    std::vector<std::uint8_t> reportIds(HidReportType type) const;
    // The byte length of that report including the id byte; 0 when the collection has no such
    // report.
    std::uint16_t reportLength(HidReportType type, std::uint8_t reportId) const;
    // The most button usages that reports of that type can carry at once on that page (0: every
    // page).
    std::uint32_t maxUsageListLength(HidReportType type, std::uint16_t usagePage) const;

    // Unpacking. The report is at least its id's length; its first byte selects the report.
    // The button usages of the page that are on in the report, in field order.
    HidStatus getUsages(HidReportType type, std::uint16_t usagePage, const std::uint8_t* report,
                        std::size_t size, std::vector<std::uint16_t>& usages) const;
    // The usage's first value as its unsigned bits.
    HidStatus getUsageValue(HidReportType type, std::uint16_t usagePage, std::uint16_t usage,
                            const std::uint8_t* report, std::size_t size,
                            std::uint32_t& value) const;
    // The usage's first value in physical units (the logical value when no physical range is
    // declared); a value outside the logical range is refused.
    HidStatus getScaledUsageValue(HidReportType type, std::uint16_t usagePage, std::uint16_t usage,
                                  const std::uint8_t* report, std::size_t size,
                                  std::int32_t& value) const;

    // Packing into a report of at least the id's length. A report whose first byte is 0 takes the
    // id of the report that holds the usage; another first byte must be that id. Usages are set
    // one after another; the first one that cannot be set ends the call with its status.
    HidStatus setUsages(HidReportType type, std::uint16_t usagePage,
                        const std::vector<std::uint16_t>& usages, std::uint8_t* report,
                        std::size_t size) const;
    HidStatus unsetUsages(HidReportType type, std::uint16_t usagePage,
                          const std::vector<std::uint16_t>& usages, std::uint8_t* report,
                          std::size_t size) const;
    HidStatus setUsageValue(HidReportType type, std::uint16_t usagePage, std::uint16_t usage,
                            std::uint32_t value, std::uint8_t* report, std::size_t size) const;

  private:
    friend class HidDescriptorParser;

    struct UsageItem {
        std::uint16_t page = 0;
        std::uint16_t min = 0;
        std::uint16_t max = 0;
    };
    // One main item's data: count fields of bitSize bits from bitOffset of its report's data.
    struct Field {
        HidReportType type = HidReportType::Input;
        std::uint8_t reportId = 0;
        std::uint32_t bitOffset = 0;
        std::uint32_t bitSize = 0;
        std::uint32_t count = 0;
        std::uint16_t flags = 0;
        std::int64_t logicalMin = 0;
        std::int64_t logicalMax = 0;
        std::int64_t physicalMin = 0;
        std::int64_t physicalMax = 0;
        std::vector<UsageItem> usages;  // never empty
        bool isArray() const { return (flags & 0x02) == 0; }
        bool isButton() const { return isArray() || bitSize == 1; }
        // Calls visit(slot, usage) for each slot of a variable field: the usages in order, the
        // last one repeated for the slots beyond them.
        template <typename Visit>
        void forEachSlot(Visit visit) const;
        // The first slot of a variable field that carries the usage.
        bool slotOfUsage(std::uint16_t page, std::uint16_t usage, std::uint32_t& slot) const;
        // The usage that an array field's value selects; false when it selects none.
        bool usageOfValue(std::int64_t value, UsageItem& usage) const;
        // The array value that selects the usage; false when the field cannot carry it.
        bool valueOfUsage(std::uint16_t page, std::uint16_t usage, std::int64_t& value) const;
        std::uint32_t readSlot(const std::uint8_t* report, std::uint32_t slot) const;
        void writeSlot(std::uint8_t* report, std::uint32_t slot, std::uint32_t value) const;
        std::int64_t signedValue(std::uint32_t raw) const;
    };

    HidStatus checkReport(HidReportType type, const std::uint8_t* report, std::size_t size) const;
    // The variable field and slot that hold the usage (a button when wantButton, else a value),
    // within the report id of the report's first byte unless that byte is 0.
    const Field* findVariable(HidReportType type, std::uint16_t usagePage, std::uint16_t usage,
                              std::uint8_t reportId, bool wantButton, std::uint32_t& slot) const;
    const Field* findArray(HidReportType type, std::uint16_t usagePage, std::uint16_t usage,
                           std::uint8_t reportId, std::int64_t& value) const;
    HidStatus changeUsages(HidReportType type, std::uint16_t usagePage,
                           const std::vector<std::uint16_t>& usages, std::uint8_t* report,
                           std::size_t size, bool set) const;
    HidStatus readValue(HidReportType type, std::uint16_t usagePage, std::uint16_t usage,
                        const std::uint8_t* report, std::size_t size, const Field*& field,
                        std::uint32_t& raw) const;

    HidCaps caps_;
    bool numbered_ = false;
    std::vector<Field> fields_;
    std::vector<HidButtonCaps> buttonCaps_[3];
    std::vector<HidValueCaps> valueCaps_[3];
    // Data bits per report id, per type.
    std::vector<std::pair<std::uint8_t, std::uint32_t>> reportBits_[3];
};

struct HidDescriptorResult {
    bool ok = false;
    std::string error;  // why the descriptor was refused
    std::vector<HidCollection> collections;
};

HidDescriptorResult parseReportDescriptor(const std::uint8_t* data, std::size_t size);

}  // namespace hi
