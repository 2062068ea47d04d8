#include "integrations/headset/HeadsetIntegrationBase.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "config/LiveConfig.h"
#include "ext/registry/Registry.h"
#include "gui/Gui.h"
#include "integrations/headset/HidSupportedDevice.h"
#include "integrations/headset/MediaControlHelper.h"
#include "integrations/headset/linux/HidSysfs.h"
#include "logging/Log.h"
#include "utils/Constants.h"
#include "utils/UsageReporter.h"

namespace hi {

std::atomic<HeadsetIntegrationBase*> currentIntegration{nullptr};

namespace {

const std::string kHeadsetKey(kvl::headsetRegistryKey);

void writeSetting(const char* name, std::int64_t value) {
    kvl::setUserDword(kHeadsetKey, name, static_cast<std::uint32_t>(value));
}

// The tolerant reading of the message fields: a missing or other field is empty text, 0 or {}.
std::string text(const nlohmann::json& msg, const char* name) {
    const auto found = msg.find(name);
    return found != msg.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::int64_t integer(const nlohmann::json& msg, const char* name) {
    const auto found = msg.find(name);
    if (found == msg.end())
        return 0;
    if (found->is_number_integer())
        return found->get<std::int64_t>();
    if (found->is_number())
        return static_cast<std::int64_t>(found->get<double>());
    if (!found->is_string())
        return 0;
    const std::string value = found->get<std::string>();
    const bool hex = value.find("0x") != std::string::npos || value.find("0X") != std::string::npos;
    try {
        return std::stoll(value, nullptr, hex ? 16 : 10);
    } catch (const std::exception&) {
        return 0;
    }
}

nlohmann::json object(const nlohmann::json& msg, const char* name) {
    const auto found = msg.find(name);
    return found != msg.end() && found->is_object() ? *found : nlohmann::json::object();
}

}  // namespace

bool headsetIntegrationEnabledSetting() {
    return kvl::getUserDword(kHeadsetKey, "enable").value_or(1) != 0;
}

HidTransport& HeadsetIntegrationBase::transportFor(
    const HeadsetIntegrationEnvironment& environment) {
    if (environment.transport != nullptr)
        return *environment.transport;
    const HidLocations locations =
        hidLocations(environment.device.config ? *environment.device.config : cfg::liveConfig());
    nodeRoot_ = locations.root;
    ownTransport_ = std::make_unique<SysfsHidTransport>(locations.root, locations.nodeFolder);
    return *ownTransport_;
}

HeadsetIntegrationBase::HeadsetIntegrationBase(SendCallback sendCallback, gui::Gui* facade,
                                               HeadsetIntegrationEnvironment environment)
    : IntegrationBase(facade),
      send(std::move(sendCallback)),
      env_(std::move(environment)),
      device(facade, transportFor(env_), env_.device) {
    // The updater's thread asks for the base's firmware mode; the device is this thread's.
    updater = env_.makeUpdater ? env_.makeUpdater(facade, device)
                               : makeIntegrationUpdater(facade, device, [this] {
                                     pushInternal(rpc::Message(
                                         nlohmann::json{{"command", "switchBaseToFirmwareMode"}}));
                                 });
    internal.setWakeup(&wakeup);
    integrationThread_ = std::this_thread::get_id();
    device.eventCallback = [this](int event) { onDeviceEvent(event); };
    currentIntegration = this;
    enabled = headsetIntegrationEnabledSetting();
}

HeadsetIntegrationBase::~HeadsetIntegrationBase() {
    KLOG_INFO("EXIT HeadsetIntegration");
    HeadsetIntegrationBase* self = this;
    currentIntegration.compare_exchange_strong(self, nullptr);
    device.eventCallback = nullptr;
}

HeadsetIntegrationBase::Clock::time_point HeadsetIntegrationBase::now() const {
    return env_.device.hid.now ? env_.device.hid.now() : Clock::now();
}

bool HeadsetIntegrationBase::mediaAvailable() const {
    return env_.mediaAvailable ? env_.mediaAvailable() : isGsmtcSupported();
}

void HeadsetIntegrationBase::threadMain() {
    kvl::LogScopeGuard scope("headset");
    integrationThread_ = std::this_thread::get_id();
    // Every change of the flags signals the wakeup.
    while (!enabled && !exit)
        wakeup.wait(-1);
    if (exit)
        return;
    KLOG_INFO("### START Headset Integration");
    kvl::reportUsage(env_.device.hid.usage, kvl::UsageEvent::HeadsetIntegrationConnected,
                     nlohmann::json::object());
    try {
        run();
    } catch (const std::exception& e) {
        KLOG_ERROR("headset integration exception: {}", e.what());
    }
    KLOG_INFO("### STOP Headset Integration");
}

void HeadsetIntegrationBase::pushInternal(const rpc::Message& msg) {
    rpc::Message copy = msg;
    copy.setString("source", "internal");
    internal.pushMove(copy);
}

void HeadsetIntegrationBase::sendMessage(const rpc::Message& msg) {
    if (!enabled && !exit)
        return;
    kvl::LogScopeGuard scope("headset_msg");
    KLOG_INFO("Message send: {}", msg.toString());
    if (text(msg.value(), "key") != "presence")
        kvl::reportUsage(env_.device.hid.usage, kvl::UsageEvent::HeadsetKeyEvent, msg.value());
    if (send)
        send(msg);
}

rpc::Message HeadsetIntegrationBase::makeKeyMessage(const std::string& key, int keyCode) const {
    return rpc::Message(nlohmann::json{{"key", key},
                                       {"keyCode", keyCode},
                                       {"vendor", device.selectedVendor()},
                                       {"device", device.selectedName()}});
}

void HeadsetIntegrationBase::takeDeviceEvents() {
    while (deviceEvents_.size() > 0)
        onDeviceEvent(deviceEvents_.pop());
}

void HeadsetIntegrationBase::onDeviceEvent(int event) {
    if (integrationThread_.load() != std::this_thread::get_id()) {
        // Raised on an SDK thread: the selected record may be freed by a rescan meanwhile, so
        // the event waits for the integration thread.
        deviceEvents_.push(event);
        return;
    }
    switch (event) {
        case 0:
            if (!device.talking)
                sendMessage(makeKeyMessage("answer", 1));
            device.talking = true;
            device.ringing = false;
            device.heldByEpos = false;
            break;
        case 1:
            if (device.talking || device.ringing) {
                sendMessage(makeKeyMessage("hangup", 0));
                device.pauseMedia(true);
            }
            device.talking = false;
            device.ringing = false;
            device.heldByEpos = false;
            break;
        case 2:
        case 3:
        case 4:
            sendMessage(makeKeyMessage("flash", 1));
            break;
        case 5:
            sendMessage(device.muted ? makeKeyMessage("mute", 1) : makeKeyMessage("unmute", 0));
            break;
        case 6:
            sendMessage(makeKeyMessage("mute", 1));
            break;
        case 7:
            sendMessage(makeKeyMessage("unmute", 0));
            break;
        case 8:
            sendMessage(makeKeyMessage("redial", 1));
            break;
        case 9: {
            if (device.talking || device.ringing)
                break;
            rpc::Message msg(nlohmann::json{{"key", "presence"},
                                            {"presence", device.dndStatus.reportedPresence()},
                                            {"vendor", device.selectedVendor()},
                                            {"device", device.selectedName()}});
            sendMessage(msg);
            break;
        }
        default:
            break;
    }
}

void HeadsetIntegrationBase::processMessage(const rpc::Message& msg) {
    kvl::LogScopeGuard scope("headset_msg");
    KLOG_INFO("Message will be processed: {}", msg.toString());
    const nlohmann::json& value = msg.value();
    device.dndStatus.updateFromWeb(msg);
    const std::string mic = text(value, "mic");
    const std::string command = text(value, "command");
    if (command != "setpresence")
        callCommand(command);
    if (mic == "mute" || mic == "unmute")
        micCommand(mic == "mute");
    if (command == "setpresence")
        presenceCommand(object(value, "presence"));
    if (command == "setmissedcalls")
        device.missedCalls = static_cast<std::int32_t>(integer(value, "calls"));
    device.updateOutputs();
    device.applyInitialState = true;
}

void HeadsetIntegrationBase::callCommand(const std::string& command) {
    if (command == "ringing")
        device.HI_IncommingRing();
    else if (command == "talking")
        device.HI_SetActiveCall();
    else if (command == "terminate")
        device.HI_SetEndCall();
    else if (command == "hold")
        device.HI_SetCallOnHold();
}

void HeadsetIntegrationBase::micCommand(bool mute) {
    if (device.eposDevice) {
        if (mute)
            device.eposDevice->mute();
        else
            device.eposDevice->unmute();
        return;
    }
    if (device.muted != mute)
        device.setMute(mute, true);
    if (device.muted != mute && device.isType(HidProtocol::MelvaroSpeaker))
        onDeviceEvent(kEventMuteToggle);
}

void HeadsetIntegrationBase::presenceCommand(const nlohmann::json& presence) {
    const std::string deviceShow = text(object(presence, "extra"), "device-show");
    device.callState = deviceShow == "ringing"   ? CallState::Ringing
                       : deviceShow == "talking" ? CallState::Talking
                       : deviceShow == "rt"      ? CallState::Rt
                                                 : CallState::Idle;
    if (text(presence, "type") == "unavailable") {
        device.presence = Presence::Unavailable;
        if (device.eposDevice)
            device.eposDevice->setPresence("Busy");
        return;
    }
    const std::string show = text(presence, "show");
    std::string shown;
    if (show == "available") {
        device.presence = Presence::Available;
        if (device.eposDevice)
            device.eposDevice->setPresence("Available");
        shown = "available";
    } else if (show == "away") {
        device.setDevicePresence(Presence::Away);
        shown = "away";
    } else if (show == "dnd") {
        device.setDevicePresence(Presence::DoNotDisturb);
        shown = "dnd";
    } else if (show == "unavailable") {
        device.setDevicePresence(Presence::Unavailable);
    } else {
        return;  // no presence the tray knows
    }
    if (gui != nullptr)
        gui->setPresence(shown);
}

void HeadsetIntegrationBase::processInternalCommand(const rpc::Message& msg) {
    kvl::LogScopeGuard scope("headset_msg");
    KLOG_INFO("Message will be processed: {}", msg.toString());
    const nlohmann::json& value = msg.value();
    const std::string command = text(value, "command");
    if (command == "setBlRingtone") {
        ringtoneCommand(integer(value, "value"));
    } else if (command == "setBlRingtoneVol") {
        // The light knows the volumes 0 (off) to 7.
        device.ringtoneVolume =
            static_cast<std::int32_t>(std::clamp<std::int64_t>(integer(value, "value"), 0, 7));
        saveRingtone();
    } else if (command == "selectedHeadset") {
        selectedHeadsetCommand(integer(value, "deviceId"));
    } else if (command == "closeHidDevice") {
        device.reset();
    } else if (command == "switchBaseToFirmwareMode") {
        device.sendBtCommand1();
    } else if (command == "toggleRingOnHold") {
        device.ringOnHold = !device.ringOnHold;
        writeSetting("ring_on_hold", device.ringOnHold ? 1 : 0);
        if (device.callState == CallState::OnHold)
            device.updateOutputs();
    } else if (command == "toggleMuteReminder") {
        device.muteReminder = !device.muteReminder;
        writeSetting("mute_reminder", device.muteReminder ? 1 : 0);
        device.sendMuteReminder();
    } else if (command == "togglePauseMediaOnCall") {
        device.pauseMediaOnCall = !device.pauseMediaOnCall;
        writeSetting("pause_media_on_call", device.pauseMediaOnCall ? 1 : 0);
    } else if (command == "setCommand") {
        outputCommand(integer(value, "id"));
    }
}

void HeadsetIntegrationBase::ringtoneCommand(std::int64_t tone) {
    if (tone == 0) {
        device.ringtone = 0;
        device.ringtoneVolume = 0;
    } else if (tone >= 1 && tone <= 11) {
        device.ringtone = static_cast<std::int32_t>(tone - 1);
        if (device.ringtoneVolume == 0)
            device.ringtoneVolume = 3;
    }
    saveRingtone();
}

void HeadsetIntegrationBase::saveRingtone() {
    writeSetting("ringtone", device.ringtone);
    writeSetting("ringtone_vol", device.ringtoneVolume);
    device.updateBusylight();
}

void HeadsetIntegrationBase::selectedHeadsetCommand(std::int64_t index) {
    std::optional<DeviceInfo> chosen;
    {
        std::lock_guard<std::mutex> guard(menuLock);
        if (index >= 0 && index < static_cast<std::int64_t>(menuDevices.size()))
            chosen = menuDevices[static_cast<std::size_t>(index)];
    }
    if (chosen) {
        KLOG_INFO("user selected 'Headset device': {}", chosen->logText());
        device.selectHeadset(*chosen);
    }
    updater->checkDevices();
}

void HeadsetIntegrationBase::outputCommand(std::int64_t id) {
    switch (id) {
        case 1:
            device.setHook(true);
            break;
        case 2:
            device.setHook(false);
            break;
        case 3:
            device.setRing(true);
            break;
        case 4:
            device.setRing(false);
            break;
        case 7:
        case 8:
            if (device.selected != nullptr)
                device.selected->sendMuteReport(id == 7);
            break;
        case 9:
            device.setHookRingMute(true, true, false);
            break;
        case 10:
            device.setHookRingMute(true, false, false);
            break;
        case 11:
            device.setHookRingMute(false, true, false);
            break;
        case 12:
            device.setHookRingMute(false, false, false);
            break;
        default:
            break;
    }
}

// ---- The tray submenu

void HeadsetIntegrationBase::publishMenu() {
    MenuSnapshot snapshot;
    snapshot.selected = device.selected != nullptr;
    snapshot.active = device.activeDeviceInfo();
    if (device.selected != nullptr && device.selected->btParams.connected)
        snapshot.battery = device.selected->btParams.battery;
    snapshot.busylight = device.busylightName();
    snapshot.headsets = device.listSelectableHeadsets();
    snapshot.ringtone = device.ringtone;
    snapshot.ringtoneVolume = device.ringtoneVolume;
    snapshot.ringOnHold = device.ringOnHold;
    snapshot.muteReminder = device.muteReminder;
    snapshot.pauseMediaOnCall = device.pauseMediaOnCall;
    const bool checkMedia = mediaCheckWanted.exchange(false);
    const bool media = checkMedia && mediaAvailable();
    std::lock_guard<std::mutex> guard(menuLock);
    snapshot.mediaAvailable = checkMedia ? media : menu_.mediaAvailable;
    menu_ = std::move(snapshot);
}

void HeadsetIntegrationBase::buildMenu(gui::MenuItems& items) {
    std::lock_guard<std::mutex> guard(menuLock);
    const MenuSnapshot& shown = menu_;
    firstDeviceId = firstRingtoneItemId = firstVolumeItemId = 0;
    ringOnHoldId = muteReminderId = pauseMediaId = 0;
    const DeviceInfo& active = shown.active;
    const std::string& busylight = shown.busylight;
    menuDevices = shown.headsets;

    const bool several = menuDevices.size() > 1;
    for (const DeviceInfo& headset : menuDevices) {
        const bool isActive = shown.selected && active.score(headset) == 5;
        const std::uint64_t id = items.addCheckEntry(headset.menuLabel(), isActive && several);
        if (isActive)
            items.entries[id].battery = shown.battery;
        if (firstDeviceId == 0)
            firstDeviceId = id;
    }
    if (several)
        items.addSeparator();

    if (!busylight.empty()) {
        gui::MenuItems tones;
        tones.nextId = firstRingtoneId;
        tones.addCheckEntry("None", shown.ringtoneVolume == 0);
        tones.addSeparator();
        for (std::size_t k = 0; k < ringtoneNames.size(); ++k) {
            const std::uint64_t id = tones.addCheckEntry(
                ringtoneNames[k],
                shown.ringtoneVolume != 0 && shown.ringtone == static_cast<std::int32_t>(k));
            if (k == 0)
                firstRingtoneItemId = id;
        }
        tones.addSeparator();
        for (std::size_t k = 0; k < volumeSteps.size(); ++k) {
            const std::uint64_t id =
                tones.addCheckEntry("Volume " + volumeSteps[k] + "%",
                                    shown.ringtoneVolume == static_cast<std::int32_t>(k + 1));
            if (k == 0)
                firstVolumeItemId = id;
        }
        const std::uint64_t id = items.addEntry(busylight);
        items.entries[id].submenu = std::move(tones);
    }
    if (!busylight.empty() || (!menuDevices.empty() && !active.noRingOnHold))
        ringOnHoldId = items.addCheckEntry("Ring on Hold", shown.ringOnHold);
    if (!menuDevices.empty() && active.hidProtocolType == HidProtocol::PelkinBt &&
        active.versionNumber > kLastVersionWithoutReminder)
        muteReminderId = items.addCheckEntry("Mute Reminder", shown.muteReminder);
    if (shown.mediaAvailable)
        pauseMediaId = items.addCheckEntry("Pause Media on Call", shown.pauseMediaOnCall);
}

void HeadsetIntegrationBase::handleMenuClick(std::uint64_t id) {
    if (exit)
        return;
    if (id >= 10000 && id <= 10005) {
        settingsClick(id);
        return;
    }
    std::lock_guard<std::mutex> guard(menuLock);
    trayMenuClick(id);
}

void HeadsetIntegrationBase::queueCommand(nlohmann::json command) {
    pushInternal(rpc::Message(std::move(command)));
}

void HeadsetIntegrationBase::settingsClick(std::uint64_t id) {
    // The Settings dialog's and the wizard's identifiers act at once. What needs the device
    // itself (the suspend of a disable) is left to the loop's next pass, which takes it whether
    // the integration is enabled or not; the rest are flags the loop reads.
    if (id == 10000) {
        KLOG_INFO("user enabled headset integration");
        enabled = true;
        devicesChanged = true;
    } else if (id == 10001) {
        KLOG_INFO("user disabled headset integration");
        enabled = false;
        suspendRequested = true;
        queueCommand({{"command", "closeHidDevice"}});
    } else if (id == 10002) {
        KLOG_INFO("user ready to begin update headset");
        updater->start();
    } else if (id == 10003) {
        KLOG_INFO("user closed update headset dialog");
        updater->stop();
    } else if (id == 10004) {
        KLOG_INFO("user enabled epos sdk");
        device.setEposEnabled(true);
    } else if (id == 10005) {
        KLOG_INFO("user disabled epos sdk");
        device.setEposEnabled(false);
    }
}

void HeadsetIntegrationBase::trayMenuClick(std::uint64_t id) {
    if (firstRingtoneItemId != 0 && id == firstRingtoneId) {
        KLOG_INFO("user selected 'Sound None'");
        queueCommand({{"command", "setBlRingtone"}, {"value", 0}});
    } else if (ringOnHoldId != 0 && id == ringOnHoldId) {
        KLOG_INFO("user selected 'RingOnHold'");
        queueCommand({{"command", "toggleRingOnHold"}});
    } else if (muteReminderId != 0 && id == muteReminderId) {
        KLOG_INFO("user selected 'Mute Reminder'");
        queueCommand({{"command", "toggleMuteReminder"}});
    } else if (pauseMediaId != 0 && id == pauseMediaId) {
        KLOG_INFO("user selected 'Pause Media on Call'");
        queueCommand({{"command", "togglePauseMediaOnCall"}});
    } else if (firstDeviceId != 0 && id >= firstDeviceId &&
               id - firstDeviceId < menuDevices.size()) {
        const std::uint64_t k = id - firstDeviceId;
        KLOG_INFO("user selected 'Headset device' item: {}", k + 1);
        if (menuDevices.size() > 1)
            queueCommand({{"command", "selectedHeadset"}, {"deviceId", k}});
    } else if (firstRingtoneItemId != 0 && id >= firstRingtoneItemId &&
               id - firstRingtoneItemId < ringtoneNames.size()) {
        const std::uint64_t k = id - firstRingtoneItemId;
        KLOG_INFO("user selected 'Sound' item: {}", k + 1);
        queueCommand({{"command", "setBlRingtone"}, {"value", k + 1}});
    } else if (firstVolumeItemId != 0 && id >= firstVolumeItemId &&
               id - firstVolumeItemId < volumeSteps.size()) {
        const std::uint64_t k = id - firstVolumeItemId;
        KLOG_INFO("user selected 'Volume' item: {}", k + 1);
        queueCommand({{"command", "setBlRingtoneVol"}, {"value", k + 1}});
    }
}

}  // namespace hi
