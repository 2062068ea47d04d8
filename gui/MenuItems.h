#pragma once

// The tray menu entries one owner contributes. The tray application gives each owner's filler a
// fresh set, builds the menu from the collected sets and hands a chosen entry's id to the owner's
// click handler.

#include <cstdint>
#include <map>
#include <string>

namespace gui {

struct MenuItem;

class MenuItems {
  public:
    MenuItems();
    MenuItems(const MenuItems& other);
    MenuItems(MenuItems&& other) noexcept;
    MenuItems& operator=(const MenuItems& other);
    MenuItems& operator=(MenuItems&& other) noexcept;
    ~MenuItems();

    // A plain entry under nextId (chosen by a double click on the tray icon when doubleClick is set
    // and no earlier entry has the flag); gives its id and advances nextId.
    std::uint64_t addEntry(const std::string& label, bool doubleClick = false);
    // A checkable entry under nextId; gives its id and advances nextId.
    std::uint64_t addCheckEntry(const std::string& label, bool checked);
    // A separator (an entry with an empty label) under nextId; gives the advanced nextId, the id
    // of the entry that follows it.
    std::uint64_t addSeparator();
    // Whether an entry, or recursively the submenu of an entry, has the id.
    bool contains(std::uint64_t id) const;

    // The id the next added entry receives; 1 in a new set.
    std::uint64_t nextId = 1;
    // The entries in menu order.
    std::map<std::uint64_t, MenuItem> entries;
};

struct MenuItem {
    std::string label;
    // A battery level in percent shown with the label; -1 shows none.
    std::int32_t battery = -1;
    bool checkable = false;
    bool checked = false;
    // The first entry with the flag is chosen by a double click on the tray icon.
    bool doubleClick = false;
    // Shown as a submenu titled with the label when it has entries; its ids are the owner's.
    MenuItems submenu;
};

}  // namespace gui
