#pragma once

// The tray menu's owners: each contributes a filler and a click handler under its name. The tray
// application collects every owner's entries each time the menu opens and sends a chosen entry
// back to the owner that contributed it. Every operation holds the registry's mutex for its whole
// duration, also while it calls an owner, so owners must not call back into the registry.
//
// An owner's filler or click handler that throws is caught and logged ("tray menu owner '{}'
// failed: {}"); a failed filler contributes no entries, and the menu opens with the other owners.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "gui/AppGui.h"
#include "gui/MenuItems.h"

namespace gui {

class MenuRegistry {
  public:
    // Registers an owner; an owner already registered keeps its first functions (the new ones are
    // discarded); two empty functions remove the owner.
    void setOwner(const std::string& owner, ClickHandler onClick, MenuFiller fill);
    // The owner's click handler with the id, when the owner exists and has one.
    void click(const std::string& owner, std::uint64_t id);
    // Every owner's entries in owner-name order, each owner's block closed by a separator; the
    // top-level ids run on across owners from 1.
    MenuItems collect();
    // A chosen menu entry: the first owner (in name order) whose entries of the last collection
    // contain the id gets it; false when none does.
    bool clickEntry(std::uint64_t id);
    // collect, then the first entry flagged for the double click (owners in descending name order,
    // top-level entries in ascending id order) goes to its owner; false when none is flagged.
    bool activateDoubleClick();

  private:
    struct Owner {
        MenuItems items;
        ClickHandler onClick;
        MenuFiller fill;
    };
    // Calls the owner's click handler, catching what it throws. Under the mutex.
    static void callClick(const std::string& name, Owner& owner, std::uint64_t id);

    std::mutex mutex;
    std::map<std::string, Owner> owners;
};

}  // namespace gui
