#include "integrations/headset/PresenceStatus.h"

#include "integrations/headset/DeviceInfo.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/Singleton.h"
#include "utils/UsageReporter.h"
#include "utils/rpc/Message.h"

namespace hi {

namespace {

nlohmann::json presenceObject(const char* show) {
    return {{"show", show}, {"status", ""}, {"until", ""}};
}

// The lowest headset firmware that must match its base's.
constexpr std::uint16_t kFirstMatchedVersion = 0x5642;

}  // namespace

DndStatus::DndStatus()
    : dndPresence(presenceObject("dnd")),
      awayPresence(presenceObject("away")),
      availablePresence(presenceObject("available")),
      lastToggleTime(std::chrono::steady_clock::now()),
      lastButtonTime(lastToggleTime),
      restoreStartTime(lastToggleTime) {}

DndStatus::~DndStatus() = default;

void DndStatus::updateFromWeb(const rpc::Message& msg) {
    const nlohmann::json& value = msg.value();
    const auto command = value.find("command");
    if (command == value.end() || !command->is_string() || *command != "setpresence")
        return;
    const auto found = value.find("presence");
    nlohmann::json presence =
        found != value.end() && found->is_object() ? *found : nlohmann::json::object();
    if (presence.empty()) {
        KLOG_ERROR("Json message has no presence field!");
        return;
    }
    presence.erase("extra");
    const auto showMember = presence.find("show");
    const std::string show = showMember != presence.end() && showMember->is_string()
                                 ? showMember->get<std::string>()
                                 : std::string();
    if (show.empty()) {
        KLOG_TRACE("Json message: presence has no show!");
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    restorePending = false;
    if (show == "away") {
        presenceBeforeDnd = Presence::Away;
        lastAwayPresence = std::move(presence);
    } else if (show == "available") {
        presenceBeforeDnd = Presence::Available;
    }
}

nlohmann::json DndStatus::reportedPresence() {
    std::lock_guard<std::mutex> lock(mutex);
    switch (presenceRequested) {
        case Presence::Away:
            return lastAwayPresence.is_null() || lastAwayPresence.empty() ? awayPresence
                                                                          : lastAwayPresence;
        case Presence::DoNotDisturb:
            return dndPresence;
        default:
            return availablePresence;
    }
}

void PelkinBtParams::reset() {
    connected = false;
    versionComplete = false;
    battery = -1;
    ledMode = 0;
    headsetFirmwareVersion = 0;
}

void PelkinBtParams::onSubdeviceReport(std::uint32_t value) {
    const bool wasConnected = connected;
    const std::int32_t oldBattery = battery;
    switch (value) {
        case 0x010200:
            battery = 0;
            break;
        case 0x010400:
            battery = 10;
            break;
        case 0x010600:
            battery = 25;
            break;
        case 0x010800:
            battery = 50;
            break;
        case 0x010A00:
            battery = 100;
            break;
        case 0x014000:
            reset();
            break;
        case 0x018000:
            if (!connected)
                ledMode = 0;
            connected = true;
            break;
        default:
            break;
    }
    if ((value & ~0x7F00u) == 0x018000u) {
        const int k = 13 - static_cast<int>((value >> 12) & 0xF);
        if (k >= 0 && k <= 3) {
            if (k == 3)
                headsetFirmwareVersion = 0;
            headsetFirmwareVersion = static_cast<std::uint16_t>(headsetFirmwareVersion |
                                                                (((value >> 8) & 0xF) << (4 * k)));
            versionComplete = k == 0;
        }
    }
    if (connected != wasConnected)
        KLOG_INFO("Subdevice report {:#06x}, Headset {}", value,
                  connected ? "Connected" : "Disconnected");
    if (battery != oldBattery && battery >= 0)
        KLOG_INFO("Subdevice report {:#06x}, Battery: {}%", value, battery);
}

void PelkinBtParams::checkVersions(DeviceInfo& base) {
    checkVersions(base, [](int event, const nlohmann::json& data) {
        kvl::Singleton<kvl::UsageReporter>::instance().sendEvent(event, data);
    });
}

void PelkinBtParams::checkVersions(DeviceInfo& base, const UsageSink& report) {
    if (!versionComplete)
        return;
    versionComplete = false;
    base.headsetVersionNumber = headsetFirmwareVersion;
    KLOG_INFO("FW Versions, base: {:#06x}, headset: {:#06x}", base.versionNumber,
              headsetFirmwareVersion);
    if (headsetFirmwareVersion < kFirstMatchedVersion ||
        headsetFirmwareVersion == base.versionNumber)
        return;
    KLOG_ERROR("Base and headset have different FW versions!");
    const nlohmann::json data = {
        {"headset",
         {{"name", base.name},
          {"vendor", base.vendor},
          {"serial", base.serial},
          {"vid", kvl::toHexString(static_cast<std::uint32_t>(base.vendorId))},
          {"pid", kvl::toHexString(static_cast<std::uint32_t>(base.productId))},
          {"versionBase", kvl::toHexString(base.versionNumber)},
          {"versionHeadset", kvl::toHexString(headsetFirmwareVersion)}}}};
    report(static_cast<int>(kvl::UsageEvent::HeadsetIncompatibleVersion), data);
}

std::string PelkinBtParams::ledModeName(int mode) {
    switch (mode) {
        case 2:
            return "DND";
        case 3:
            return "DND + Missed Calls";
        case 4:
            return "Online";
        case 5:
            return "Online + Missed Calls";
        case 6:
            return "Away";
        case 7:
            return "Away + Missed Calls";
        case 8:
            return "Offline";
        case 10:
            return "Talking";
        case 11:
            return "Ringing";
        case 0x020C:
            return "DND + Hold";
        case 0x040C:
            return "Online + Hold";
        case 0x060C:
            return "Away + Hold";
        case 0x080C:
            return "Offline + Hold";
        default:
            return "Unknown Mode";
    }
}

}  // namespace hi
