#pragma once

// One HID interface: one top-level collection of a HID node, with its report buffers and usage
// tables. HID call control and the busy light read and write devices only through it. Nothing
// here throws on a device error: failures are false results and log lines.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "integrations/headset/DeviceInfo.h"
#include "integrations/headset/HidReportDescriptor.h"
#include "integrations/headset/HidTransport.h"

namespace hi {

// One entry of a report's usage table. Buttons: usageMin..usageMax and a zero-terminated usage
// list of maxUsageLength; for output entries usageMax carries the value to set (non-zero set,
// zero unset) and usages[0] the usage (see setUsage). Values: usage, value and scaledValue.
struct HidData {
    bool isButton = false;
    std::uint16_t usagePage = 0;
    std::uint32_t status = static_cast<std::uint32_t>(HidStatus::Success);
    std::uint32_t reportId = 0;
    bool isDataSet = false;
    std::uint32_t usageMin = 0;
    std::uint32_t usageMax = 0;
    std::uint32_t maxUsageLength = 0;
    std::vector<std::uint16_t> usages;
    std::uint16_t usage = 0;
    std::uint32_t value = 0;
    std::int32_t scaledValue = 0;
};

class CHidAPI : public DeviceInfo {
  public:
    // The collection-th top-level collection of the node, parsed from its descriptor.
    CHidAPI(HidTransport& transport, HidNodeInfo node, std::size_t collectionIndex,
            HidCollection collection);
    ~CHidAPI();
    CHidAPI(const CHidAPI&) = delete;
    CHidAPI& operator=(const CHidAPI&) = delete;

    // Takes the device's attributes, decides whether the interface is one the integration drives,
    // opens the node and prepares the reports. On false the record is closed. overlapped asks for
    // reads that give up after 100 ms; every node is non-blocking, so reads always do.
    bool open(bool overlapped);
    // Fills the three report buffers and usage tables from the collection; always true.
    bool prepareReports();
    // Reads one input report of this collection into inputReport, skipping other collections'
    // reports of a shared node, within 100 ms. True when a report of exactly its id's length came
    // (and, with unpack, its entries were unpacked).
    bool read(bool unpack);
    // Packs and writes every output report that has entries marked by setUsage; true when every
    // write was whole. A device without output entries succeeds.
    bool write();
    void close();
    void destroy();

    const std::string& nodePath() const { return node_.node; }
    const std::string& deviceId() const { return node_.deviceId; }
    std::size_t collectionIndex() const { return collectionIndex_; }
    const HidCaps& caps() const { return collection_.caps(); }
    const HidCollection& collection() const { return collection_; }
    bool isOpen() const { return isOpen_; }
    bool overlapped() const { return overlapped_; }
    HidNodeIo* io() const { return io_.get(); }

    std::vector<std::uint8_t> inputReport;
    std::vector<HidData> inputData;
    std::vector<std::uint8_t> outputReport;
    std::vector<HidData> outputData;
    std::vector<std::uint8_t> featureReport;
    std::vector<HidData> featureData;

  private:
    bool accepted();
    std::vector<HidData> buildTable(HidReportType type) const;
    void unpackInput();

    HidTransport& transport_;
    HidNodeInfo node_;
    std::size_t collectionIndex_;
    HidCollection collection_;
    std::unique_ptr<HidNodeIo> io_;
    bool isOpen_ = false;
    bool overlapped_ = false;
};

// Marks one output usage of the device for the next write: every output entry of that page whose
// usage (usageMin for buttons) matches takes the value. A null device is ignored.
void setUsage(CHidAPI* device, int usagePage, int usage, std::uint32_t value);

// Writes bytes as one report; false on a failed or short write, or without a node.
bool writeRawReport(HidNodeIo* io, bool overlapped, const std::vector<std::uint8_t>& bytes);

}  // namespace hi
