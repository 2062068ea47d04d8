#include "integrations/headset/DeviceInterfaceEpos.h"

#include <exception>
#include <utility>
#include <vector>

#include <boost/interprocess/shared_memory_object.hpp>

#include "integrations/headset/HeadsetDeviceImpl.h"
#include "logging/Log.h"
#include "logging/Logger.h"

namespace epos {

namespace sdk = dsea::callcontrol::sdk;

namespace {

const char* const kVendor = "Tavrin";
const char* const kVersion = "1.0.0";

// The SDK's log lines that name the global IPC objects it opens or creates.
const char* const kIpcPrefixes[] = {"Open/create named mutex for global IPC",
                                    "Open shared memory for global IPC"};

const char* loginStatusText(int status) {
    switch (status) {
        case 0:
            return "Logged out";
        case 1:
            return "Logged in standalone mode";
        case 2:
            return "Logged in DSEA SDK";
        case 3:
            return "Connecting to DSEA SDK";
        default:
            return "Undefined";
    }
}

// Device events of the SDK's call callbacks beyond those of the HID layer.
constexpr int kEventHeld = 3;
constexpr int kEventResumed = 4;
constexpr int kEventMuted = 6;
constexpr int kEventUnmuted = 7;

}  // namespace

DeviceInterfaceEpos::DeviceInterfaceEpos(std::function<void(int)> callback, std::string library)
    : hi::DeviceInterface(std::move(callback)), library_(std::move(library)) {}

DeviceInterfaceEpos::~DeviceInterfaceEpos() {
    kvl::LogScopeGuard scope("EPOS SDK");
    KLOG_DEBUG("DseaSdkInterface UNLOAD");
    std::unique_ptr<sdk::ICallControlSdk> instance;
    CallControlPtr released;
    {
        std::lock_guard<std::mutex> lock(sdkMutex);
        released = std::move(callControl);
        instance = std::move(sdkInstance);
    }
    // The SDK's threads may still be in a callback that asks for the call control: the instance
    // goes with no lock held, and its code before its library.
    released.reset();
    instance.reset();
    module.reset();
    std::set<std::string> names;
    {
        std::lock_guard<std::mutex> lock(ipcMutex);
        names = ipcNames;
    }
    for (const std::string& name : names)
        removeIpcObject(name);
    KLOG_INFO("DseaSdkInterface UNLOADED");
}

DeviceInterfaceEpos::CallControlPtr DeviceInterfaceEpos::control() const {
    std::lock_guard<std::mutex> lock(sdkMutex);
    return callControl;
}

bool DeviceInterfaceEpos::loaded() const {
    std::lock_guard<std::mutex> lock(sdkMutex);
    return sdkInstance != nullptr && callControl != nullptr;
}

std::set<std::string> DeviceInterfaceEpos::savedIpcNames() const {
    std::lock_guard<std::mutex> lock(ipcMutex);
    return ipcNames;
}

void DeviceInterfaceEpos::emit(int event) const {
    if (eventCallback)
        eventCallback(event);
}

// ---- Requests

bool DeviceInterfaceEpos::init() {
    const sdk::SoftphoneInfo softphone{softphoneName, kVendor, kVersion};
    if (!module) {
        try {
            module.emplace(library_);
        } catch (const std::exception& e) {
            KLOG_ERROR("Unable to load {}", library_);
            KLOG_DEBUG("{}", e.what());
            return false;
        }
    }
    sdk::CreateCallControlInstanceFn create = nullptr;
    try {
        create = module->getProc<sdk::CreateCallControlInstanceFn>(sdk::kFactoryName);
    } catch (const std::exception& e) {
        KLOG_ERROR("Unable to load {} function", sdk::kFactoryName);
        KLOG_DEBUG("{}", e.what());
        return false;
    }
    std::unique_ptr<sdk::ICallControlSdk> instance(
        create(softphone, static_cast<sdk::ICallControlListener*>(this),
               static_cast<sdk::ILogger*>(this), nullptr));
    if (!instance) {
        KLOG_ERROR("{} returned no SDK instance", sdk::kFactoryName);
        return false;
    }
    KLOG_INFO("DseaSdkInterface Version: {}, Softphone Name: '{}'", instance->version(),
              softphoneName);
    CallControlPtr newControl = instance->callControl();
    if (!newControl) {
        KLOG_ERROR("The SDK instance has no call control");
        return false;  // the instance goes here, before anything else uses it
    }
    std::unique_ptr<sdk::ICallControlSdk> oldInstance;
    CallControlPtr oldControl;
    {
        std::lock_guard<std::mutex> lock(sdkMutex);
        oldControl = std::exchange(callControl, std::move(newControl));
        oldInstance = std::exchange(sdkInstance, std::move(instance));
    }
    oldControl.reset();
    oldInstance.reset();
    setPresence("Available");
    return true;
}

bool DeviceInterfaceEpos::login() {
    const CallControlPtr sdkControl = control();
    if (!sdkControl)
        return false;
    sdkControl->login();
    KLOG_INFO("{} Request for LoggedIn", softphoneName);
    return true;
}

bool DeviceInterfaceEpos::logout() {
    const CallControlPtr sdkControl = control();
    if (!sdkControl)
        return false;
    sdkControl->setActiveDevice(false, std::string());
    sdkControl->cancelPendingRequests();
    sdkControl->logout();
    KLOG_INFO("Request for LoggedOut");
    return true;
}

void DeviceInterfaceEpos::endOtherCall(const std::string& callId) {
    std::string current;
    {
        std::lock_guard<std::mutex> lock(callIdMutex);
        current = currentCallId;
    }
    if (!current.empty() && current != callId)
        endCall(current);
}

bool DeviceInterfaceEpos::startCall(std::string callId, bool incoming) {
    const CallControlPtr sdkControl = control();
    if (!sdkControl)
        return false;
    endOtherCall(callId);
    const std::string id = makeCallId(std::move(callId));
    if (incoming) {
        sdkControl->incomingCall(id);
        KLOG_INFO("Request for Incoming call, callID: {}", id);
    } else {
        sdkControl->outgoingCall(id);
        KLOG_INFO("Request for Outgoing call, callID: {}", id);
    }
    return true;
}

bool DeviceInterfaceEpos::incomingCall(std::string callId) {
    return startCall(std::move(callId), true);
}

bool DeviceInterfaceEpos::outgoingCall(std::string callId) {
    return startCall(std::move(callId), false);
}

bool DeviceInterfaceEpos::callActive(std::string callId) {
    const CallControlPtr sdkControl = control();
    if (!sdkControl)
        return false;
    const std::string id = useCallId(std::move(callId));
    KLOG_INFO("Request to call active/connect/resume, callID: {}", id);
    if (!id.empty())
        sdkControl->callActive(id);
    else
        KLOG_INFO("No active call, callID: {}", id);
    return true;
}

bool DeviceInterfaceEpos::holdCall(std::string callId) {
    const CallControlPtr sdkControl = control();
    if (!sdkControl)
        return false;
    const std::string id = useCallId(std::move(callId));
    KLOG_INFO("Request to Hold the call, callID: {}", id);
    if (!id.empty())
        sdkControl->holdCall(id);
    else
        KLOG_INFO("No active call, callID: {}", id);
    return true;
}

bool DeviceInterfaceEpos::endCall(std::string callId) {
    const CallControlPtr sdkControl = control();
    if (!sdkControl)
        return false;
    std::string id;
    {
        std::lock_guard<std::mutex> lock(callIdMutex);
        if (!callId.empty() && callId != currentCallId) {
            id = std::move(callId);
        } else {
            id = std::move(currentCallId);
            currentCallId.clear();
        }
    }
    KLOG_INFO("Request to end the call, callID: {}", id);
    if (!id.empty())
        sdkControl->endCall(id);
    else
        KLOG_INFO("No active call, callID: {}", id);
    return true;
}

bool DeviceInterfaceEpos::sendMute(bool on) {
    const CallControlPtr sdkControl = control();
    if (!sdkControl)
        return false;
    sdkControl->mute(on);
    KLOG_INFO(on ? "Request to mute the call" : "Request to unmute the call");
    return true;
}

bool DeviceInterfaceEpos::mute() {
    muteFlag = true;
    return sendMute(true);
}

bool DeviceInterfaceEpos::unmute() {
    muteFlag = false;
    return sendMute(false);
}

bool DeviceInterfaceEpos::setActiveDevice(std::string deviceId) {
    const CallControlPtr sdkControl = control();
    if (!sdkControl || deviceId.empty())
        return false;
    std::string activeId;
    {
        std::lock_guard<std::mutex> lock(devicesMutex);
        activeId = activeSdkDeviceId;
    }
    if (!activeId.empty() && deviceId.find(activeId) != std::string::npos) {
        KLOG_INFO("Device '{}' is already active, request not sent", deviceId);
        return true;
    }
    const SdkDevice found = findDevice(deviceId);
    if (!found.second.empty()) {
        sdkControl->setActiveDevice(true, found.second);
    } else {
        KLOG_INFO("Request to set active device to unsupported type {}", deviceId);
        sdkControl->setActiveDevice(false, std::string());
    }
    return true;
}

bool DeviceInterfaceEpos::setPresence(std::string presence) {
    kvl::LogScopeGuard scope("EPOS");
    const CallControlPtr sdkControl = control();
    if (!sdkControl)
        return false;
    KLOG_INFO("Set Presencee {}", presence);
    sdkControl->setPresence(presence);
    sdkControl->setDoNotDisturb(presence == "DoNotDisturb");
    return true;
}

// Slots 13 to 15 go nowhere without a loaded SDK: they answer false.
bool DeviceInterfaceEpos::auxRequestA(std::string request) {
    const CallControlPtr sdkControl = control();
    if (!sdkControl)
        return false;
    sdkControl->extendedRequest2(request);
    return true;
}

bool DeviceInterfaceEpos::auxRequestB(std::string request) {
    const CallControlPtr sdkControl = control();
    if (!sdkControl)
        return false;
    sdkControl->extendedRequest1(request);
    return true;
}

bool DeviceInterfaceEpos::requestSystemInformation() {
    const CallControlPtr sdkControl = control();
    if (!sdkControl)
        return false;
    sdkControl->requestSystemInformation();
    KLOG_INFO("Request for SystemInformation");
    return true;
}

// ---- The SDK's log lines

void DeviceInterfaceEpos::removeIpcObject(const std::string& name) {
    bool removed = false;
    try {
        removed = boost::interprocess::shared_memory_object::remove(name.c_str());
    } catch (const std::exception&) {
        removed = false;
    }
    KLOG_INFO("### Mutex '{}' removed: {}", name, removed);
}

void DeviceInterfaceEpos::log(int, const std::string& message) {
    kvl::LogScopeGuard scope("SDK");
    for (const char* prefix : kIpcPrefixes) {
        const std::string start(prefix);
        if (message.compare(0, start.size(), start) != 0)
            continue;
        std::string name = message.substr(start.size());
        // The SDK separates the name from the text.
        const std::size_t first = name.find_first_not_of(" :");
        name = first == std::string::npos ? std::string() : name.substr(first);
        if (name.empty())
            continue;
        {
            std::lock_guard<std::mutex> lock(ipcMutex);
            ipcNames.insert(name);
        }
        removeIpcObject(name);
        KLOG_INFO("### Saved named mutex name '{}'", name);
    }
    KLOG_DEBUG("{}", message);
}

// ---- Listener

void DeviceInterfaceEpos::onLoginStatus(int status) {
    kvl::LogScopeGuard scope("EPOS");
    KLOG_INFO("Login Status: {}", loginStatusText(status));
}

void DeviceInterfaceEpos::onHeadsetAvailable(const sdk::HeadsetInfo& headset) {
    kvl::LogScopeGuard scope("EPOS");
    KLOG_INFO("Headset Available -> {}", headset.name);
    if (!hasDevice(headset.id, headset.name))
        addDevice(headset.id, headset.name);
}

void DeviceInterfaceEpos::onHeadsetRemoved(const sdk::HeadsetInfo& headset) {
    kvl::LogScopeGuard scope("EPOS");
    KLOG_INFO("Headset Removed -> {}", headset.name);
    if (hasDevice(headset.id, headset.name))
        removeDevice(headset.id, headset.name);
}

void DeviceInterfaceEpos::onHeadsetConnected(const sdk::HeadsetInfo& headset) {
    kvl::LogScopeGuard scope("EPOS");
    KLOG_INFO("Headset Connected -> {} -> Became active device", headset.name);
    std::lock_guard<std::mutex> lock(devicesMutex);
    if (headset.id != activeSdkDeviceId && headset.id != activeSdkDeviceName) {
        activeSdkDeviceName = headset.name;
        activeSdkDeviceId = headset.id;
    }
}

void DeviceInterfaceEpos::onHeadsetDisconnected(const sdk::HeadsetInfo& headset) {
    kvl::LogScopeGuard scope("EPOS");
    KLOG_INFO("Headset Disconnected -> {} -> From active device", headset.name);
}

void DeviceInterfaceEpos::onCallAccepted(const std::string& callId) {
    kvl::LogScopeGuard scope("EPOS");
    KLOG_INFO("Accept Status {}", callId);
    if (control())
        callActive(callId);
    emit(hi::kEventAnswer);
}

void DeviceInterfaceEpos::onCallHeld(const std::string& callId) {
    kvl::LogScopeGuard scope("EPOS");
    KLOG_INFO("Hold call-> {}", callId);
    emit(kEventHeld);
}

void DeviceInterfaceEpos::onCallResumed(const std::string& callId) {
    kvl::LogScopeGuard scope("EPOS");
    KLOG_INFO("Resume call -> {}", callId);
    emit(kEventResumed);
}

void DeviceInterfaceEpos::onCallEnded(const std::string& callId) {
    kvl::LogScopeGuard scope("EPOS");
    KLOG_INFO("End call-> {}", callId);
    endCall(callId);
    emit(hi::kEventHangUp);
}

void DeviceInterfaceEpos::onCallRejected(const std::string& callId) {
    kvl::LogScopeGuard scope("EPOS");
    KLOG_INFO("Reject call-> {}", callId);
    endCall(callId);
    emit(hi::kEventHangUp);
}

void DeviceInterfaceEpos::onMuteStateRequested() {
    kvl::LogScopeGuard scope("EPOS");
    KLOG_INFO("RequestMuteStatus");
    sendMute(muteFlag.load());
}

void DeviceInterfaceEpos::onMuteStateChanged(bool isMuted) {
    kvl::LogScopeGuard scope("EPOS");
    KLOG_INFO("Mute call Status->{}", isMuted);
    emit(isMuted ? kEventMuted : kEventUnmuted);
    muteFlag = isMuted;
    sendMute(isMuted);
}

void DeviceInterfaceEpos::onOffHook(const std::string& text) {
    kvl::LogScopeGuard scope("EPOS");
    KLOG_INFO("OffHook-> {}", text);
}

void DeviceInterfaceEpos::onRedial(const std::string& text) {
    kvl::LogScopeGuard scope("EPOS");
    KLOG_INFO("Redial request from HS {}", text);
    emit(hi::kEventRedial);
}

void DeviceInterfaceEpos::onProductInformation(const std::string& name,
                                               const std::string& version) {
    kvl::LogScopeGuard scope("EPOS SDK");
    KLOG_INFO("Product Name: {} Product Version : {}", name, version);
}

}  // namespace epos
