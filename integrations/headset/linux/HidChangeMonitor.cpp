#include "integrations/headset/linux/HidChangeMonitor.h"

#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "integrations/headset/linux/HidSysfs.h"
#include "logging/Log.h"
#include "logging/Logger.h"

namespace hi {

namespace {

constexpr int kStepMs = 200;

// What the comparison compares: the nodes and the devices behind them.
std::vector<std::pair<std::string, std::string>> nodeSignature(const std::string& root) {
    std::vector<std::pair<std::string, std::string>> signature;
    for (const HidNodeInfo& node : listHidrawNodes(root))
        signature.emplace_back(node.node, node.deviceId);
    return signature;
}

bool udevDaemonRuns() {
    return ::access("/run/udev/control", F_OK) == 0;
}

}  // namespace

HidChangeMonitor::HidChangeMonitor(std::string root, std::function<void()> onChange, int intervalMs)
    : root_(std::move(root)), onChange_(std::move(onChange)), intervalMs_(intervalMs) {
    if (root_ == "/" && udevDaemonRuns()) {
        udev* context = udev_new();
        udev_monitor* monitor = context ? udev_monitor_new_from_netlink(context, "udev") : nullptr;
        if (monitor &&
            udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) == 0 &&
            udev_monitor_enable_receiving(monitor) == 0) {
            udev_ = context;
            monitor_ = monitor;
        } else {
            KLOG_WARN("no udev monitor on hidraw; HID devices are looked for every {} ms",
                      intervalMs_);
            if (monitor)
                udev_monitor_unref(monitor);
            if (context)
                udev_unref(context);
        }
    }
    // Changes from now on count, also those before the thread's first comparison.
    if (!monitor_)
        initial_ = nodeSignature(root_);
    thread_ = std::thread([this] { run(); });
}

HidChangeMonitor::~HidChangeMonitor() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (monitor_)
        udev_monitor_unref(static_cast<udev_monitor*>(monitor_));
    if (udev_)
        udev_unref(static_cast<udev*>(udev_));
}

bool HidChangeMonitor::pause(int ms) {
    kvl::sleepUnlessStopped(ms, stop_);
    return !stop_;
}

void HidChangeMonitor::run() {
    kvl::LogScopeGuard scope("headset");
    try {
        if (monitor_)
            runUdev();
        else
            runComparison();
    } catch (const std::exception& e) {
        KLOG_ERROR("HID change monitor stopped: {}", e.what());
    }
}

void HidChangeMonitor::runUdev() {
    auto* monitor = static_cast<udev_monitor*>(monitor_);
    // The stop flag's descriptor ends the wait as the flag is set; without one, the flag is looked
    // at every step.
    const int stopFd = stop_.descriptor();
    pollfd entries[2] = {{udev_monitor_get_fd(monitor), POLLIN, 0}, {stopFd, POLLIN, 0}};
    while (!stop_) {
        entries[0].revents = 0;
        if (::poll(entries, stopFd >= 0 ? 2 : 1, stopFd >= 0 ? -1 : kStepMs) <= 0 ||
            entries[0].revents == 0)
            continue;
        bool changed = false;
        while (udev_device* device = udev_monitor_receive_device(monitor)) {
            const char* action = udev_device_get_action(device);
            KLOG_DEBUG("hidraw {}: {}", action ? action : "?",
                       udev_device_get_sysname(device) ? udev_device_get_sysname(device) : "?");
            changed = true;
            udev_device_unref(device);
        }
        if (changed && onChange_)
            onChange_();
    }
}

void HidChangeMonitor::runComparison() {
    auto last = std::move(initial_);
    while (pause(intervalMs_)) {
        auto now = nodeSignature(root_);
        if (now != last) {
            last = std::move(now);
            if (onChange_)
                onChange_();
        }
    }
}

}  // namespace hi
