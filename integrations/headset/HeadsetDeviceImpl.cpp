#include "integrations/headset/HeadsetDeviceImpl.h"

#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "integrations/headset/HidSupportedDevice.h"
#include "integrations/headset/MediaControlHelper.h"
#include "integrations/headset/linux/HidSysfs.h"
#include "logging/Log.h"
#include "logging/Logger.h"
#include "logging/Strings.h"
#include "utils/Singleton.h"
#include "utils/UsageReporter.h"

namespace hi {

namespace {

constexpr std::uint16_t kLedPage = 0x08;
constexpr std::uint16_t kVendorPage = 0xFFA0;

// Telephony usages of the input report.
constexpr std::uint16_t kHook = 0x20;
constexpr std::uint16_t kFlash = 0x21;
constexpr std::uint16_t kDrop = 0x26;
constexpr std::uint16_t kRedial = 0x24;
constexpr std::uint16_t kPButton = 0x07;
constexpr std::uint16_t kLine = 0x2A;
constexpr std::uint16_t kMute = 0x2F;
constexpr std::uint16_t kBusy = 0x97;

// LED outputs; the telephony Ringer goes with the ring light of the Jabra type.
constexpr std::uint16_t kLedOffHook = 0x17;
constexpr std::uint16_t kLedRing = 0x18;
constexpr std::uint16_t kLedMute = 0x09;
constexpr std::uint16_t kLedFlash = 0x20;
constexpr std::uint16_t kRinger = 0x09;

// The consumer Mute of the Melvaro speaker.
constexpr std::uint16_t kConsumerMuteUsage = 0xE2;

constexpr std::int64_t kSkipWindowMs = 3000;
constexpr std::int64_t kBtModeIntervalMs = 1200;
constexpr std::int64_t kHangUpByReleaseMs = 1000;

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

std::string hex(std::uint32_t value) {
    return kvl::toHexString(value);
}

// The first up to four bytes of a report as a big-endian number.
std::uint32_t leadingBytes(const std::vector<std::uint8_t>& report) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < report.size() && i < 4; ++i)
        value = (value << 8) | report[i];
    return value;
}

// The types whose reports go the generic path.
bool takesGenericPath(HidProtocol protocol) {
    switch (protocol) {
        case HidProtocol::Generic:
        case HidProtocol::JabraPro94xx:
        case HidProtocol::SennheiserDect:
        case HidProtocol::Trosk:
        case HidProtocol::SennheiserDw:
        case HidProtocol::PlantronicsSavi:
        case HidProtocol::PelkinStatusPulse:
        case HidProtocol::TroskVemtar:
        case HidProtocol::PelkinBt:
        case HidProtocol::SennheiserBtd:
        case HidProtocol::Rtx:
            return true;
        default:
            return false;
    }
}

// Whether a control's output goes out: an absolute control every time, a toggle only when the
// believed state differs, which then takes the requested one.
bool outputNeeded(bool absolute, bool& believed, bool requested) {
    if (absolute)
        return true;
    if (believed == requested)
        return false;
    believed = requested;
    return true;
}

// A call-control usage and the capability flag that says whether its control is absolute.
struct UsageFlag {
    std::uint16_t usage;
    bool HidControlFlags::*flag;
};

// The call-control inputs (telephony page) and indications (LED page).
const UsageFlag kInputFlags[] = {{kHook, &HidControlFlags::getHook},
                                 {kDrop, &HidControlFlags::getDrop},
                                 {kMute, &HidControlFlags::getMute},
                                 {kFlash, &HidControlFlags::getFlash},
                                 {kRedial, &HidControlFlags::getRedial}};
const UsageFlag kOutputFlags[] = {{kLedOffHook, &HidControlFlags::setHook},
                                  {kLedRing, &HidControlFlags::setRing},
                                  {kLedMute, &HidControlFlags::setMute},
                                  {kLedFlash, &HidControlFlags::setFlash}};

// Sets the flags of the table's usages that the button capabilities of that type on the page
// carry to whether the control is absolute.
template <std::size_t N>
void takeAbsoluteFlags(const HidCollection& collection, HidReportType type, std::uint16_t page,
                       const UsageFlag (&table)[N], HidControlFlags& flags) {
    for (const HidButtonCaps& caps : collection.buttonCaps(type)) {
        if (caps.usagePage != page)
            continue;
        const std::uint16_t last = caps.isRange ? caps.usageMax : caps.usageMin;
        for (std::uint32_t usage = caps.usageMin; usage <= last; ++usage)
            for (const UsageFlag& entry : table)
                if (usage == entry.usage)
                    flags.*entry.flag = caps.isAbsolute;
    }
}

HidControlFlags controlFlags(const HidCollection& collection) {
    HidControlFlags flags;
    takeAbsoluteFlags(collection, HidReportType::Input, kTelephonyPage, kInputFlags, flags);
    takeAbsoluteFlags(collection, HidReportType::Output, kLedPage, kOutputFlags, flags);
    return flags;
}

