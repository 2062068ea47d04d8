#include "integrations/headset/DeviceInterface.h"

#include <algorithm>

namespace hi {

DeviceInterface::DeviceInterface(std::function<void(int)> callback)
    : eventCallback(std::move(callback)) {}

DeviceInterface::~DeviceInterface() = default;

bool DeviceInterface::login() {
    return false;
}

bool DeviceInterface::logout() {
    return false;
}

bool DeviceInterface::setActiveDevice(std::string) {
    return false;
}

bool DeviceInterface::auxRequestA(std::string) {
    return false;
}

bool DeviceInterface::auxRequestB(std::string) {
    return false;
}

bool DeviceInterface::requestSystemInformation() {
    return false;
}

std::string DeviceInterface::makeCallId(std::string given) {
    std::lock_guard<std::mutex> lock(callIdMutex);
    if (!given.empty()) {
        currentCallId = std::move(given);
    } else {
        ++callIdCounter;
        currentCallId = callIdPrefix + std::to_string(callIdCounter);
    }
    return currentCallId;
}

std::string DeviceInterface::useCallId(std::string given) {
    std::lock_guard<std::mutex> lock(callIdMutex);
    if (!given.empty() && given != currentCallId)
        currentCallId = std::move(given);
    return currentCallId;
}

void DeviceInterface::addDevice(std::string id, std::string name) {
    std::lock_guard<std::mutex> lock(devicesMutex);
    const bool listed = std::any_of(sdkDevices.begin(), sdkDevices.end(),
                                    [&](const SdkDevice& device) { return device.second == id; });
    if (!listed)
        sdkDevices.emplace_back(std::move(name), std::move(id));
}

void DeviceInterface::removeDevice(std::string id, std::string) {
    std::lock_guard<std::mutex> lock(devicesMutex);
    const auto found = std::find_if(sdkDevices.begin(), sdkDevices.end(),
                                    [&](const SdkDevice& device) { return device.second == id; });
    if (found != sdkDevices.end())
        sdkDevices.erase(found);
    if (activeSdkDeviceId == id) {
        activeSdkDeviceName.clear();
        activeSdkDeviceId.clear();
    }
}

bool DeviceInterface::hasDevice(std::string id, std::string name) {
    std::lock_guard<std::mutex> lock(devicesMutex);
    return std::any_of(sdkDevices.begin(), sdkDevices.end(), [&](const SdkDevice& device) {
        return device.second == id && device.first == name;
    });
}

DeviceInterface::SdkDevice DeviceInterface::findDeviceLocked(const std::string& part) const {
    SdkDevice found;
    if (part.empty())
        return found;
    for (const SdkDevice& device : sdkDevices)
        if (device.first.find(part) != std::string::npos ||
            device.second.find(part) != std::string::npos)
            found = device;
    return found;
}

DeviceInterface::SdkDevice DeviceInterface::findDevice(std::string part) {
    std::lock_guard<std::mutex> lock(devicesMutex);
    return findDeviceLocked(part);
}

bool DeviceInterface::selectEposDevice(std::string shortName, std::string serial) {
    std::string activeName, activeId;
    {
        std::lock_guard<std::mutex> lock(devicesMutex);
        activeName = activeSdkDeviceName;
        activeId = activeSdkDeviceId;
    }
    if (!serial.empty()) {
        if (activeId.find(serial) != std::string::npos)
            return true;
        const SdkDevice bySerial = findDevice(serial);
        if (!bySerial.second.empty())
            return setActiveDevice(bySerial.second);
    }
    // Every id contains the empty text: a device without short name takes the SDK's active
    // headset, or the absence of one, as its own.
    if (shortName == activeName || activeId.find(shortName) != std::string::npos)
        return true;
    return setActiveDevice(findDevice(shortName).second);
}

std::string DeviceInterface::currentCall() {
    std::lock_guard<std::mutex> lock(callIdMutex);
    return currentCallId;
}

DeviceInterface::SdkDevice DeviceInterface::activeDevice() {
    std::lock_guard<std::mutex> lock(devicesMutex);
    return {activeSdkDeviceName, activeSdkDeviceId};
}

std::vector<DeviceInterface::SdkDevice> DeviceInterface::devices() {
    std::lock_guard<std::mutex> lock(devicesMutex);
    return sdkDevices;
}

}  // namespace hi
