#pragma once

// The HID interfaces present: one CHidAPI per top-level collection of every HID node the
// integration drives, kept open from the moment it is added, refreshed from the transport's
// listing. The list is guarded by the manager's mutex; scans work on snapshots, so the lock is
// never held across device I/O. Records are owned here; pointers from a snapshot must not be kept
// across a refresh.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "integrations/headset/CHidAPI.h"
#include "integrations/headset/HidTransport.h"

namespace hi {

class CHidManager {
  public:
    explicit CHidManager(HidTransport& transport);
    ~CHidManager();
    CHidManager(const CHidManager&) = delete;
    CHidManager& operator=(const CHidManager&) = delete;

    // Drops the records whose node is gone or now belongs to another device, then adds the
    // collections of nodes not yet listed. A node whose descriptor is refused is logged once.
    void RefreshHidDevices();
    // Adds one collection of a node unless it is listed already; false when it is not added.
    bool addDevice(const HidNodeInfo& node, std::size_t collectionIndex,
                   const HidCollection& collection);
    // Closes, unlinks and frees the device; a null pointer is ignored. Always true.
    bool RemoveHidDevice(CHidAPI* device);
    void RemoveAllHidDevices();

    std::vector<CHidAPI*> snapshot() const;
    // The first other listed sub-device of the same vendor and product on that usage page.
    CHidAPI* findSubDevice(const CHidAPI* device, std::uint16_t usagePage) const;

  private:
    HidTransport& transport_;
    mutable std::mutex mutex_;
    std::list<std::unique_ptr<CHidAPI>> devices_;
    // Descriptors already refused, by node and device, so that each is logged once.
    std::set<std::pair<std::string, std::string>> refused_;
};

}  // namespace hi
