#pragma once

// Short desktop notifications (the desktop's notification service, through wxWidgets), and the
// slot in which the GUI leaves the window that notifications belong to. Part of kvl_desktop.

#include <atomic>
#include <string>

class wxWindow;

namespace kvl {

enum class NotificationIcon : int {
    Information = 0,
    Warning = 1,
    Error = 2,
};

// "INFO", "WARN", "ERROR", or "<UNDEFINED>" for any other value.
const char* notificationIconName(NotificationIcon icon);

// Shows a notification with UTF-8 title and message; the desktop decides how long it stays. True
// when the notification service accepted it. An unknown icon value shows as information. Call it
// on the GUI thread once the GUI library is initialised; before that it logs and returns false.
bool showNotification(const std::string& title, const std::string& message, NotificationIcon icon);

// The notifications' parent window: null until the GUI stores its main window, null again when
// the GUI shuts down. Written by the GUI thread only.
std::atomic<wxWindow*>& notificationParent();

}  // namespace kvl
