#pragma once

// The call-control device behind which a headset SDK sits: the operations the headset device
// layer drives it with, and what every such device keeps in its base part: the call ids, the
// headsets the SDK reported and the active one, and the choice of the SDK headset that belongs to
// a HID device. The SDK's threads and the integration thread both use the base part, so the call
// ids and the headset list have their own mutexes (never held together).

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace hi {

class DeviceInterface {
  public:
    // {name, id} of a headset the SDK reported.
    using SdkDevice = std::pair<std::string, std::string>;

    explicit DeviceInterface(std::function<void(int)> eventCallback = {});
    virtual ~DeviceInterface();
    DeviceInterface(const DeviceInterface&) = delete;
    DeviceInterface& operator=(const DeviceInterface&) = delete;

    // Loads and starts the SDK.
    virtual bool init() = 0;
    virtual bool login();
    virtual bool logout();
    // An empty call id stands for the current call or a new one, as the device decides.
    virtual bool incomingCall(std::string callId) = 0;
    virtual bool outgoingCall(std::string callId) = 0;
    // The call is connected or resumed.
    virtual bool callActive(std::string callId) = 0;
    virtual bool holdCall(std::string callId) = 0;
    virtual bool endCall(std::string callId) = 0;
    virtual bool mute() = 0;
    virtual bool unmute() = 0;
    virtual bool setActiveDevice(std::string deviceId);
    // "Available", "Busy", "Away" or "DoNotDisturb".
    virtual bool setPresence(std::string presence) = 0;
    virtual bool auxRequestA(std::string request);
    virtual bool auxRequestB(std::string request);
    virtual bool requestSystemInformation();

    // The given id made current, or else a new "callId<n>"; a copy of the current id.
    std::string makeCallId(std::string given);
    // The given id made current when it is non-empty; a copy of the current id.
    std::string useCallId(std::string given);

    void addDevice(std::string id, std::string name);
    void removeDevice(std::string id, std::string name);
    bool hasDevice(std::string id, std::string name);
    // The last listed headset whose name or id contains part; empty when none (or part is empty).
    SdkDevice findDevice(std::string part);
    // Makes the SDK headset of the HID device with that short name and serial the active one;
    // true when it is (or the request went out).
    bool selectEposDevice(std::string shortName, std::string serial);

    // Copies for the log and for tests.
    std::string currentCall();
    SdkDevice activeDevice();
    std::vector<SdkDevice> devices();

  protected:
    const std::string callIdPrefix = "callId";
    std::mutex callIdMutex;
    std::uint64_t callIdCounter = 0;
    std::string currentCallId;
    const std::string softphoneName = "Korvel";
    std::function<void(int)> eventCallback;
    std::mutex devicesMutex;
    std::string activeSdkDeviceName;
    std::string activeSdkDeviceId;
    std::vector<SdkDevice> sdkDevices;

    // Unlocked halves for callers that hold the mutex.
    SdkDevice findDeviceLocked(const std::string& part) const;
};

}  // namespace hi
