#include "integrations/headset/HeadsetDevice.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "config/LiveConfig.h"
#include "ext/registry/Registry.h"
#include "gui/Gui.h"
#include "integrations/headset/DeviceInterfaceEpos.h"
#include "integrations/headset/HidSupportedDevice.h"
#include "logging/Log.h"
#include "utils/Constants.h"
#include "utils/Singleton.h"
#include "utils/UsageReporter.h"

namespace hi {

namespace ipc = boost::interprocess;

namespace {

const std::string kHeadsetKey(kvl::headsetRegistryKey);

std::uint32_t registryDword(const char* name, std::uint32_t fallback) {
    return kvl::getUserDword(kHeadsetKey, name).value_or(fallback);
}

// How long the SDK may take to pick the selected headset before the device counts as one the SDK
// does not support, and an unload that counts as too slow.
constexpr std::int64_t kSelectGraceMs = 5000;
constexpr std::int64_t kSlowUnloadMs = 60000;

}  // namespace

// The shared-memory record that shows which process uses the SDK. It only shows it: the named
// mutex alone decides, since a flag in shared memory outlives a crashed holder.
struct HeadsetDevice::OwnerFlag {
    ipc::shared_memory_object object;
    ipc::mapped_region region;

    std::uint32_t* flag() const { return static_cast<std::uint32_t*>(region.get_address()); }
    bool exchange(std::uint32_t expected, std::uint32_t desired) const {
        return __atomic_compare_exchange_n(flag(), &expected, desired, false, __ATOMIC_SEQ_CST,
                                           __ATOMIC_SEQ_CST);
    }
    std::uint32_t load() const { return __atomic_load_n(flag(), __ATOMIC_SEQ_CST); }
};

HeadsetDevice::HeadsetDevice(gui::Gui* facade) : HeadsetDeviceImpl(), gui(facade) {
    construct();
}

HeadsetDevice::HeadsetDevice(gui::Gui* facade, HidTransport& transport,
                             HeadsetDeviceEnvironment environment)
    : HeadsetDeviceImpl(transport, environment.hid),
      gui(facade),
      deviceEnv_(std::move(environment)) {
    construct();
}

void HeadsetDevice::construct() {
    deviceChangeStamp = now();
    ringtone = static_cast<std::int32_t>(registryDword("ringtone", 0));
    ringtoneVolume = static_cast<std::int32_t>(registryDword("ringtone_vol", 3));
    ringOnHold = registryDword("ring_on_hold", 1) != 0;
    muteReminder = registryDword("mute_reminder", 0) != 0;
    pauseMediaOnCall = registryDword("pause_media_on_call", 1) != 0;

    if (chosenHeadset.loadChoice(config()))
        KLOG_INFO("Default headset: {}", chosenHeadset.logText());

    if (ext::reg_value_exists(ext::RegRoot::CurrentUser, kHeadsetKey, "epos_enable")) {
        eposEnabled = registryDword("epos_enable", 1) != 0;
        eposSettingSet = true;
    }
}

HeadsetDevice::~HeadsetDevice() {
    eposDevice.reset();
    eposActive = false;
    sdkMemory.reset();
}

HeadsetDevice::Clock::time_point HeadsetDevice::now() const {
    return deviceEnv_.hid.now ? deviceEnv_.hid.now() : Clock::now();
}

cfg::LiveConfig& HeadsetDevice::config() const {
    return deviceEnv_.config ? *deviceEnv_.config : cfg::liveConfig();
}

void HeadsetDevice::guiCommand(HeadsetUpdateCommands command, const nlohmann::json& data) {
    if (gui != nullptr)
        gui->headsetUpdateCommand(command, data);
}

void HeadsetDevice::setEposEnabled(bool enabled) {
    // The choice before the mark: a tick that sees the mark sees the choice.
    eposEnabled = enabled;
    eposSettingSet = true;
}

// ---- Call steps

void HeadsetDevice::HI_IncommingRing() {
    callState = CallState::Ringing;
    KLOG_INFO("HI_IncommingRing");
    if (talking)
        return;
    if (eposDevice) {
        eposDevice->incomingCall(std::string());
        ringing = true;
    } else {
        onRinging();
    }
}

void HeadsetDevice::HI_SetActiveCall() {
    callState = CallState::Talking;
    KLOG_INFO("HI_SetActiveCall");
    if (!talking)
        pauseMedia(false);
    if (eposDevice) {
        if (!ringing && !heldByEpos && !talking) {
            eposDevice->outgoingCall(std::string());
            eposDevice->callActive(std::string());
        } else if (ringing || heldByEpos) {
            eposDevice->callActive(std::string());
        }
        ringing = false;
        heldByEpos = false;
        talking = true;
        return;
    }
    ringStartTime = HeadsetDevice::now();
    switch (selectedProtocol()) {
        case HidProtocol::PlantronicsSavi:
        case HidProtocol::PelkinBt:
        case HidProtocol::SennheiserBtd:
            setHookRingMute(true, false, muted);
            break;
        case HidProtocol::PelkinStatusLight:
            KLOG_INFO("get call");
            sendOnCallReport(true);
            break;
        case HidProtocol::Jabra:
            if (!talking)
                setHook(true);
            if (ringing)
                setRing(false);
            break;
        default:
            if (ringing)
                setRing(false);
            setHook(true);
            break;
    }
    talking = true;
    ringing = false;
}

void HeadsetDevice::HI_SetCallOnHold() {
    callState = CallState::OnHold;
    KLOG_INFO("HI_SetCallOnHold");
    if (eposDevice) {
        eposDevice->holdCall(std::string());
        heldByEpos = true;
        return;
    }
    KLOG_INFO("HI_CallHOLD RingOnHold: {}", ringOnHold);
    if (ringOnHold && selected != nullptr && !selected->noRingOnHold)
        onRinging();
}

void HeadsetDevice::HI_SetEndCall() {
    callState = CallState::Idle;
    KLOG_INFO("HI_SetEndCall");
    pauseMedia(true);
    if (eposDevice) {
        eposDevice->endCall(std::string());
        heldByEpos = false;
    } else {
        ringStartTime = HeadsetDevice::now();
        switch (selectedProtocol()) {
            case HidProtocol::PlantronicsSavi:
            case HidProtocol::PelkinBt:
            case HidProtocol::SennheiserBtd:
                setHookRingMute(false, false, muted);
                break;
            case HidProtocol::PelkinStatusLight:
                KLOG_INFO("get call");
                sendOnCallReport(false);
                break;
            case HidProtocol::Jabra:
                setHook(false);
                if (ringing)
                    setRing(false);
                break;
            default:
                setRing(false);
                setHook(false);
                break;
        }
    }
    ringing = false;
    talking = false;
}

void HeadsetDevice::setDevicePresence(Presence value) {
    presence = value;
    if (!eposDevice)
        return;
    static const char* const kPresences[] = {"Busy", "Available", "Away", "DoNotDisturb"};
    if (value >= Presence::Unavailable && value <= Presence::DoNotDisturb)
        eposDevice->setPresence(kPresences[presenceNumber(value)]);
}

// ---- Choice of headset

void HeadsetDevice::selectHeadset(const DeviceInfo& info) {
    info.saveChoice(config());
    chosenHeadset = info;  // the copy keeps the identity of the device it names
    CHidAPI* best = bestMatch(chosenHeadset, hidManager->snapshot());
    if (best != nullptr)
        select(best);
}

std::vector<DeviceInfo> HeadsetDevice::listSelectableHeadsets() const {
    std::vector<std::pair<int, DeviceInfo>> scored;
    for (const CHidAPI* device : hidManager->snapshot()) {
        if (device->matchLevel == 0 || device->isSubDevice || device->vendorId == kBusylightVendor)
            continue;
        scored.emplace_back(chosenHeadset.score(*device), static_cast<const DeviceInfo&>(*device));
    }
    // Equal scores come in the reverse order of the list.
    std::reverse(scored.begin(), scored.end());
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<DeviceInfo> devices;
    devices.reserve(scored.size());
    for (auto& entry : scored)
        devices.push_back(std::move(entry.second));
    return devices;
}

DeviceInfo HeadsetDevice::activeDeviceInfo() const {
    if (selected == nullptr) {
        DeviceInfo empty;
        return empty;
    }
    return static_cast<const DeviceInfo&>(*selected);
}

void HeadsetDevice::suspend() {
    KLOG_INFO("SUSPEND");
    suspended = true;
    if (selected != nullptr) {
        selected->btParams.ledMode = 0;
        selected->pauseLedThread();
    }
    unloadSdk();
}

// ---- The EPOS SDK

void HeadsetDevice::updateEposDevice() {
    if (selected == nullptr) {
        if (previousDevice != nullptr)
            guiCommand(EPOS_HEADSET_DESELECTED, nullptr);
        previousDevice = nullptr;
        return;
    }
    const std::pair<std::int32_t, std::int32_t> ids{selected->productId, selected->vendorId};
    const bool skip = selected->hidOnly || sdkUnsupported.count(ids) != 0;
    const bool wanted = eposSettingSet ? eposEnabled.load() : selected->eposSdkDefault;
    if (selected != previousDevice) {
        eposSelected = false;
        previousDevice = selected;
        deviceChangeStamp = now();
        guiCommand(EPOS_HEADSET_DESELECTED, nullptr);
    }
    const bool useSdk = selected->vendorId == kEposVendor && !skip && (wanted || !eposSelected);
    if (!eposDevice && useSdk)
        loadSdk();
    else if (eposDevice && !useSdk && selected->vendorId != 0)
        unloadSdk();

    if (!eposDevice || !useSdk)
        return;
    if (eposDevice->selectEposDevice(selected->shortName, selected->serial)) {
        deviceChangeStamp = now();
        if (!eposSelected) {
            eposSelected = true;
            guiCommand(EPOS_HEADSET_SELECTED, {{"isEnabledByDefault", wanted}});
        }
        return;
    }
    KLOG_DEBUG("Unable to set device: {}", selected->name);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(now() - deviceChangeStamp).count();
    if (waited >= kSelectGraceMs) {
        eposSelected = true;
        KLOG_WARN("Device is not supported by SDK: {}", selected->name);
        sdkUnsupported.insert(ids);
    }
}

std::unique_ptr<DeviceInterface> HeadsetDevice::makeEposDevice() {
    std::string library = epos::kDefaultSdkLibrary;
    const nlohmann::json named = config().get(epos::kSdkLibrarySetting, library);
    if (named.is_string() && !named.get<std::string>().empty())
        library = named.get<std::string>();
    return std::make_unique<epos::DeviceInterfaceEpos>(eventCallback, library);
}

bool HeadsetDevice::loadSdk() {
    if (sdkDisabled || !sdkMutex.tryLock())
        return false;
    // The mutex alone decides; the flag only shows the holder.
    claimSdkMemory();
    KLOG_INFO("EPOS SDK Locked");
    KLOG_INFO("Loading EPOS SDK");
    eposDevice.reset();
    eposDevice = makeEposDevice();
    eposActive = true;
    if (eposDevice->init()) {
        eposDevice->requestSystemInformation();
        eposDevice->login();
        deviceChangeStamp = now();
        return true;
    }
    sdkDisabled = true;
    eposDevice.reset();
    eposActive = false;
    KLOG_WARN("SDK connect failed!");
    releaseSdk();
    return false;
}

bool HeadsetDevice::claimSdkMemory() {
    std::unique_ptr<OwnerFlag> claimed;
    try {
        // Every user's instance opens the same record.
        ipc::permissions everyone;
        everyone.set_unrestricted();
        auto owner = std::make_unique<OwnerFlag>();
        owner->object = ipc::shared_memory_object(ipc::open_or_create, sdkMemoryName.c_str(),
                                                  ipc::read_write, everyone);
        ipc::offset_t size = 0;
        if (!owner->object.get_size(size) ||
            size < static_cast<ipc::offset_t>(sizeof(std::uint32_t)))
            owner->object.truncate(sizeof(std::uint32_t));
        owner->region =
            ipc::mapped_region(owner->object, ipc::read_write, 0, sizeof(std::uint32_t));
        claimed = std::move(owner);
    } catch (const std::exception& e) {
        KLOG_WARN("NamedMutex NOT created");
        KLOG_DEBUG("{}", e.what());
        sdkMemory.reset();
        return false;
    }
    sdkMemory = std::move(claimed);
    // A flag left by a holder that ended without releasing it is cleared; the mutex is ours.
    sdkMemory->exchange(1, 0);
    return sdkMemory->exchange(0, 1) && sdkMemory->load() == 1;
}

void HeadsetDevice::releaseSdk() {
    if (sdkMemory) {
        sdkMemory->exchange(1, 0);
        sdkMemory.reset();
    }
    try {
        ipc::shared_memory_object::remove(sdkMemoryName.c_str());
    } catch (const std::exception&) {
    }
    sdkMutex.unlock();
    KLOG_INFO("EPOS SDK Unlocked");
}

void HeadsetDevice::unloadSdk() {
    if (!eposDevice)
        return;
    KLOG_INFO("Unloading EPOS SDK");
    const Clock::time_point start = now();
    eposDevice->logout();
    eposDevice.reset();
    eposActive = false;
    releaseSdk();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count();
    if (took >= kSlowUnloadMs) {
        const nlohmann::json data = {{"time", took}};
        if (deviceEnv_.errorMessage)
            deviceEnv_.errorMessage("sdkDestroyTimeout", data);
        else
            kvl::Singleton<kvl::UsageReporter>::instance().sendErrorMessage("sdkDestroyTimeout",
                                                                            data);
        KLOG_WARN("SDK DestroyTime: {}", took);
    }
}

}  // namespace hi