// The LED mode a PelkinBt base shows for the call state, the presence and missed calls.
int btModeCode(CallState callState, Presence presence, std::int32_t missedCalls) {
    if (callState == CallState::Ringing)
        return 11;
    if (callState == CallState::Talking || callState == CallState::Rt)
        return 10;
    if (callState == CallState::OnHold) {
        switch (presence) {
            case Presence::Unavailable:
                return 0x080C;
            case Presence::Away:
                return 0x060C;
            case Presence::DoNotDisturb:
                return 0x020C;
            default:
                return 0x040C;
        }
    }
    const int a = missedCalls > 0 && presence != Presence::Unavailable ? 5 : 4;
    switch (presence) {
        case Presence::Unavailable:
            return 8;
        case Presence::Available:
            return a;
        case Presence::Away:
            return a + 2;
        case Presence::DoNotDisturb:
            return a - 2;
        default:
            return 4;
    }
}

}  // namespace

HeadsetDeviceImpl::HeadsetDeviceImpl()
    : busylight(std::make_unique<BusylightState>()),
      ownTransport_(std::make_unique<SysfsHidTransport>("/")) {
    hidManager = std::make_unique<CHidManager>(*ownTransport_);
    lastOutputTime = ringStartTime = now();
}

HeadsetDeviceImpl::HeadsetDeviceImpl(HidTransport& transport, HidCallEnvironment environment)
    : hidManager(std::make_unique<CHidManager>(transport)),
      busylight(std::make_unique<BusylightState>()),
      env_(std::move(environment)) {
    lastOutputTime = ringStartTime = now();
    dndStatus.lastToggleTime = dndStatus.lastButtonTime = dndStatus.restoreStartTime = now();
}

HeadsetDeviceImpl::~HeadsetDeviceImpl() {
    selected = nullptr;
    busylight.reset();
    // The manager goes before the transport it reads.
    hidManager.reset();
}

HeadsetDeviceImpl::Clock::time_point HeadsetDeviceImpl::now() const {
    return env_.now ? env_.now() : Clock::now();
}

std::int64_t HeadsetDeviceImpl::msSince(Clock::time_point then) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now() - then).count();
}

void HeadsetDeviceImpl::reportUsage(kvl::UsageEvent event, const nlohmann::json& data) const {
    kvl::reportUsage(env_.usage, event, data);
}

void HeadsetDeviceImpl::emitEvent(int event) {
    if (eventCallback)
        eventCallback(event);
}

CHidAPI* HeadsetDeviceImpl::subDevice(std::uint16_t usagePage) const {
    return selected ? hidManager->findSubDevice(selected, usagePage) : nullptr;
}

bool HeadsetDeviceImpl::sameAsSelected(const CHidAPI& device) const {
    return &device == selected && device.nodePath() == selectedNode_ &&
           device.deviceId() == selectedDeviceId_ &&
           device.collectionIndex() == selectedCollection_;
}

void HeadsetDeviceImpl::rememberSelected() {
    selectedNode_ = selected ? selected->nodePath() : std::string();
    selectedDeviceId_ = selected ? selected->deviceId() : std::string();
    selectedCollection_ = selected ? selected->collectionIndex() : 0;
}

// ---- Discovery and choice

void HeadsetDeviceImpl::discover() {
    hidManager->RefreshHidDevices();
    const std::vector<CHidAPI*> devices = hidManager->snapshot();
    KLOG_DEBUG("HID DEVICES: --------------------------------------");
    for (const CHidAPI* device : devices) {
        KLOG_DEBUG("{}: {}, {:#06x}:{:#06x}", device->name, device->vendor, device->vendorId,
                   device->productId);
        KLOG_DEBUG("{}: {}, UsagePage: {:#06x}", device->isSubDevice ? "SUBDEV" : "DEVICE",
                   device->name, device->usagePage);
    }
    KLOG_DEBUG("---------------------------------------------------");

    bool selectedListed = false;
    std::vector<CHidAPI*> listed;
    for (CHidAPI* device : devices) {
        if (device->isSubDevice)
            continue;
        listed.push_back(device);
        if (sameAsSelected(*device))
            selectedListed = true;
        if (device->matchLevel == 0 && classifyDevice(*device) && device->matchLevel != 0)
            onDeviceFound(*device);
    }
    CHidAPI* best = bestMatch(chosenHeadset, listed);
    // A selected device that went away was freed with its record.
    if (!selectedListed) {
        selected = nullptr;
        rememberSelected();
    }

    CHidAPI* light = findBusylight(*hidManager);
    const std::string lightId = light ? light->deviceId() : std::string();
    const bool lightChanged = light != busylight->device || lightId != busylightDeviceId_;
    busylight->device = light;
    busylightDeviceId_ = lightId;
    if (light != nullptr) {
        if (!light->isOpen() && !light->isSubDevice)
            light->open(false);
        busylight->lastWriteTick = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch())
                .count());
        if (lightChanged) {
            const std::string model = busylight->name();
            KLOG_INFO("Busylight Device found: {}, vendor: {}", model, light->vendor);
            KLOG_INFO("USB Device ID:{:#06x}, Vendor ID:{:#06x}", light->productId,
                      light->vendorId);
            reportUsage(kvl::UsageEvent::BusylightDeviceFound,
                        {{"headset",
                          {{"name", model},
                           {"vendor", light->vendor},
                           {"pid", hex(static_cast<std::uint32_t>(light->productId))},
                           {"vid", hex(static_cast<std::uint32_t>(light->vendorId))}}}});
        }
    }

    select(best);
}

