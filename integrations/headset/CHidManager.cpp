#include "integrations/headset/CHidManager.h"

#include <algorithm>

#include "logging/Log.h"

namespace hi {

CHidManager::CHidManager(HidTransport& transport) : transport_(transport) {}

CHidManager::~CHidManager() {
    RemoveAllHidDevices();
}

void CHidManager::RefreshHidDevices() {
    KLOG_TRACE("RefreshHidDevices");
    const std::vector<HidNodeInfo> nodes = transport_.listNodes();
    for (CHidAPI* device : snapshot()) {
        const auto node = std::find_if(nodes.begin(), nodes.end(), [&](const HidNodeInfo& n) {
            return n.node == device->nodePath();
        });
        // Node names are reused after unplugging: a node of another device is another device.
        if (node == nodes.end() || node->deviceId != device->deviceId())
            RemoveHidDevice(device);
    }
    for (const HidNodeInfo& node : nodes) {
        const HidDescriptorResult parsed =
            parseReportDescriptor(node.reportDescriptor.data(), node.reportDescriptor.size());
        if (!parsed.ok) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (refused_.emplace(node.node, node.deviceId).second)
                KLOG_ERROR(
                    "HID device {} ({:#06x}:{:#06x}) on {} refused: malformed report "
                    "descriptor: {}",
                    node.deviceId, node.vendorId, node.productId, node.node, parsed.error);
            continue;
        }
        for (std::size_t i = 0; i < parsed.collections.size(); ++i)
            addDevice(node, i, parsed.collections[i]);
    }
}

bool CHidManager::addDevice(const HidNodeInfo& node, std::size_t collectionIndex,
                            const HidCollection& collection) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& device : devices_)
            if (device->nodePath() == node.node && device->collectionIndex() == collectionIndex)
                return false;
    }
    auto device = std::make_unique<CHidAPI>(transport_, node, collectionIndex, collection);
    if (!device->open(false)) {
        device->destroy();
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have added it meanwhile: the first one stays.
    for (const auto& listed : devices_)
        if (listed->nodePath() == node.node && listed->collectionIndex() == collectionIndex)
            return false;
    devices_.push_back(std::move(device));
    return true;
}

bool CHidManager::RemoveHidDevice(CHidAPI* device) {
    KLOG_TRACE("RemoveHidDevice");
    if (device == nullptr)
        return true;
    std::unique_ptr<CHidAPI> owned;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = devices_.begin(); it != devices_.end();) {
            if (it->get() == device) {
                owned = std::move(*it);
                it = devices_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (owned)
        owned->close();
    return true;
}

void CHidManager::RemoveAllHidDevices() {
    KLOG_TRACE("RemoveAllHidDevices");
    std::list<std::unique_ptr<CHidAPI>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.swap(devices_);
    }
    for (auto& device : all)
        device->destroy();
}

std::vector<CHidAPI*> CHidManager::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CHidAPI*> devices;
    for (const auto& device : devices_)
        devices.push_back(device.get());
    return devices;
}

CHidAPI* CHidManager::findSubDevice(const CHidAPI* device, std::uint16_t usagePage) const {
    if (device == nullptr)
        return nullptr;
    for (CHidAPI* other : snapshot())
        if (other != device && other->isSubDevice && other->caps().usagePage == usagePage &&
            other->vendorId == device->vendorId && other->productId == device->productId)
            return other;
    return nullptr;
}

}  // namespace hi
