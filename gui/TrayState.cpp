#include "gui/TrayState.h"

#include <nlohmann/json.hpp>

#include "config/LiveConfig.h"
#include "logging/Log.h"

namespace gui {

namespace {
constexpr std::int32_t kRestore = 2;
constexpr const char* kTryCountSetting = "setIconTryCount";
constexpr const char* kBlockVersionSetting = "setIconBlockVersion";
constexpr int kBlockingTries = 3;
}  // namespace

bool TrayIconState::showApp() {
    if (current == kApp)
        return false;
    base = current = kApp;
    return true;
}

bool TrayIconState::setIcon(std::int32_t type) {
    if (type == current)
        return false;
    if (type == kQLark) {
        base = current = kQLark;
    } else if (type == kOnline) {
        current = kOnline;
    } else {
        base = current = kApp;
    }
    return true;
}

bool TrayIconState::setIconType(std::int32_t type) {
    switch (type) {
        case kRestore:
            return setIcon(base);
        case kApp:
        case kQLark:
            if (current == kOnline) {
                // The online picture stays; the following Restore shows the new base.
                base = type;
                return false;
            }
            return setIcon(type);
        case kOnline:
            return setIcon(kOnline);
        default:
            return showApp();
    }
}

bool TrayIconState::setPresence(const std::string& text) {
    if (text == presenceText)
        return false;
    presenceText = text;
    if (text == "available") {
        overlay = PresencePicture::Available;
    } else if (text == "away") {
        overlay = PresencePicture::Away;
    } else if (text == "dnd") {
        overlay = PresencePicture::Dnd;
    } else {
        overlay = PresencePicture::None;
        presenceText.clear();
    }
    return true;
}

std::string TrayIconState::tooltip() const {
    std::string text = "Tavrin Selvard";
    if (!presenceText.empty())
        text += fmt::format(" - {}", presenceText);
    return text;
}

int presenceOffset(int baseWidth, int overlayWidth) {
    if (overlayWidth <= 0 || baseWidth < overlayWidth)
        return -1;
    return baseWidth - baseWidth / (baseWidth / overlayWidth);
}

std::string menuText(const MenuItem& item) {
    if (item.battery < 0)
        return item.label;
    const char* level = item.battery <= 25 ? "Low" : item.battery <= 50 ? "Mid" : "High";
    return item.label + "    \xF0\x9F\x94\x8B " + level;
}

std::vector<MenuLine> menuLines(const MenuItems& items) {
    std::vector<MenuLine> lines;
    for (const auto& [id, item] : items.entries) {
        MenuLine line;
        if (!item.submenu.entries.empty()) {
            line.kind = MenuLine::Kind::Submenu;
            line.text = item.label;
            line.children = menuLines(item.submenu);
        } else if (!item.label.empty()) {
            line.kind = item.checkable ? MenuLine::Kind::Check : MenuLine::Kind::Item;
            line.id = kFirstEntryMenuId + static_cast<int>(id);
            line.text = menuText(item);
            line.checked = item.checkable && item.checked;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

bool isTrayIconBlocked(cfg::LiveConfig& config, const std::string& version,
                       const std::function<void()>& reportCrash) {
    const nlohmann::json stored = config.get(kTryCountSetting, 0);
    const std::int64_t tries = stored.is_number_integer() ? stored.get<std::int64_t>() : 0;
    // Raised before the icon is set; a crash while it is set leaves it raised.
    config.set(kTryCountSetting, tries + 1);
    if (tries != 0)
        KLOG_ERROR("Couldn't set app icon");
    if (tries >= 1 && tries <= kBlockingTries && reportCrash)
        reportCrash();
    bool blocked = tries >= kBlockingTries;
    if (blocked) {
        const nlohmann::json blockedFor = config.get(kBlockVersionSetting, "");
        const std::string blockedVersion =
            blockedFor.is_string() ? blockedFor.get<std::string>() : std::string();
        if (blockedVersion != version) {
            config.set(kBlockVersionSetting, version);
            if (!blockedVersion.empty()) {
                // Blocked for another version: this one tries again.
                config.set(kTryCountSetting, 1);
                blocked = false;
            }
        }
    }
    config.flush();
    return blocked;
}

void markTrayIconSet(cfg::LiveConfig& config) {
    config.set(kTryCountSetting, 0);
}

}  // namespace gui