void HeadsetDeviceImpl::onDeviceFound(CHidAPI& device) {
    if (device.hidProtocolType != HidProtocol::MelvaroSpeaker)
        device.controls = controlFlags(device.collection());
    else
        device.controls = HidControlFlags{};
    logDeviceFound(device);
    reportUsage(kvl::UsageEvent::HeadsetDeviceFound,
                {{"headset",
                  {{"name", device.name},
                   {"vendor", device.vendor},
                   {"pid", hex(static_cast<std::uint32_t>(device.productId))},
                   {"vid", hex(static_cast<std::uint32_t>(device.vendorId))},
                   {"serial", device.serial},
                   {"protocol", protocolNumber(device.hidProtocolType)},
                   {"version", hex(device.versionNumber)}}}});
}

void HeadsetDeviceImpl::logDeviceFound(const CHidAPI& device) const {
    const HidControlFlags& flags = device.controls;
    KLOG_INFO("Device found: {}, vendor: {}", device.name, device.vendor);
    KLOG_INFO(
        "USB Device ID:{:#06x}, Vendor ID:{:#06x}, Protocol: {}, UsagePage: {:#06x}, Serial: {}",
        device.productId, device.vendorId, protocolNumber(device.hidProtocolType), device.usagePage,
        device.serial);
    if (device.versionNumber != 0)
        KLOG_INFO("Version: {:#06x}", device.versionNumber);
    for (const std::uint16_t page : {kVendorPage, kConsumerPage})
        if (hidManager->findSubDevice(&device, page) != nullptr)
            KLOG_INFO("Subdevice UsagePage: {:#06x}", page);
    KLOG_INFO(
        "HID CONFIG (is Absolute): SetHOOK:{}, SetRing:{}, SetMute:{}, SetFlash:{}, GetHook:{}, "
        "GetDrop:{}, GetMute:{}, GetFlash:{}, GetRedial:{}",
        yesNo(flags.setHook), yesNo(flags.setRing), yesNo(flags.setMute), yesNo(flags.setFlash),
        yesNo(flags.getHook), yesNo(flags.getDrop), yesNo(flags.getMute), yesNo(flags.getFlash),
        yesNo(flags.getRedial));
}

void HeadsetDeviceImpl::select(CHidAPI* device) {
    if (device == selected)
        return;
    if (selected != nullptr && device != nullptr) {
        // The old device's indications go off first.
        const Presence keptPresence = presence;
        const CallState keptCallState = callState;
        presence = Presence::Unavailable;
        callState = CallState::Idle;
        updateOutputs();
        presence = keptPresence;
        callState = keptCallState;
    }
    selected = device;
    rememberSelected();
    if (device == nullptr) {
        updateOutputs();
        return;
    }
    suspended = false;
    device->btParams.reset();
    device->close();
    if (!device->open(true) || !device->isOpen()) {
        selected = nullptr;
        rememberSelected();
        updateOutputs();
        return;
    }
    for (const std::uint16_t page : {kVendorPage, kConsumerPage}) {
        if (CHidAPI* sub = hidManager->findSubDevice(device, page)) {
            sub->close();
            sub->open(true);
        }
    }
    device->indication = HidIndicationState{};
    consumerMute = false;
    skipCounter = 0;
    if (device->hidProtocolType == HidProtocol::Trosk)
        lastHook = 0;
    applyInitialState = true;
    requestBtInfo();
    updateOutputs();
}

void HeadsetDeviceImpl::reset() {
    hookSent = false;
    ringState = false;
    muted = false;
    applyInitialState = false;
    skipCounter = 0;
    missedCalls = 0;
    presence = Presence::Available;
    callState = CallState::Idle;
    lastHook = -1;
    updateOutputs();
    busylight->switchOff();
    if (selected != nullptr)
        selected->close();
    selected = nullptr;
    rememberSelected();
}

// ---- Accessors

std::string HeadsetDeviceImpl::selectedName() const {
    return selected ? selected->name : std::string();
}

std::string HeadsetDeviceImpl::selectedVendor() const {
    return selected ? selected->vendor : std::string();
}

std::string HeadsetDeviceImpl::busylightName() const {
    return busylight->name();
}

std::vector<DeviceInfo> HeadsetDeviceImpl::listDevices() const {
    std::vector<DeviceInfo> devices;
    if (suspended)
        return devices;
    for (const CHidAPI* device : hidManager->snapshot())
        devices.push_back(static_cast<const DeviceInfo&>(*device));
    return devices;
}

bool HeadsetDeviceImpl::isType(HidProtocol protocol) const {
    return selected != nullptr && selected->hidProtocolType == protocol;
}

HidProtocol HeadsetDeviceImpl::selectedProtocol() const {
    return selected != nullptr ? selected->hidProtocolType : HidProtocol::Generic;
}

int HeadsetDeviceImpl::usageState(std::uint16_t usagePage, std::uint16_t usage) const {
    if (selected == nullptr || !selected->isOpen())
        return -1;
    bool pageSeen = false;
    for (const HidData& entry : selected->inputData) {
        if (entry.usagePage != usagePage)
            continue;
        pageSeen = true;
        if (!entry.isButton)
            continue;
        for (const std::uint16_t on : entry.usages) {
            if (on == 0)
                break;
            if (on == usage)
                return 1;
        }
    }
    return pageSeen ? 0 : -1;
}

