#pragma once

// One shared desktop target: a display ("display:" and its position in the desktop
// configuration's list) or a window ("track:" and its X window id in decimal). Its thread follows
// the target's rectangle every 30 ms and, unless the target is for control only, captures it every
// 100, 200 or 300 ms (by the measured cost) into the frame copy and accumulates the changed areas
// for grabupdates. Shared by an intrusive reference count.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "integrations/screen-sharing/ext-vnc/DesktopChanges.h"
#include "integrations/screen-sharing/ext-vnc/Framebuffer.h"
#include "integrations/screen-sharing/ext-vnc/Region.h"

namespace ss {

class WinDesktop {
  public:
    // Null for a text without ':', with an empty id or another kind. The thread error of the
    // standard library when the thread cannot start.
    static WinDesktop* create(const char* target, bool controlOnly);

    void addRef();
    void release();

    // A region the caller frees (see ChangeAccumulator::grab); under the desktop mutex.
    Region* grabupdates();

    // The desktop mutex: held to read the frame copy and the applied size.
    std::mutex& mutex() { return mutex_; }
    const Framebuffer& frame() const { return frame_; }
    std::int32_t appliedWidth() const { return applied_.width; }
    std::int32_t appliedHeight() const { return applied_.height; }
    // Added to by the owner under the desktop mutex; handed over with the next grabupdates.
    Region* changedRegion() { return changes_.changed; }

    bool targetLost() const { return targetLost_; }
    std::atomic<bool> inputAllowed{false};

  private:
    WinDesktop(std::string kind, std::string id, bool controlOnly);
    ~WinDesktop();
    void run();
    void updateTarget();
    void recreateBuffers();

    std::atomic<int> references_{1};
    std::atomic<bool> stop_{false};
    std::atomic<bool> targetLost_{false};
    const bool controlOnly_;
    const std::string kind_;
    const std::string idText_;
    const std::int64_t id_;
    VncRect target_;
    VncRect applied_;
    kvl::TimePoint overlayMoved_ = 0;
    std::mutex mutex_;
    ChangeAccumulator changes_;
    Framebuffer frame_;
    struct Capture;
    Capture* capture_ = nullptr;  // the thread's X connection and image, used under the mutex
    std::thread thread_;
};

// The owners' holder: copying adds a reference, destroying releases it.
class WinDesktopRef {
  public:
    WinDesktopRef() = default;
    explicit WinDesktopRef(WinDesktop* adopted) : desktop_(adopted) {}
    WinDesktopRef(const WinDesktopRef& other);
    WinDesktopRef& operator=(const WinDesktopRef& other);
    ~WinDesktopRef();
    WinDesktop* get() const { return desktop_; }
    WinDesktop* operator->() const { return desktop_; }
    explicit operator bool() const { return desktop_ != nullptr; }

  private:
    WinDesktop* desktop_ = nullptr;
};

}  // namespace ss
