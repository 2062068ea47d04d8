#include "gui/HeadlessAppGui.h"

#include "logging/Log.h"

namespace gui {

HeadlessAppGui::HeadlessAppGui(AppCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

void HeadlessAppGui::run(int, char**) {
    KLOG_INFO("no desktop GUI in this session: running headless");
    std::unique_lock<std::mutex> lock(mutex);
    while (!quit) {
        queued = false;
        lock.unlock();
        if (callbacks_.drain)
            callbacks_.drain();
        lock.lock();
        // With nothing queued the loop sleeps until an action or the close; an action that comes
        // while a drain runs is drained in the next round.
        wake.wait(lock, [this] { return quit || queued; });
    }
}

void HeadlessAppGui::actionQueued() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        queued = true;
    }
    wake.notify_all();
}

void HeadlessAppGui::closeAll() {
    std::lock_guard<std::mutex> lock(mutex);
    quit = true;
    wake.notify_all();
}

void HeadlessAppGui::setIconType(IconType type) {
    icon = type;
    KLOG_DEBUG("tray icon type {}", static_cast<int>(type));
}

void HeadlessAppGui::setPresence(const std::string& presence) {
    shownPresence = presence;
    KLOG_DEBUG("tray presence '{}'", presence);
}

void HeadlessAppGui::setMenuItems(const std::string& owner, ClickHandler click, MenuFiller fill) {
    std::lock_guard<std::mutex> lock(menuMutex);
    if (!click && !fill) {
        menuOwners.erase(owner);
        return;
    }
    menuOwners.emplace(owner, std::make_pair(std::move(click), std::move(fill)));
}

bool HeadlessAppGui::hasMenuOwner(const std::string& owner) const {
    std::lock_guard<std::mutex> lock(menuMutex);
    return menuOwners.count(owner) != 0;
}

void HeadlessAppGui::showConnectionAlert(const std::string& origin) {
    KLOG_WARN("nobody to ask whether origin '{}' may connect: answered no", origin);
    if (callbacks_.connectionAnswer)
        callbacks_.connectionAnswer(origin, ConsentAnswer::Unanswered);
}

void HeadlessAppGui::showControlRequest(const std::string& origin, ControlAnswerHandler answer) {
    KLOG_WARN("nobody to ask whether origin '{}' may control the desktop: answered no", origin);
    if (answer)
        answer(ControlAnswer::Unanswered);
}

void HeadlessAppGui::showAllowControlWindow() {
    KLOG_INFO("no desktop GUI: the remote-control request is not shown");
}

void HeadlessAppGui::showRestrictedRecordingWindow() {
    KLOG_INFO("no desktop GUI: the recording permission window is not shown");
}

void HeadlessAppGui::showStopScreenSharingWindow() {
    KLOG_INFO("no desktop GUI: the stop-screen-sharing window is not shown");
}

void HeadlessAppGui::closeStopScreenSharingWindow() {}

void HeadlessAppGui::setApplePermissions(bool, bool) {
    KLOG_INFO("no desktop GUI: the permissions window is not shown");
}

void HeadlessAppGui::onHeadsetUpdateCommand(HeadsetUpdateCommands, const nlohmann::json&) {}

void HeadlessAppGui::showNotification(const std::string& title, const std::string& message,
                                      kvl::NotificationIcon) {
    KLOG_INFO("no desktop GUI: the notification '{}' ({}) is not shown", title, message);
}

}  // namespace gui