// ---- Indication outputs

void HeadsetDeviceImpl::setHook(bool on) {
    try {
        if (selected == nullptr)
            return;
        selected->btParams.ledMode = 0;
        const HidProtocol protocol = selected->hidProtocolType;
        if (protocol == HidProtocol::Trosk || protocol == HidProtocol::MelvaroSpeaker)
            return;
        KLOG_INFO("Set HOOK: {}", yesNo(on));
        if (callState == CallState::Idle && protocol == HidProtocol::TroskVemtar)
            on = presence == Presence::DoNotDisturb;
        if (protocol == HidProtocol::PlantronicsD100) {
            CHidAPI* sub = subDevice(kVendorPage);
            if (sub == nullptr)
                return;
            setUsage(sub, kVendorPage, 0x8D, 1);
            setUsage(sub, kVendorPage, 0x8F, 1);
            setUsage(sub, kVendorPage, 0xDC, on ? 1 : 0);
            setUsage(sub, kVendorPage, 0xA1, on ? 1 : 0);
            sub->write();
            hookSent = true;
            selected->indication.hook = true;
            return;
        }
        if (outputNeeded(selected->controls.setHook, selected->indication.hook, on))
            setUsage(selected, kLedPage, kLedOffHook, on ? 1 : 0);
        hookSent = true;
        lastOutputTime = now();
        selected->write();
    } catch (...) {
    }
}

bool HeadsetDeviceImpl::setRing(bool on) {
    try {
        if (selected == nullptr)
            return true;
        selected->btParams.ledMode = 0;
        const HidProtocol protocol = selected->hidProtocolType;
        if (protocol == HidProtocol::Trosk || protocol == HidProtocol::MelvaroSpeaker)
            return true;
        KLOG_INFO("Set RING: {}", yesNo(on));
        if (protocol == HidProtocol::PlantronicsD100) {
            ringState = on;
            lastOutputTime = now();
            selected->indication.ring = true;
            return true;
        }
        if (protocol == HidProtocol::Jabra) {
            setUsage(selected, kLedPage, kLedRing, on ? 1 : 0);
            setUsage(selected, kTelephonyPage, kRinger, on ? 1 : 0);
        } else {
            if (!outputNeeded(selected->controls.setRing, selected->indication.ring, on))
                return true;
            setUsage(selected, kLedPage, kLedRing, on ? 1 : 0);
        }
        ringState = on;
        lastOutputTime = now();
        return selected->write();
    } catch (...) {
        return false;
    }
}

void HeadsetDeviceImpl::setMute(bool on, bool fromApp) {
    KLOG_TRACE("SET MUTE TEST {}, {}", on, fromApp);
    try {
        if (selected == nullptr)
            return;
        selected->btParams.ledMode = 0;
        const HidProtocol protocol = selected->hidProtocolType;
        if (protocol == HidProtocol::Trosk ||
            (protocol == HidProtocol::PlantronicsSavi && fromApp)) {
            muted = on;
            return;
        }
        if (protocol == HidProtocol::MelvaroSpeaker) {
            // The device's own state wins.
            if (on != consumerMute)
                muted = consumerMute;
            return;
        }
        if (protocol == HidProtocol::PelkinStatusLight) {
            selected->sendMuteReport(on);
            muted = on;
            lastOutputTime = now();
            selected->indication.mute = on;
            return;
        }
        KLOG_INFO("Set MUTE: {}", yesNo(on));
        if (!outputNeeded(selected->controls.setMute, selected->indication.mute, on))
            return;
        setUsage(selected, kLedPage, kLedMute, on ? 1 : 0);
        muted = on;
        lastOutputTime = now();
        selected->write();
    } catch (const std::exception& e) {
        KLOG_DEBUG("setMute exception: {}", e.what());
    } catch (...) {
        KLOG_DEBUG("setMute unknown exception");
    }
}

bool HeadsetDeviceImpl::setHookRingMute(bool hook, bool ring, bool mute) {
    try {
        if (selected == nullptr)
            return true;
        selected->btParams.ledMode = 0;
        KLOG_INFO("Set HOOK: {} and RING: {} and MUTE: {}", yesNo(hook), yesNo(ring), yesNo(mute));
        HidControlFlags& controls = selected->controls;
        HidIndicationState& believed = selected->indication;
        if (outputNeeded(controls.setMute, believed.mute, mute))
            setUsage(selected, kLedPage, kLedMute, mute ? 1 : 0);
        if (outputNeeded(controls.setRing, believed.ring, ring))
            setUsage(selected, kLedPage, kLedRing, ring ? 1 : 0);
        if (outputNeeded(controls.setHook, believed.hook, hook))
            setUsage(selected, kLedPage, kLedOffHook, hook ? 1 : 0);
        muted = mute;
        ringState = ring;
        hookSent = true;
        lastOutputTime = now();
        return selected->write();
    } catch (...) {
        return false;
    }
}

