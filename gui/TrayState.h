#pragma once

// What the tray icon shows and what its menu holds, apart from the GUI library: the tray
// application keeps one TrayIconState and draws whatever it says; the menu is built from
// menuLines. Single-threaded (the GUI thread); plain values.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gui/MenuItems.h"

namespace cfg {
class LiveConfig;
}

namespace gui {

// The picture drawn in the icon's lower right quarter.
enum class PresencePicture { None, Available, Away, Dnd };

class TrayIconState {
  public:
    // The base pictures by type: 3 the app, 4 q-lark, 5 online.
    static constexpr std::int32_t kApp = 3;
    static constexpr std::int32_t kQLark = 4;
    static constexpr std::int32_t kOnline = 5;

    // The first picture once the icon exists: the app picture. True when it must be drawn.
    bool showApp();
    // An icon request (IconType values; anything else means the app picture). True when the icon
    // must be drawn again.
    bool setIconType(std::int32_t type);
    // "available", "away" or "dnd"; any other text shows none. True when the icon must be drawn
    // again.
    bool setPresence(const std::string& text);

    // The type of the base picture now shown (0 before the first, then 3, 4 or 5).
    std::int32_t currentType() const { return current; }
    // The base type Restore shows (1 before the first picture, then 3 or 4).
    std::int32_t baseType() const { return base; }
    const std::string& presence() const { return presenceText; }
    PresencePicture picture() const { return overlay; }
    // Whether the presence picture is drawn on the icon (never on the online picture).
    bool drawsPresence() const { return overlay != PresencePicture::None && current != kOnline; }
    // "Tavrin Selvard", followed by " - <presence>" when one is shown.
    std::string tooltip() const;

  private:
    bool setIcon(std::int32_t type);

    std::int32_t current = 0;
    std::int32_t base = 1;
    std::string presenceText;
    PresencePicture overlay = PresencePicture::None;
};

// Where the presence picture of width overlayWidth goes on a base picture of width baseWidth (both
// coordinates): baseWidth - baseWidth / (baseWidth / overlayWidth); -1 when the base picture is
// narrower than the presence picture (nothing is drawn then).
int presenceOffset(int baseWidth, int overlayWidth);

// The menu as the GUI library is to show it.
struct MenuLine {
    enum class Kind { Item, Check, Separator, Submenu };
    Kind kind = Kind::Separator;
    // The library's id: 20100 + the entry's id (0 for separators and submenus).
    int id = 0;
    std::string text;
    bool checked = false;
    std::vector<MenuLine> children;  // a submenu's lines
};

// The ids of the tray menu: the owners' entries are 20100 + id, accepted up to 20999.
constexpr int kFirstEntryMenuId = 20100;
constexpr int kLastEntryMenuId = 20999;
constexpr int kSettingsMenuId = 20001;
constexpr int kAboutMenuId = 20002;

// The lines of the collected entries in id order: an entry with a submenu becomes a submenu, one
// with a label an item (a check item when checkable), one without a label a separator.
std::vector<MenuLine> menuLines(const MenuItems& items);
// An entry's text: its label, with "    🔋 Low" (0 to 25), "Mid" (26 to 50) or "High" (above)
// for a battery level of 0 or more.
std::string menuText(const MenuItem& item);

// The tray-icon guard: counts the starts whose icon setting did not finish ("setIconTryCount")
// and blocks the icon after the third for the program version (recorded in
// "setIconBlockVersion"); a new version tries again. reportCrash is called for the first three
// unfinished settings. Flushes the settings. True when the icon must not be set in this run.
bool isTrayIconBlocked(cfg::LiveConfig& config, const std::string& version,
                       const std::function<void()>& reportCrash);
// The icon was set: the count goes back to 0.
void markTrayIconSet(cfg::LiveConfig& config);

}  // namespace gui
