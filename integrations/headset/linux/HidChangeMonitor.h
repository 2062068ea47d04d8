#pragma once

// Tells when HID nodes come or go. On a running system with a udev daemon a udev monitor on the
// hidraw subsystem reports each change as it happens; without one (containers, fixture trees) the
// sysfs listing is compared every two seconds. The callback runs on the monitor's own thread,
// once per noticed change (a burst of udev events may give one call), and should only wake the
// thread that refreshes the device list.

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ext/Clock.h"

namespace hi {

class HidChangeMonitor {
  public:
    static constexpr int kDefaultIntervalMs = 2000;

    // Starts watching the tree under root ("/": the running system; any other root is watched by
    // comparison). A thread that cannot start throws std::system_error.
    HidChangeMonitor(std::string root, std::function<void()> onChange,
                     int intervalMs = kDefaultIntervalMs);
    // Stops and joins the thread within about 200 ms.
    ~HidChangeMonitor();
    HidChangeMonitor(const HidChangeMonitor&) = delete;
    HidChangeMonitor& operator=(const HidChangeMonitor&) = delete;

    // Whether the udev monitor is in use (else the comparison).
    bool usesUdev() const { return udev_ != nullptr; }

  private:
    void run();
    void runUdev();
    void runComparison();
    // Sleeps up to ms in short steps; false when stopping.
    bool pause(int ms);

    std::string root_;
    std::function<void()> onChange_;
    int intervalMs_;
    void* udev_ = nullptr;                                      // struct udev
    void* monitor_ = nullptr;                                   // struct udev_monitor
    std::vector<std::pair<std::string, std::string>> initial_;  // nodes and devices at the start
    kvl::StopFlag stop_;
    std::thread thread_;
};

}  // namespace hi
