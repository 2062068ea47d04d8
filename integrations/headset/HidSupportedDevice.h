#pragma once

// The devices the headset integration drives, and how: the supported-device table, the default row
// for telephony devices outside it, the busy-light models, and the classification that completes
// a DeviceInfo from them.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "integrations/headset/CallControlTypes.h"
#include "integrations/headset/DeviceInfo.h"

namespace hi {

struct HidSupportedDevice {
    std::string name;
    std::string vendor;
    std::int32_t vendorId = 0;   // 0 with productId 0: a row matched by name
    std::int32_t productId = 0;  // kAnyProduct: every product of the vendor
    HidProtocol hidProtocolType = HidProtocol::Generic;
    std::string shortName;
    std::uint16_t usagePage = 0;
    bool noRingOnHold = false;
    std::int32_t state = 0;  // 0 and 1 active, 2 and above disabled
    std::int32_t holdOffMs = 0;
    std::int32_t ringSkipCount = 0;
    bool eposSdkDefault = false;
    bool hidOnly = false;

    static constexpr std::int32_t kAnyProduct = 0xFFFF;

    bool isActive() const { return state < 2; }

    // The exact, short-name and vendor passes in order, each only while the record is unmatched.
    // Whether a row matched. Callers pass records that are not sub-devices and are unmatched.
    static bool isSupported(DeviceInfo& device);
};

// The table, in the order of matching (the first matching row wins).
const std::vector<HidSupportedDevice>& supportedDevices();
// What a telephony device outside the table is driven as.
const HidSupportedDevice& defaultTelephonyRow();
// Busy lights of vendor kBusylightVendor by product id.
const std::map<std::int32_t, std::string>& busylightModels();

constexpr std::int32_t kBusylightVendor = 0x27BB;
constexpr std::uint16_t kTelephonyPage = 0x0B;
constexpr std::uint16_t kConsumerPage = 0x0C;

// Classifies a record that is not a sub-device and not yet matched (any other record is left as
// it is, and false returned): a table row (the maker's and
// Jabra's devices then rise to levels 5 and 4), else the default row for a telephony interface.
// True when the record is now a device to announce; a record on another page that no row fits
// stays at level 0.
bool classifyDevice(DeviceInfo& device);

}  // namespace hi
