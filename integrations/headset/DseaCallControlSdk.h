#pragma once

// The interface of the EPOS call-control SDK as the headset integration uses it: a shared library
// loaded at run time that exports CreateCallControlInstance with C linkage. The softphone hands the
// factory its identity, a listener for headset and call events and a logger for the SDK's own log
// lines; the SDK answers with an instance, which gives the version text and the call-control
// object that every request goes to. The listener and the logger are called on threads of the SDK.
//
// Strings pass as standard strings by reference and the call control as a standard shared pointer,
// so the library is built with the same C++ standard library as the program.

#include <memory>
#include <string>

namespace dsea::callcontrol::sdk {

// Who drives the SDK.
struct SoftphoneInfo {
    std::string name;
    std::string vendor;
    std::string version;
};

// A headset as the SDK reports it: its identifier and its display name.
struct HeadsetInfo {
    std::string id;
    std::string name;
};

// The SDK's log lines.
class ILogger {
  public:
    virtual ~ILogger() = default;
    virtual void log(int type, const std::string& message) = 0;
};

// Headset and call events, in the order the SDK declares them.
class ICallControlListener {
  public:
    virtual ~ICallControlListener() = default;
    // 0 logged out, 1 logged in standalone, 2 logged in with the SDK service, 3 connecting.
    virtual void onLoginStatus(int status) = 0;
    virtual void onHeadsetAvailable(const HeadsetInfo& headset) = 0;
    virtual void onHeadsetRemoved(const HeadsetInfo& headset) = 0;
    virtual void onHeadsetConnected(const HeadsetInfo& headset) = 0;
    virtual void onHeadsetDisconnected(const HeadsetInfo& headset) = 0;
    virtual void onCallAccepted(const std::string& callId) = 0;
    virtual void onCallHeld(const std::string& callId) = 0;
    virtual void onCallResumed(const std::string& callId) = 0;
    virtual void onCallEnded(const std::string& callId) = 0;
    virtual void onCallRejected(const std::string& callId) = 0;
    virtual void onMuteStateRequested() = 0;
    virtual void onMuteStateChanged(bool muted) = 0;
    virtual void onOffHook(const std::string& text) = 0;
    virtual void onRedial(const std::string& text) = 0;
    virtual void onProductInformation(const std::string& name, const std::string& version) = 0;
};

// The requests of one softphone session.
class ICallControl {
  public:
    virtual ~ICallControl() = default;
    // Drops the SDK's pending work before a log out.
    virtual void cancelPendingRequests() = 0;
    virtual void login() = 0;
    virtual void logout() = 0;
    virtual void outgoingCall(const std::string& callId) = 0;
    virtual void incomingCall(const std::string& callId) = 0;
    virtual void callActive(const std::string& callId) = 0;
    virtual void holdCall(const std::string& callId) = 0;
    virtual void endCall(const std::string& callId) = 0;
    // active false with an empty identifier lets go of the active headset.
    virtual void setActiveDevice(bool active, const std::string& headsetId) = 0;
    virtual void mute(bool muted) = 0;
    virtual void requestSystemInformation() = 0;
    virtual void extendedRequest1(const std::string& request) = 0;
    virtual void extendedRequest2(const std::string& request) = 0;
    virtual void setPresence(const std::string& presence) = 0;
    virtual void setDoNotDisturb(bool on) = 0;
};

// What the factory returns; deleted by the softphone when it is done with the SDK.
class ICallControlSdk {
  public:
    virtual ~ICallControlSdk() = default;
    virtual std::shared_ptr<ICallControl> callControl() = 0;
    virtual std::string version() = 0;
};

// The factory's name and type; reserved must be null.
constexpr const char* kFactoryName = "CreateCallControlInstance";
using CreateCallControlInstanceFn = ICallControlSdk* (*)(const SoftphoneInfo& softphone,
                                                         ICallControlListener* listener,
                                                         ILogger* logger, void* reserved);

}  // namespace dsea::callcontrol::sdk

extern "C" dsea::callcontrol::sdk::ICallControlSdk* CreateCallControlInstance(
    const dsea::callcontrol::sdk::SoftphoneInfo& softphone,
    dsea::callcontrol::sdk::ICallControlListener* listener, dsea::callcontrol::sdk::ILogger* logger,
    void* reserved);