void HeadsetDeviceImpl::onRinging() {
    ringStartTime = now();
    skipCounter = selected ? selected->ringSkipCount : 0;
    switch (selectedProtocol()) {
        case HidProtocol::SennheiserDw:
        case HidProtocol::PelkinStatusLight:
        case HidProtocol::Rtx:
            setHook(false);
            setRing(true);
            break;
        case HidProtocol::PlantronicsSavi:
        case HidProtocol::PelkinBt:
            setHookRingMute(false, true, muted);
            break;
        case HidProtocol::Jabra:
        case HidProtocol::SennheiserBtd:
            setRing(true);
            break;
        default:
            setHook(true);
            setRing(true);
            break;
    }
    ringing = true;
    if (callState != CallState::OnHold)
        talking = false;
}

void HeadsetDeviceImpl::updateBusylight() {
    BusylightInputs inputs;
    inputs.callState = callState;
    inputs.presence = presence;
    inputs.missedCalls = missedCalls;
    inputs.ringtone = ringtone;
    inputs.ringtoneVolume = ringtoneVolume;
    inputs.ringOnHold = ringOnHold;
    busylight->update(inputs);
}

void HeadsetDeviceImpl::updateOutputs() {
    try {
        updateBusylight();
        if (eposActive || selected == nullptr)
            return;
        switch (selected->hidProtocolType) {
            case HidProtocol::PelkinStatusLight:
                selected->setLedStatus(presence, callState,
                                       missedCalls > 0 && presence != Presence::Unavailable);
                break;
            case HidProtocol::PelkinStatusPulse: {
                int usage = presence == Presence::Away ? 0x4A : 0x49;
                if (presence == Presence::DoNotDisturb || callState == CallState::Talking)
                    usage = 0x08;
                if (callState == CallState::Ringing || callState == CallState::Rt)
                    usage = 0x40;
                if (callState == CallState::OnHold)
                    usage = 0x3F;
                setStatus(usage);
                break;
            }
            case HidProtocol::PelkinBt:
                updateBtMode();
                break;
            default:
                break;
        }
    } catch (...) {
    }
}

void HeadsetDeviceImpl::setStatus(int usage) {
    try {
        if (selected == nullptr)
            return;
        KLOG_INFO("Set STATUS: {}", usage);
        setUsage(selected, kLedPage, usage, 1);
        selected->write();
        setUsage(selected, kLedPage, usage, 0);
        selected->write();
    } catch (...) {
    }
}

void HeadsetDeviceImpl::sendOnCallReport(bool on) {
    if (selected == nullptr)
        return;
    KLOG_INFO("on call: {}", on);
    std::vector<std::uint8_t> report(16, 0);
    report[0] = 0x02;
    report[1] = on ? 1 : 0;
    int error = 0;
    // The status light writes to the same node from its thread.
    if (selected->writeLocked(report.data(), report.size(), error) !=
        static_cast<int>(report.size()))
        KLOG_INFO("Failure write data!!!");
}

void HeadsetDeviceImpl::pauseMedia(bool play) {
    hi::pauseMedia(play, pauseMediaOnCall);
}

// ---- Bluetooth bases (PelkinBt)

bool HeadsetDeviceImpl::btCommand(std::uint8_t command) {
    try {
        if (!isType(HidProtocol::PelkinBt))
            return false;
        CHidAPI* sub = subDevice(kVendorPage);
        if (sub == nullptr)
            return false;
        std::vector<std::uint8_t> report(19, 0);
        report[0] = 0x02;
        report[1] = 0x01;
        report[2] = command;
        int error = 0;
        return sub->writeLocked(report.data(), report.size(), error) ==
               static_cast<int>(report.size());
    } catch (...) {
        return false;
    }
}

void HeadsetDeviceImpl::requestBtInfo() {
    if (!isType(HidProtocol::PelkinBt))
        return;
    for (const std::uint8_t command : {13, 16, 17})
        btCommand(command);
}

void HeadsetDeviceImpl::sendBtCommand1() {
    btCommand(1);
}

void HeadsetDeviceImpl::sendMuteReminder() {
    if (!isType(HidProtocol::PelkinBt) || selected->versionNumber <= kLastVersionWithoutReminder)
        return;
    KLOG_INFO("Mic Mute Reminder: {}", muteReminder ? "Enabled" : "Disabled");
    btCommand(muteReminder ? 0x12 : 0x13);
}

void HeadsetDeviceImpl::updateBtMode() {
    try {
        if (!isType(HidProtocol::PelkinBt))
            return;
        const int code = btModeCode(callState, presence, missedCalls);
        PelkinBtParams& bt = selected->btParams;
        if (code == bt.ledMode) {
            // Nothing left to send.
            bt.ledModePending = false;
            return;
        }
        const Clock::time_point at = now();
        if (at - bt.ledStamp < std::chrono::milliseconds(kBtModeIntervalMs)) {
            bt.ledModePending = true;
            return;
        }
        bt.ledStamp = at;
        bt.ledModePending = false;
        bt.ledMode = code;
        KLOG_INFO("Bt set mode: ({}) {}", code, PelkinBtParams::ledModeName(code));
        if (code >= 256)
            btCommand(static_cast<std::uint8_t>(code >> 8));
        btCommand(static_cast<std::uint8_t>(code & 0xFF));
    } catch (...) {
    }
}

// ---- Polling

bool HeadsetDeviceImpl::takeNewInput(CHidAPI& device) {
    bool any = false;
    for (HidData& entry : device.inputData) {
        any = any || entry.isDataSet;
        entry.isDataSet = false;
    }
    return any;
}

