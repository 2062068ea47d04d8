#include "gui/MenuItems.h"

#include <utility>

namespace gui {

MenuItems::MenuItems() = default;
MenuItems::MenuItems(const MenuItems& other) = default;
MenuItems::MenuItems(MenuItems&& other) noexcept
    : nextId(other.nextId), entries(std::move(other.entries)) {
    other.entries.clear();
}
MenuItems& MenuItems::operator=(const MenuItems& other) = default;
MenuItems& MenuItems::operator=(MenuItems&& other) noexcept {
    nextId = other.nextId;
    entries = std::move(other.entries);
    other.entries.clear();
    return *this;
}
MenuItems::~MenuItems() = default;

std::uint64_t MenuItems::addEntry(const std::string& label, bool doubleClick) {
    const std::uint64_t id = nextId++;
    MenuItem& item = entries[id];
    item.label = label;
    item.doubleClick = doubleClick;
    return id;
}

std::uint64_t MenuItems::addCheckEntry(const std::string& label, bool checked) {
    const std::uint64_t id = nextId++;
    MenuItem& item = entries[id];
    item.label = label;
    item.checkable = true;
    item.checked = checked;
    return id;
}

std::uint64_t MenuItems::addSeparator() {
    entries[nextId].label.clear();
    return ++nextId;
}

bool MenuItems::contains(std::uint64_t id) const {
    if (entries.count(id) != 0)
        return true;
    for (const auto& entry : entries) {
        if (!entry.second.submenu.entries.empty() && entry.second.submenu.contains(id))
            return true;
    }
    return false;
}

}  // namespace gui
