#pragma once

// The tray's web-apps entries ("WebAppsHelper"): "Open <host>" for the maker's web applications
// Palvane and q-lark when they are neither installed as desktop applications nor connected now,
// but were used recently; choosing one opens the application's link in the default browser.
// Reads the "authorizedApps" setting; runs on the GUI thread only (filler and click handler).
//
// A record member of the wrong JSON type raises the JSON library's type error, which the tray's
// menu registry catches and logs. Only http and https links are opened.

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "gui/MenuItems.h"

namespace kvl {

class OpenWebAppsMenu {
  public:
    using IsAppConnected = std::function<bool(const std::string& name)>;
    using IsAppInstalled = std::function<bool(int appType)>;
    using OpenLink = std::function<int(const std::string& link)>;

    // Empty installed and open functions: the desktop apps as AppsHelper finds them, and the
    // desktop's handler (ext::shell_open).
    explicit OpenWebAppsMenu(IsAppConnected isAppConnected, IsAppInstalled isAppInstalled = {},
                             OpenLink openLink = {});

    void fill(gui::MenuItems& items);
    void onClick(std::uint64_t id);

    // From the application's record in "authorizedApps": "lastConnect" (0 when missing), the
    // Palvane record's "host" and "link" (empty when missing).
    std::int64_t lastConnectOf(const std::string& appName);
    std::string palvaneHost();
    std::string linkOf(const std::string& appName);

  private:
    // Neither installed nor connected now.
    bool mayOffer(const std::string& appName);

    IsAppConnected isAppConnected;
    IsAppInstalled isAppInstalled;
    OpenLink openLink;
    std::uint64_t palvaneEntryId = 0;
    std::uint64_t qlarkEntryId = 0;
};

// Whether a web application is offered, from the last connections (seconds since 1970, 0 when
// never) of both: within the last 30 days always; otherwise only the more recent of the two
// (Palvane on a tie); never when it never connected.
bool offerPalvane(std::int64_t qlarkLast, std::int64_t palvaneLast, std::int64_t now);
bool offerQLark(std::int64_t qlarkLast, std::int64_t palvaneLast, std::int64_t now);

}  // namespace kvl
