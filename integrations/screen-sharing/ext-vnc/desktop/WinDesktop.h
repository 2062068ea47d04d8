#pragma once

// One shared desktop target: a display ("display:" and its position in the desktop
// configuration's list) or a window ("track:" and its X window id in decimal). Its thread follows
// the target's rectangle every 30 ms, keeps a red frame around it on the local screen and, unless
// the target is for control only, captures it every 100, 200 or 300 ms (by the measured cost) into
// the frame copy, with the pointer and short ripples of the clicks drawn in, and accumulates the
// changed areas for grabupdates. Shared by an intrusive reference count.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "integrations/screen-sharing/ext-vnc/DesktopChanges.h"
#include "integrations/screen-sharing/ext-vnc/Framebuffer.h"
#include "integrations/screen-sharing/ext-vnc/Region.h"

namespace ext::x11 {
class InputInjector;
}

namespace ss {

// What a keysym of the special-key table does: the keysym pressed for it and the modifier flag it
// sets. None for keysyms outside the table.
enum class KeyModifier { Plain, Shift, Ctrl, Alt, Delete, Windows };
struct SpecialKey {
    std::uint32_t send = 0;
    KeyModifier modifier = KeyModifier::Plain;
};
// The table row of the keysym (the first that matches); false outside the table.
bool specialKeyOf(std::uint32_t keysym, SpecialKey& out);
// The character of a keysym outside the special-key table: Unicode keysyms (bit 24) of U+0100 and
// above, Latin-1, in control-only mode the value itself, else the keysym's Unicode character; 0
// when it has none.
std::uint32_t characterOfKeysym(std::uint32_t keysym, bool controlOnly);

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

    // Remote input; the caller's thread. Nothing happens without input allowed or while a window
    // target is gone.
    // x, y relative to the target's top-left pixel; buttons: bit 0 left, bit 1 right, bit 2
    // middle. Only the buttons whose state changed are pressed or released.
    void pointerEvent(std::int32_t x, std::int32_t y, std::int32_t buttons);
    // Wheel units at the last pointer position (120 a notch, positive away from the user): one
    // click of button 4 or 5 per 120 units, the rest kept for the next call.
    void wheelEvent(std::int32_t delta);
    // An X11 keysym; down > 0 presses it.
    void keyEvent(std::uint32_t keysym, std::int32_t down);

  private:
    WinDesktop(std::string kind, std::string id, bool controlOnly);
    ~WinDesktop();
    struct Capture;
    // The desktop thread: follows the target every tick and captures it at the measured pace.
    void run();
    // The thread's X connection, image and overlay, published as capture_ for the target updates;
    // the mouse-hook thread starts before the overlay is made (none when it cannot start).
    std::thread openCapture(Capture& capture);
    // One capture into the frame copy with the ripples and the pointer drawn in; false when the
    // grab failed (a lost X connection loses the target).
    bool captureFrame(Capture& capture);
    void closeCapture(Capture& capture, std::thread& hook);
    void mouseHookThread();
    void updateTarget();
    void updateOverlay();
    void recreateBuffers();
    void drawRipples(std::uint8_t* pixels, int width, int height);
    // Input helpers, under the input mutex.
    ext::x11::InputInjector* injector();
    bool inputTarget();
    bool isForeground();
    void bringToFront();
    // Records a press or a release; false for the viewer's auto-repeat and for the release of a
    // key never pressed, which are not injected.
    bool recordKey(std::uint32_t keysym, bool down);
    // The keysym a key of the special-key table sends, its modifier flag already noted; the
    // chords the system acts on itself are not injected.
    void sendSpecialKey(ext::x11::InputInjector& injector, std::uint32_t send, bool down);
    void sendCharacter(std::uint32_t character, bool down);
    // The desktop thread's part: spare keycodes released a while ago are unbound.
    void unbindReleasedKeys();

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
    Capture* capture_ = nullptr;  // the thread's X connection and image, used under the mutex
    bool windowFound_ = false;    // the desktop thread has seen the tracked window

    // Clicks seen on the screen: {steady-clock ns, root x, root y}, in time order; written by the
    // mouse-hook thread, drawn and pruned by the capture, under the ripple mutex.
    std::mutex rippleMutex_;
    std::set<std::tuple<std::int64_t, int, int>> ripples_;
    // Set once the first target update is done (create waits for it in control-only mode).
    bool firstUpdate_ = false;
    std::condition_variable firstUpdateDone_;

    // Remote input state: the buttons and keys pressed through this object, the modifier flags
    // that the special keys set, the wheel's remainder. Guarded by the input mutex, which is never
    // taken while the desktop mutex is held; the held buttons and keys also by the desktop mutex.
    std::mutex inputMutex_;
    std::unique_ptr<ext::x11::InputInjector> injector_;
    std::int32_t lastX_ = 0, lastY_ = 0;
    std::set<int> heldButtons_;
    std::set<std::uint32_t> heldKeys_;
    bool ctrlHeld_ = false, altHeld_ = false, deleteHeld_ = false, shiftHeld_ = false,
         windowsHeld_ = false;
    std::uint32_t shiftKeysym_ = 0;  // the Shift key the remote side holds
    std::int32_t wheelRest_ = 0;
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
