#pragma once

// The call-control device of headsets that the EPOS call-control SDK drives. It loads the SDK
// library by name at run time, registers as the softphone "Korvel" and turns the device layer's
// requests into SDK requests; the SDK's listener and logger callbacks arrive on the SDK's threads
// and leave this object only as device event numbers through the callback.
//
// The SDK's threads use the call-control pointer, the mute flag and the saved IPC names while
// requests run on the integration thread, so these are guarded (an atomic, mutexes); SDK requests
// and device events are made with no lock held.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "ext/module/ModuleLoader.h"
#include "integrations/headset/DeviceInterface.h"
#include "integrations/headset/DseaCallControlSdk.h"

namespace epos {

// The SDK library looked up when the setting names none.
constexpr const char* kDefaultSdkLibrary = "libDseaCallControlSdk.so";
// The main setting that names the SDK library (a name for the loader's search, or a path).
constexpr const char* kSdkLibrarySetting = "eposSdkLibrary";

class DeviceInterfaceEpos : public hi::DeviceInterface,
                            public dsea::callcontrol::sdk::ILogger,
                            public dsea::callcontrol::sdk::ICallControlListener {
  public:
    explicit DeviceInterfaceEpos(std::function<void(int)> eventCallback,
                                 std::string library = kDefaultSdkLibrary);
    ~DeviceInterfaceEpos() override;

    bool init() override;
    bool login() override;
    bool logout() override;
    bool incomingCall(std::string callId) override;
    bool outgoingCall(std::string callId) override;
    bool callActive(std::string callId) override;
    bool holdCall(std::string callId) override;
    bool endCall(std::string callId) override;
    bool mute() override;
    bool unmute() override;
    bool setActiveDevice(std::string deviceId) override;
    bool setPresence(std::string presence) override;
    bool auxRequestA(std::string request) override;
    bool auxRequestB(std::string request) override;
    bool requestSystemInformation() override;

    // ILogger
    void log(int type, const std::string& message) override;

    // ICallControlListener
    void onLoginStatus(int status) override;
    void onHeadsetAvailable(const dsea::callcontrol::sdk::HeadsetInfo& headset) override;
    void onHeadsetRemoved(const dsea::callcontrol::sdk::HeadsetInfo& headset) override;
    void onHeadsetConnected(const dsea::callcontrol::sdk::HeadsetInfo& headset) override;
    void onHeadsetDisconnected(const dsea::callcontrol::sdk::HeadsetInfo& headset) override;
    void onCallAccepted(const std::string& callId) override;
    void onCallHeld(const std::string& callId) override;
    void onCallResumed(const std::string& callId) override;
    void onCallEnded(const std::string& callId) override;
    void onCallRejected(const std::string& callId) override;
    void onMuteStateRequested() override;
    void onMuteStateChanged(bool muted) override;
    void onOffHook(const std::string& text) override;
    void onRedial(const std::string& text) override;
    void onProductInformation(const std::string& name, const std::string& version) override;

    // Whether an SDK instance and its call control are held.
    bool loaded() const;
    bool muted() const { return muteFlag.load(); }
    std::set<std::string> savedIpcNames() const;

  private:
    using CallControlPtr = std::shared_ptr<dsea::callcontrol::sdk::ICallControl>;

    // A copy of the call-control pointer (null while the SDK is not loaded).
    CallControlPtr control() const;
    void emit(int event) const;
    // Ends the current call before a different one starts.
    void endOtherCall(const std::string& callId);
    bool startCall(std::string callId, bool incoming);
    bool sendMute(bool on);
    // Removes the named IPC object left by the SDK; the result is logged.
    static void removeIpcObject(const std::string& name);

    const std::string library_;
    mutable std::mutex sdkMutex;
    std::unique_ptr<dsea::callcontrol::sdk::ICallControlSdk> sdkInstance;
    CallControlPtr callControl;
    std::atomic<bool> muteFlag{false};
    std::optional<ext::ModuleLoader> module;
    mutable std::mutex ipcMutex;
    std::set<std::string> ipcNames;
};

}  // namespace epos
