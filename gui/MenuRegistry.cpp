#include "gui/MenuRegistry.h"

#include <exception>
#include <utility>

#include "logging/Log.h"

namespace gui {

void MenuRegistry::setOwner(const std::string& owner, ClickHandler onClick, MenuFiller fill) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!onClick && !fill) {
        owners.erase(owner);
        return;
    }
    if (owners.count(owner) != 0)
        return;
    Owner& entry = owners[owner];
    entry.onClick = std::move(onClick);
    entry.fill = std::move(fill);
}

void MenuRegistry::callClick(const std::string& name, Owner& owner, std::uint64_t id) {
    if (!owner.onClick)
        return;
    try {
        owner.onClick(id);
    } catch (const std::exception& e) {
        KLOG_ERROR("tray menu owner '{}' failed: {}", name, e.what());
    }
}

void MenuRegistry::click(const std::string& owner, std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = owners.find(owner);
    if (it != owners.end())
        callClick(it->first, it->second, id);
}

MenuItems MenuRegistry::collect() {
    std::lock_guard<std::mutex> lock(mutex);
    MenuItems result;
    for (auto& [name, owner] : owners) {
        owner.items = MenuItems();
        owner.items.nextId = result.nextId;
        if (owner.fill) {
            try {
                owner.fill(owner.items);
            } catch (const std::exception& e) {
                KLOG_ERROR("tray menu owner '{}' failed: {}", name, e.what());
                owner.items = MenuItems();
                owner.items.nextId = result.nextId;
            }
        }
        if (owner.items.entries.empty())
            continue;
        for (const auto& entry : owner.items.entries)
            result.entries.emplace(entry.first, entry.second);
        result.nextId = owner.items.nextId;
        result.addSeparator();
    }
    return result;
}

bool MenuRegistry::clickEntry(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [name, owner] : owners) {
        if (owner.items.contains(id)) {
            callClick(name, owner, id);
            return true;
        }
    }
    return false;
}

bool MenuRegistry::activateDoubleClick() {
    collect();
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = owners.rbegin(); it != owners.rend(); ++it) {
        for (const auto& entry : it->second.items.entries) {
            if (entry.second.doubleClick && entry.first != 0) {
                callClick(it->first, it->second, entry.first);
                return true;
            }
        }
    }
    return false;
}

}  // namespace gui
