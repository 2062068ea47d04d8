#include "common/desktop/Notifications.h"

#include <wx/app.h>
#include <wx/notifmsg.h>
#include <wx/string.h>

#include "logging/Log.h"

namespace kvl {

const char* notificationIconName(NotificationIcon icon) {
    switch (icon) {
        case NotificationIcon::Information:
            return "INFO";
        case NotificationIcon::Warning:
            return "WARN";
        case NotificationIcon::Error:
            return "ERROR";
    }
    return "<UNDEFINED>";
}

std::atomic<wxWindow*>& notificationParent() {
    static std::atomic<wxWindow*> parent{nullptr};
    return parent;
}

bool showNotification(const std::string& title, const std::string& message, NotificationIcon icon) {
    int flags = wxICON_INFORMATION;
    switch (icon) {
        case NotificationIcon::Information:
            flags = wxICON_INFORMATION;
            break;
        case NotificationIcon::Warning:
            flags = wxICON_WARNING;
            break;
        case NotificationIcon::Error:
            flags = wxICON_ERROR;
            break;
        default:
            KLOG_DEBUG("Unknown NotificationIcon type {}", notificationIconName(icon));
            break;
    }
    // The GUI library names the notification after its application object.
    if (!wxTheApp) {
        KLOG_WARN("couldn't show notification '{}': the GUI is not initialised", title);
        return false;
    }
    wxWindow* parent = notificationParent().load();
    wxNotificationMessage notification;
    notification.SetTitle(wxString::FromUTF8(title.data(), title.size()));
    notification.SetMessage(wxString::FromUTF8(message.data(), message.size()));
    notification.SetParent(parent);
    notification.SetFlags(flags);
    return notification.Show(wxNotificationMessage::Timeout_Auto);
}

}  // namespace kvl