void HeadsetDeviceImpl::readInput() {
    if (selected == nullptr)
        return;
    if (selected->read(true))
        return;
    const HidProtocol protocol = selected->hidProtocolType;
    if (protocol == HidProtocol::PlantronicsD100) {
        CHidAPI* sub = subDevice(kVendorPage);
        if (sub != nullptr && sub->read(true))
            KLOG_INFO("D100 Subdevice report {:#010x}", leadingBytes(sub->inputReport));
    } else if (protocol == HidProtocol::PelkinBt) {
        CHidAPI* sub = subDevice(kConsumerPage);
        if (sub != nullptr && sub->read(false)) {
            PelkinBtParams& bt = selected->btParams;
            const bool wasConnected = bt.connected;
            bt.onSubdeviceReport(leadingBytes(sub->inputReport));
            bt.checkVersions(*selected, [this](int event, const nlohmann::json& data) {
                reportUsage(static_cast<kvl::UsageEvent>(event), data);
            });
            if (!wasConnected && bt.connected) {
                sendMuteReminder();
                updateOutputs();
            }
        }
    }
}

bool HeadsetDeviceImpl::poll() {
    kvl::LogScopeGuard scope("headset_timer");
    busylight->keepAlive(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count()));
    if (eposActive)
        return false;
    try {
        readInput();
        if (applyInitialState) {
            applyInitialState = false;
            if (callState == CallState::Idle && isType(HidProtocol::TroskVemtar))
                setHook(presence == Presence::DoNotDisturb);
        }
        if (selected == nullptr)
            return false;
        return process();
    } catch (const std::exception& e) {
        KLOG_DEBUG("process exception: {}", e.what());
    } catch (...) {
        KLOG_DEBUG("process unknown exception");
    }
    return false;
}

void HeadsetDeviceImpl::d100Hook() {
    CHidAPI* sub = subDevice(kVendorPage);
    if (sub == nullptr || !takeNewInput(*sub))
        return;
    const std::vector<std::uint8_t>& report = sub->inputReport;
    if (report.empty() || report[0] != 4)
        return;
    const int hook = report.size() > 1 ? (report[1] >> 4) & 1 : -1;
    if (hook >= 0)
        KLOG_INFO("Got HOOK: {}", hook);
    if (hook != 1)
        return;
    if (ringing)
        answerCall();
    else if (talking)
        hangUpCall();
}

bool HeadsetDeviceImpl::consumerReport() {
    const int mute = usageState(kConsumerPage, kConsumerMuteUsage);
    KLOG_INFO("HID_CSMR_MUTE_RECV: {} [{:#06x}, page {:#06x}]; ", mute, kConsumerMuteUsage,
              kConsumerPage);
    const std::vector<std::uint8_t>& report = selected->inputReport;
    const int button = report.size() > 1 ? (report[1] >> 3) & 1 : -1;
    KLOG_INFO("HID_CSMR_UNKNOWN_RECV: {} [{:#06x}, page {:#06x}]; ", button, 0, kConsumerPage);
    if (button == 1 && mute == 0) {
        consumerMute = !consumerMute;
        muted = consumerMute;
        setMute(consumerMute, false);
        KLOG_INFO("MUTE EVENT");
        emitEvent(kEventMuteToggle);
    }
    return true;
}

bool HeadsetDeviceImpl::process() {
    const HidProtocol protocol = selected->hidProtocolType;
    if (protocol == HidProtocol::PlantronicsD100)
        d100Hook();
    if (!takeNewInput(*selected))
        return restorePresenceAfterTimeout();
    selected->btParams.ledMode = 0;

    if (protocol == HidProtocol::MelvaroSpeaker)
        return consumerReport();
    Buttons b = readButtons();
    logButtons(b);
    if (protocol == HidProtocol::Jabra) {
        jabraPath(b);
    } else if (protocol == HidProtocol::PlantronicsD100) {
        if (b.mute == 1 && !selected->controls.getMute)
            toggleMuteByButton();
    } else if (protocol == HidProtocol::PelkinStatusLight) {
        doNotDisturbButton(b);
    } else if (takesGenericPath(protocol)) {
        return genericPath(b);
    } else {
        KLOG_INFO("UNKNOWN hidProtocolType: {}", protocolNumber(protocol));
    }
    return true;
}

bool HeadsetDeviceImpl::restorePresenceAfterTimeout() {
    std::lock_guard<std::mutex> lock(dndStatus.mutex);
    if (dndStatus.restorePending &&
        now() - dndStatus.restoreStartTime >= std::chrono::seconds(dndStatus.restoreSeconds)) {
        dndStatus.restorePending = false;
        presence = dndStatus.presenceToRestore;
        KLOG_INFO("RESTORE STATUS by TIMEOUT: {}", presenceNumber(presence));
        return true;
    }
    return false;
}

HeadsetDeviceImpl::Buttons HeadsetDeviceImpl::readButtons() const {
    Buttons b;
    b.hook = usageState(kTelephonyPage, kHook);
    b.flash = usageState(kTelephonyPage, kFlash);
    b.drop = usageState(kTelephonyPage, kDrop);
    b.redial = usageState(kTelephonyPage, kRedial);
    b.pButton = usageState(kTelephonyPage, kPButton);
    b.line = usageState(kTelephonyPage, kLine);
    b.mute = usageState(kTelephonyPage, kMute);
    b.busy = usageState(kTelephonyPage, kBusy);
    return b;
}

