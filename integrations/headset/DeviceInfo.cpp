#include "integrations/headset/DeviceInfo.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/LiveConfig.h"
#include "integrations/headset/HidSupportedDevice.h"
#include "logging/Strings.h"
#include "utils/rpc/JsonFields.h"

namespace hi {

namespace {
const char* const kChoiceKey = "headset";
}

void DeviceInfo::clear() {
    *this = DeviceInfo{};
    identity = this;
}

int DeviceInfo::score(const DeviceInfo& device) const {
    if ((vendorId == 0 && productId == 0) || (device.vendorId == 0 && device.productId == 0))
        return 0;
    if (vendorId == device.vendorId && productId == device.productId) {
        if (identity != nullptr && identity == device.identity)
            return 5;
        if (serial.empty())
            return 3;
        return serial == device.serial ? 4 : 3;
    }
    if (!name.empty() && name == device.name)
        return 2;
    if (!vendor.empty() && vendor == device.vendor)
        return 1;
    return 0;
}

std::string DeviceInfo::menuLabel() const {
    if (!name.empty())
        return name;
    if (!vendor.empty())
        return vendor + " Headset";
    return "Headset";
}

std::string DeviceInfo::logText() const {
    return fmt::format("{} {:#06x}:{:#06x} usagePage: {:#06x} SN: {}", name, vendorId, productId,
                       usagePage, serial);
}

void DeviceInfo::saveChoice() const {
    saveChoice(cfg::liveConfig());
}

void DeviceInfo::saveChoice(cfg::LiveConfig& config) const {
    config.set(kChoiceKey,
               nlohmann::json{{"name", name},
                              {"vendor", vendor},
                              {"serial", serial},
                              {"vid", kvl::toHexString(static_cast<std::uint32_t>(vendorId))},
                              {"pid", kvl::toHexString(static_cast<std::uint32_t>(productId))}});
}

bool DeviceInfo::loadChoice() {
    return loadChoice(cfg::liveConfig());
}

bool DeviceInfo::loadChoice(cfg::LiveConfig& config) {
    identity = nullptr;
    const nlohmann::json stored = config.get(kChoiceKey, nlohmann::json::object());
    if (!stored.is_object())
        return false;
    auto text = [&](const char* key) {
        const auto found = stored.find(key);
        return found == stored.end() ? std::string() : jsonToString(*found);
    };
    auto number = [&](const char* key) {
        const auto found = stored.find(key);
        return found == stored.end() ? 0 : jsonToInt(*found);
    };
    name = text("name");
    vendor = text("vendor");
    serial = text("serial");
    vendorId = number("vid");
    productId = number("pid");
    return !stored.empty() && (vendorId != 0 || productId != 0);
}

bool DeviceInfo::matchRow(int level,
                          const std::function<bool(const HidSupportedDevice& row, bool sameVendor,
                                                   bool sameProduct, bool samePage)>& matches) {
    if (matchLevel != 0)
        return false;
    for (const HidSupportedDevice& row : supportedDevices()) {
        if (!row.isActive())
            continue;
        if (matches(row, row.vendorId == vendorId, row.productId == productId,
                    row.usagePage == usagePage)) {
            completeFrom(row, level);
            return true;
        }
    }
    return false;
}

void DeviceInfo::completeFrom(const HidSupportedDevice& row, int level) {
    hidProtocolType = row.hidProtocolType;
    holdOffMs = row.holdOffMs;
    ringSkipCount = row.ringSkipCount;
    noRingOnHold = row.noRingOnHold;
    eposSdkDefault = row.eposSdkDefault;
    hidOnly = row.hidOnly;
    if (!row.name.empty() && (row.productId != HidSupportedDevice::kAnyProduct || name.empty()))
        name = row.name;
    if (shortName.empty() && !row.shortName.empty())
        shortName = row.shortName;
    if (!row.vendor.empty())
        vendor = row.vendor;
    matchLevel = level;
}

}  // namespace hi
