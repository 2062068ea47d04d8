#include "integrations/screen-sharing/Controller.h"

#include <X11/keysym.h>

#include <cstdlib>
#include <vector>

#include "ext/Clock.h"
#include "integrations/screen-sharing/utils/WinDesktopConfiguration.h"
#include "logging/Log.h"

namespace ss {

Controller::~Controller() {
    stopControl();
}

std::int32_t Controller::startControl(bool isWindow, const std::string& id) {
    KLOG_INFO("START CONTROL target window: {}, id: {}", isWindow, id);
    const std::int64_t number = std::strtoll(id.c_str(), nullptr, 10);

    // The lists only name the target; they are read before the controller's mutex is taken.
    const std::vector<kvl::SourceInfo> displays = kvl::desktopDisplays();
    std::int64_t position = -1;
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const kvl::SourceInfo& d = displays[i];
        KLOG_INFO("DISPLAY Source id: {}, {}:{}-{}:{}, primary: {}, title: {}", d.id, d.x, d.y,
                  d.width, d.height, d.primary, d.name);
        if (static_cast<std::int64_t>(d.id) == number)
            position = static_cast<std::int64_t>(i);
    }
    bool windowFound = false;
    if (isWindow) {
        for (const kvl::SourceInfo& w : kvl::desktopWindows()) {
            KLOG_INFO("WINDOW Source id: {}, {}:{}-{}:{}, primary: {}, title: {}", w.id, w.x, w.y,
                      w.width, w.height, w.primary, w.name);
            if (static_cast<std::int64_t>(w.id) == number)
                windowFound = true;
        }
    }
    std::string target;
    if (isWindow) {
        if (!windowFound) {
            KLOG_ERROR("Application id: {} not found", id);
            return kWindowNotFound;
        }
        target = "track:" + id;
    } else {
        if (position < 0) {
            KLOG_ERROR("Display id: {} not found", id);
            return kDisplayNotFound;
        }
        target = "display:" + std::to_string(position);
    }
    KLOG_INFO("target: {}", target);

    std::lock_guard<std::mutex> lock(mutex);
    releaseHeld();
    desktop = WinDesktopRef(WinDesktop::create(target.c_str(), true));
    if (desktop)
        desktop->inputAllowed = true;
    width = height = 0;
    buttons = 0;
    heldKeys_.clear();
    return 0;
}

void Controller::releaseHeld() {
    if (!desktop)
        return;
    if (buttons != 0)
        desktop->pointerEvent(x, y, 0);
    for (std::uint32_t keysym : heldKeys_)
        desktop->keyEvent(keysym, 0);
    buttons = 0;
    heldKeys_.clear();
}

void Controller::stopControl() {
    std::lock_guard<std::mutex> lock(mutex);
    releaseHeld();
    desktop = WinDesktopRef();
}

void Controller::keyEvent(std::uint32_t keysym, bool down) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!desktop)
        return;
    desktop->keyEvent(keysym, down ? 1 : 0);
    if (down)
        heldKeys_.insert(keysym);
    else
        heldKeys_.erase(keysym);
}

void Controller::showTaskManager() {
    keyEvent(XK_Control_L, true);
    keyEvent(XK_Shift_L, true);
    keyEvent(XK_Escape, true);
    kvl::sleepMs(50);
    keyEvent(XK_Escape, false);
    keyEvent(XK_Shift_L, false);
    keyEvent(XK_Control_L, false);
}

}  // namespace ss