void HeadsetDeviceImpl::logButtons(const Buttons& b) {
    // In ascending usage order.
    const std::pair<const char*, std::pair<std::uint16_t, int>> labels[] = {
        {"P-BUTTON", {kPButton, b.pButton}}, {"HOOK", {kHook, b.hook}},
        {"FLASH", {kFlash, b.flash}},        {"REDIAL", {kRedial, b.redial}},
        {"DROP", {kDrop, b.drop}},           {"LINE", {kLine, b.line}},
        {"MUTE", {kMute, b.mute}},           {"BUSY", {kBusy, b.busy}},
    };
    std::string active;
    for (const auto& label : labels)
        if (label.second.second != 0)
            active += fmt::format("[{}:{:#06x}] ", label.first, label.second.first);
    KLOG_INFO("ACTIVE HID [PAGE {:#06x}] RECEIVE: {}", kTelephonyPage,
              active.empty() ? std::string("NO ONE") : active);
}

void HeadsetDeviceImpl::answerCall() {
    setHook(true);
    setRing(false);
    KLOG_INFO("CALL: STARTED");
    emitEvent(kEventAnswer);
}

void HeadsetDeviceImpl::hangUpCall() {
    setRing(false);
    setHook(false);
    KLOG_INFO("CALL: TERMINATED");
    emitEvent(kEventHangUp);
}

void HeadsetDeviceImpl::toggleMuteByButton() {
    KLOG_INFO("MUTE EVENT");
    setMute(!muted, false);
    emitEvent(kEventMuteToggle);
}

void HeadsetDeviceImpl::muteAndFlashPresses(const Buttons& b, bool evenAbsolute) {
    const HidControlFlags& controls = selected->controls;
    if (b.mute == 1 && (!controls.getMute || evenAbsolute))
        toggleMuteByButton();
    if (b.flash == 1 && (!controls.getFlash || evenAbsolute)) {
        KLOG_INFO("FLASH EVENT");
        emitEvent(kEventFlash);
    }
}

void HeadsetDeviceImpl::jabraPath(const Buttons& b) {
    if (b.redial != 0)
        return;
    if (selected->controls.getHook) {
        if (b.hook == 1 && ringing && b.flash == 0)
            answerCall();
        else if (b.hook != 1 && talking)
            hangUpCall();
    }
    muteAndFlashPresses(b, false);
}

bool HeadsetDeviceImpl::genericPath(Buttons& b) {
    if (b.drop == 1 || b.pButton == 1) {
        hangUpCall();
        return true;
    }
    if (skippedAfterOutput())
        return false;
    const HidProtocol protocol = selected->hidProtocolType;
    if (protocol == HidProtocol::JabraPro94xx)
        jabraRejectBit(b);
    redialPress(b);
    if (b.redial != 0)
        return true;
    if (selected->controls.getHook)
        absoluteHook(b);
    else if (b.hook == 1)
        relativeHook(b);
    muteAndFlashPresses(b, protocol == HidProtocol::Rtx);
    return true;
}

bool HeadsetDeviceImpl::skippedAfterOutput() {
    if (msSince(lastOutputTime) < kSkipWindowMs && skipCounter > 0) {
        --skipCounter;
        KLOG_INFO("^^^ SKIPPED by count ^^^");
        return true;
    }
    if (selected->holdOffMs > 0 && msSince(lastOutputTime) < selected->holdOffMs) {
        KLOG_INFO("^^^ SKIPPED by timeout ^^^");
        return true;
    }
    return false;
}

void HeadsetDeviceImpl::jabraRejectBit(const Buttons& b) {
    const std::vector<std::uint8_t>& report = selected->inputReport;
    if (ringing && b.flash == 0 && report.size() > 2 && (report[2] & 1) != 0 &&
        callState != CallState::OnHold)
        hangUpCall();
}

void HeadsetDeviceImpl::redialPress(const Buttons& b) {
    if (b.redial != 1 || selected->controls.getRedial)
        return;
    if (talking) {
        KLOG_INFO("REDIAL during active call -> FLASH EVENT");
        emitEvent(kEventFlash);
    } else {
        KLOG_INFO("REDIAL EVENT");
        emitEvent(kEventRedial);
    }
}

void HeadsetDeviceImpl::clearJabraAnswerButtons(Buttons& b) const {
    // Answering on a Jabra PRO 94xx reports FLASH and REDIAL with the hook.
    if (selected->hidProtocolType == HidProtocol::JabraPro94xx) {
        b.flash = 0;
        b.redial = 0;
    }
}

void HeadsetDeviceImpl::answeredByHook(Buttons& b) {
    KLOG_INFO("CALL: STARTED");
    emitEvent(kEventAnswer);
    clearJabraAnswerButtons(b);
}

void HeadsetDeviceImpl::absoluteHook(Buttons& b) {
    const HidProtocol protocol = selected->hidProtocolType;
    if (protocol == HidProtocol::Trosk) {
        if (b.hook != lastHook) {
            lastHook = b.hook;
            emitEvent(ringing ? kEventAnswer : kEventHangUp);
        }
    } else if (b.hook == 1) {
        if (ringing && (protocol != HidProtocol::SennheiserDect || b.flash == 1)) {
            if (protocol == HidProtocol::PlantronicsSavi) {
                setHookRingMute(true, false, muted);
            } else {
                setHook(true);
                setRing(false);
            }
            answeredByHook(b);
        }
    } else if (callState != CallState::OnHold) {
        hookReleased(b);
    }
}

