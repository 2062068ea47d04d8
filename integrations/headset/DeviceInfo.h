#pragma once

// The descriptor of one HID interface (one top-level collection of a device), as discovery fills
// it from the device and completes it from the supported-device table, and as the user's chosen
// headset is remembered in the settings.

#include <cstdint>
#include <functional>
#include <string>

#include "integrations/headset/CallControlTypes.h"

namespace cfg {
class LiveConfig;
}

namespace hi {

struct HidSupportedDevice;

struct DeviceInfo {
    HidProtocol hidProtocolType = HidProtocol::Generic;  // from the matching row
    // 0 not classified; 1 default telephony row; 2 vendor-wide row; 3 exact or name row; 4 vendor
    // "Jabra"; 5 vendor "Tavrin".
    std::int32_t matchLevel = 0;
    std::int32_t vendorId = 0;
    std::int32_t productId = 0;
    std::int32_t holdOffMs = 0;
    std::int32_t ringSkipCount = 0;
    std::uint16_t usagePage = 0;
    bool noRingOnHold = false;
    bool isFirmwareMode = false;
    bool isSubDevice = false;
    std::uint16_t versionNumber = 0;
    std::uint16_t headsetVersionNumber = 0;
    std::string name;
    std::string vendor;
    std::string shortName;
    std::string serial;
    bool eposSdkDefault = false;
    bool hidOnly = false;
    // The record's own address when it was created; copies keep the original's, so that a copy
    // scores highest exactly against the device it was taken from. Null for a stored choice.
    const void* identity = this;

    // The empty record, identity pointing at this one.
    void clear();

    // How well device fits this record (the user's choice, or a copy of the selected device):
    // 5 the same device, 4 same ids and serial, 3 same ids, 2 same name, 1 same vendor, 0 none.
    int score(const DeviceInfo& device) const;
    // The tray menu's text for the device.
    std::string menuLabel() const;
    std::string logText() const;

    // The chosen headset under "headset" in the main settings (or in config).
    void saveChoice() const;
    void saveChoice(cfg::LiveConfig& config) const;
    // Reads the stored choice; true when one with a vendor or product id is stored. The record's
    // identity becomes null.
    bool loadChoice();
    bool loadChoice(cfg::LiveConfig& config);

    // One matching pass over the supported-device table: unless the record is already matched,
    // the first active row for which matches(row, sameVendor, sameProduct, samePage) holds
    // completes the record at level. False when the record was matched or no row fits.
    bool matchRow(int level,
                  const std::function<bool(const HidSupportedDevice& row, bool sameVendor,
                                           bool sameProduct, bool samePage)>& matches);
    // Takes the row's behaviour, and its texts where the record has none (see the table).
    void completeFrom(const HidSupportedDevice& row, int level);
};

}  // namespace hi
