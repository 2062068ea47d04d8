#pragma once

// One HID interface: one top-level collection of a HID node, with its report buffers and usage
// tables. HID call control and the busy light read and write devices only through it. Nothing
// here throws on a device error: failures are false results and log lines.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integrations/headset/CallControlTypes.h"
#include "integrations/headset/DeviceInfo.h"
#include "integrations/headset/HidReportDescriptor.h"
#include "integrations/headset/HidTransport.h"
#include "integrations/headset/PresenceStatus.h"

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

// One step of a PelkinStatusLight headset's status light: a colour for durationMs, sent once when
// steady, again at every pass when blinking.
struct LedStep {
    std::int32_t red = 0;
    std::int32_t green = 0;
    std::int32_t blue = 0;
    std::int32_t durationMs = 0;
    bool steady = false;
};

// Whether each call-control usage of the device is absolute: an absolute control reports or takes
// an on/off state, a relative one reports a press or takes a toggle. Set when the device is found.
struct HidControlFlags {
    bool setHook = true;  // outputs on the LED page: Off-Hook, Ring, Mute, Flash
    bool setRing = true;
    bool setMute = true;
    bool setFlash = true;
    bool getHook = true;  // inputs on the telephony page: Hook Switch, Drop, Mute, Flash, Redial
    bool getDrop = true;
    bool getMute = false;
    bool getFlash = false;
    bool getRedial = false;
};

// The believed state of the indications of a toggle-type device (and a spare cleared with them).
struct HidIndicationState {
    bool hook = false;
    bool ring = false;
    bool mute = false;
    bool spare = false;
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
    // Stops the status light from writing, then closes the node; a write under way ends first.
    void close();
    // Ends the status-light thread, switches the light off and closes the device.
    void destroy();

    // Writes one report to the node, ordered against close: the bytes taken, or -1 with the
    // system's error number (EBADF for a closed device).
    int writeLocked(const std::uint8_t* data, std::size_t size, int& errorNumber);

    // The status light of a PelkinStatusLight headset: replaces the step list for the presence,
    // the call state and missed calls, and starts the thread that plays it on first
    // use. A closed device is left alone.
    void setLedStatus(Presence presence, CallState callState, bool missed);
    // The light's report: steady or blinking in the step's colour, or switched off.
    bool sendLedReport(const LedStep& step, bool blinking, bool steady);
    bool sendMuteReport(bool muted);
    // Holds the status light where it is until the next setLedStatus.
    void pauseLedThread() { ledPaused_ = true; }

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

    HidControlFlags controls;
    HidIndicationState indication;
    // The Bluetooth headset behind a base of the maker's Bluetooth models.
    PelkinBtParams btParams;

  private:
    bool accepted();
    std::vector<HidData> buildTable(HidReportType type) const;
    void unpackInput();

    void ledThreadMain();
    void stopLedThread();

    HidTransport& transport_;
    HidNodeInfo node_;
    std::size_t collectionIndex_;
    HidCollection collection_;
    std::unique_ptr<HidNodeIo> io_;
    bool isOpen_ = false;
    bool overlapped_ = false;

    // Orders every write against close, so that a write never reaches a node number the system
    // already gave to another file.
    std::mutex ioMutex_;

    std::thread ledThread_;
    std::mutex ledMutex_;
    std::condition_variable ledWake_;
    std::vector<LedStep> ledSteps_;
    bool ledChanged_ = false;
    std::atomic<bool> ledPaused_{false};
    std::atomic<bool> ledStop_{false};
};

// Marks one output usage of the device for the next write: every output entry of that page whose
// usage (usageMin for buttons) matches takes the value. A null device is ignored.
void setUsage(CHidAPI* device, int usagePage, int usage, std::uint32_t value);

// Writes bytes as one report; false on a failed or short write, or without a node.
bool writeRawReport(HidNodeIo* io, bool overlapped, const std::vector<std::uint8_t>& bytes);

// The headset of devices that choice scores highest against, the higher match level breaking a
// tie; a device of match level 0 is no headset. Null when there is none.
CHidAPI* bestMatch(const DeviceInfo& choice, const std::vector<CHidAPI*>& devices);

}  // namespace hi