void HeadsetDeviceImpl::hookReleased(Buttons& b) {
    const HidProtocol protocol = selected->hidProtocolType;
    if (protocol == HidProtocol::PelkinBt)
        KLOG_INFO("Call status: {}, Ringing: {}, Active: {}", callStateNumber(callState),
                  ringing.load(), talking.load());
    if (protocol == HidProtocol::PelkinBt && (callState == CallState::Rt || (ringing && talking))) {
        KLOG_INFO("CALL: STARTED SECOND CALL");
        talking = false;
        emitEvent(kEventAnswer);
    } else if (ringing && protocol != HidProtocol::JabraPro94xx &&
               protocol != HidProtocol::PelkinBt) {
        if (protocol == HidProtocol::PlantronicsSavi) {
            setHookRingMute(true, false, muted);
        } else {
            if (!setRing(false))
                setHook(false);
            setHook(true);
        }
        answeredByHook(b);
    } else if (talking) {
        if (protocol == HidProtocol::PlantronicsSavi) {
            setHookRingMute(false, false, muted);
        } else {
            setRing(false);
            setHook(false);
        }
        KLOG_INFO("CALL: TERMINATED");
        emitEvent(kEventHangUp);
    }
}

void HeadsetDeviceImpl::relativeHook(Buttons& b) {
    if (ringing) {
        setRing(false);
        setHook(true);
        emitEvent(kEventAnswer);
        clearJabraAnswerButtons(b);
    } else if (callState != CallState::OnHold) {
        setRing(false);
        setHook(false);
        emitEvent(kEventHangUp);
    }
}

void HeadsetDeviceImpl::doNotDisturbButton(const Buttons& b) {
    const HidControlFlags& controls = selected->controls;
    if (b.hook == 1 && b.busy == 1) {
        dndPress();
    } else if (b.hook == 1) {
        KLOG_INFO("HOOK EVENT calling: {}, talking: {}, hold: {}", ringing.load(), talking.load(),
                  callState == CallState::OnHold);
        if (ringing && callState != CallState::OnHold) {
            setRing(false);
            setHook(false);
            emitEvent(kEventAnswer);
            ringStartTime = now();
        }
    } else if (talking && b.mute == 0 && b.drop == 0 && b.pButton == 0 && b.flash == 0 &&
               b.redial == 0 && msSince(ringStartTime) >= kHangUpByReleaseMs &&
               callState != CallState::OnHold) {
        KLOG_INFO("CALL: TERMINATED TS timeout ms: {}", msSince(ringStartTime));
        emitEvent(kEventHangUp);
    }
    if (b.mute == 1 && !controls.getMute) {
        KLOG_INFO("MUTE EVENT current value: {}", muted);
        setMute(!muted, false);
        emitEvent(kEventMuteToggle);
    }
}

void HeadsetDeviceImpl::dndPress() {
    const Clock::time_point at = now();
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(dndStatus.mutex);
        // Held down, the button is reported at every poll: only the first report of a press
        // toggles, and toggles are spaced.
        const bool intervalsPassed =
            at - dndStatus.lastToggleTime >=
                std::chrono::milliseconds(dndStatus.toggleIntervalMs) &&
            at - dndStatus.lastButtonTime >= std::chrono::milliseconds(dndStatus.buttonDebounceMs);
        dndStatus.lastButtonTime = at;
        if (!intervalsPassed)
            return;
        dndStatus.lastToggleTime = at;
        if (callState == CallState::Idle) {
            Presence next = presence;
            if (presence == Presence::Available || presence == Presence::Away) {
                KLOG_INFO("Set DND status");
                dndStatus.presenceBeforeDnd = presence;
                next = Presence::DoNotDisturb;
            } else if (presence == Presence::DoNotDisturb) {
                KLOG_INFO("Set No DND status");
                next = dndStatus.presenceBeforeDnd == Presence::Away ? Presence::Away
                                                                     : Presence::Available;
            }
            if (next != presence) {
                dndStatus.presenceRequested = next;
                dndStatus.presenceToRestore = presence;
                presence = next;
                dndStatus.restoreStartTime = at;
                dndStatus.restorePending = true;
                changed = true;
            }
        }
    }
    if (callState != CallState::Idle) {
        KLOG_INFO("FLASH EVENT");
        emitEvent(kEventFlash);
        return;
    }
    if (changed) {
        emitEvent(kEventPresenceChanged);
        const char* const type = "DndStatusByPelkinChanged";
        const bool first = env_.firstReport
                               ? env_.firstReport(type)
                               : kvl::Singleton<kvl::UsageReporter>::instance().firstReport(type);
        if (first) {
            const nlohmann::json message = {{"os", "linux"}};
            if (env_.logMessage)
                env_.logMessage(type, message);
            else
                kvl::Singleton<kvl::UsageReporter>::instance().sendLogMessage(type, message);
        }
    }
    sendOnCallReport(false);
}

}  // namespace hi
