#pragma once

// The desktop's side of the URL scheme registration (see common/UrlSchemes.h): desktop entries,
// the defaults of mimeapps.list and the refresh of the desktop's caches. Failures are logged.

#include <string>
#include <vector>

namespace kvl::schemes {

// The two desktop entries and their defaults, for the program started by execLine.
void installDesktopEntries(const std::string& execLine, const std::string& tavrinIcon,
                           const std::string& qlarkIcon);
// Deletes the two entries and takes them out of the machine-wide defaults; other handlers stay.
void removeDesktopEntries();
// Drops the user's own defaults and associations for the schemes.
void dropUserDefaults(const std::vector<std::string>& schemes);
// Tells the desktop that handlers changed (update-desktop-database, when installed).
void notifyDesktop();

}  // namespace kvl::schemes
