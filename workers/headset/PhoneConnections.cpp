#include "workers/headset/PhoneConnections.h"

#include <algorithm>

#include "logging/Log.h"

namespace kvl {

void PhoneConnections::setMain(const AppIdentity& sender) {
    std::lock_guard<std::mutex> guard(mutex);
    if (sender.connectionId == main)
        return;
    KLOG_INFO("Set main connection, app name: {}, ID: {}", sender.name, sender.connectionId);
    remove(sender.connectionId);
    if (!main.empty())
        others.push_back(main);
    main = sender.connectionId;
}

bool PhoneConnections::isMain(const std::string& connectionId) const {
    std::lock_guard<std::mutex> guard(mutex);
    return main.empty() || main == connectionId;
}

std::string PhoneConnections::mainConnection() const {
    std::lock_guard<std::mutex> guard(mutex);
    return main;
}

bool PhoneConnections::disconnect(const std::string& connectionId) {
    std::lock_guard<std::mutex> guard(mutex);
    remove(connectionId);
    if (main == connectionId) {
        main.clear();
        if (!others.empty()) {
            main = others.back();
            others.pop_back();
        }
    }
    return others.empty();
}

void PhoneConnections::remove(const std::string& connectionId) {
    others.erase(std::remove(others.begin(), others.end(), connectionId), others.end());
}

}  // namespace kvl
