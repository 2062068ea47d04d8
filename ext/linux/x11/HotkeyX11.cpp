#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "ext/display/DesktopSession.h"
#include "ext/hotkey/Hotkey.h"
#include "ext/linux/x11/X11Connection.h"
#include "logging/Log.h"

namespace {

// Modifier flags of a registration, as the hotkey log lines show them.
constexpr std::uint32_t kModAlt = 0x0001;
constexpr std::uint32_t kModControl = 0x0002;
constexpr std::uint32_t kModShift = 0x0004;
constexpr std::uint32_t kModNoRepeat = 0x4000;
constexpr std::uint32_t kUnregisterOnly = 0xFFFF;

// Keysym to virtual key, searched from the top; ranges map element by element.
struct KeysymRange {
    std::uint32_t first;
    std::uint32_t last;
    std::uint8_t firstVk;
};

constexpr KeysymRange kKeysymVkTable[] = {
    {0xFFE1, 0xFFE1, 0xA0}, {0xFFE2, 0xFFE2, 0xA1}, {0xFFE3, 0xFFE3, 0xA2}, {0xFFE4, 0xFFE4, 0xA3},
    {0xFFE9, 0xFFE9, 0xA4}, {0xFFEA, 0xFFEA, 0xA5}, {0xFF51, 0xFF54, 0x25}, {0xFF09, 0xFF09, 0x09},
    {0xFF08, 0xFF08, 0x08}, {0xFF0D, 0xFF0D, 0x0D}, {0xFF62, 0xFF62, 0x2B}, {0xFF13, 0xFF13, 0x13},
    {0xFF1B, 0xFF1B, 0x1B}, {0xFF0B, 0xFF0B, 0x0C}, {0xFFFF, 0xFFFF, 0x2E}, {0xFF50, 0xFF50, 0x24},
    {0xFF55, 0xFF56, 0x21}, {0xFF57, 0xFF57, 0x23}, {0xFF60, 0xFF60, 0x29}, {0xFF61, 0xFF61, 0x2C},
    {0xFF63, 0xFF63, 0x2D}, {0xFF6A, 0xFF6A, 0x2F}, {0xFF6B, 0xFF6B, 0x03}, {0xFF80, 0xFF80, 0x20},
    {0xFF89, 0xFF89, 0x09}, {0xFF8D, 0xFF8D, 0x0D}, {0xFF91, 0xFF94, 0x70}, {0xFF95, 0xFF95, 0x24},
    {0xFF96, 0xFF99, 0x25}, {0xFF9A, 0xFF9B, 0x21}, {0xFF9C, 0xFF9C, 0x23}, {0xFF9D, 0xFF9D, 0x0C},
    {0xFF9E, 0xFF9E, 0x2D}, {0xFF9F, 0xFF9F, 0x2E}, {0xFFBD, 0xFFBD, 0xBB}, {0xFFAA, 0xFFAF, 0x6A},
    {0xFFB0, 0xFFB9, 0x60}, {0xFFBE, 0xFFD5, 0x70}, {0xFFEB, 0xFFEC, 0x5B}, {0xFF67, 0xFF67, 0x5D},
    {0x30, 0x30, 0x30},     {0x2B, 0x2F, 0xBB},     {0x5B, 0x5D, 0xDB},     {0x3B, 0x3B, 0xBA},
    {0x27, 0x27, 0xDE},     {0x31, 0x39, 0x31},     {0x41, 0x5A, 0x41},
};

enum class Modifier { NotModifier, Ctrl, Alt, Shift };

Modifier modifierOf(std::uint8_t vk) {
    switch (vk) {
        case 0x11:
        case 0xA2:
        case 0xA3:
            return Modifier::Ctrl;
        case 0x12:
        case 0xA4:
        case 0xA5:
            return Modifier::Alt;
        case 0x10:
        case 0xA0:
        case 0xA1:
            return Modifier::Shift;
        default:
            return Modifier::NotModifier;
    }
}

std::uint32_t currentThreadId() {
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

// A message for the hotkey thread.
struct HotkeyMessage {
    enum Kind { Update, ClearAll, Quit } kind = Update;
    std::int32_t id = 0;
    std::uint32_t modifiers = 0;  // kMod* flags
    std::uint32_t vk = 0;         // the last key's virtual key, or kUnregisterOnly
    std::uint32_t keysym = 0;     // the last key as the window system knows it
};

// One grab of the hotkey thread: a key code and the modifier mask without the lock modifiers.
struct Grab {
    KeyCode keycode = 0;
    unsigned int mask = 0;
    bool operator<(const Grab& other) const {
        return std::pair(keycode, mask) < std::pair(other.keycode, other.mask);
    }
};

}  // namespace

class ExtHotkeyState {
  public:
    ExtHotkeyState();
    ~ExtHotkeyState();

    // Queues a message and wakes the thread; false (errno set) once the thread is gone.
    bool post(const HotkeyMessage& message);

    std::uint32_t threadId = 0;
    std::mutex lock;  // actions and lastId
    std::vector<ExtHotkeyAction> actions;
    std::int32_t lastId = 0;

  private:
    void run(std::mutex* readyLock, std::condition_variable* ready, bool* started);
    // The thread's steps: the display opened; the queued messages handled (false at Quit); the
    // display's events handled (false when the display went away, which leaves it closed); the
    // wait for a message or an event.
    void openDisplay();
    bool handleMessages();
    bool handleEvents();
    void waitForWork();
    void handle(const HotkeyMessage& message);
    void registerHotkey(std::int32_t id, const HotkeyMessage& message);
    void unregisterHotkey(std::int32_t id);
    void unregisterAll();
    void handleEvent(XEvent& event);
    void trigger(std::int32_t id);
    // The lock-modifier combinations every grab is made in.
    std::vector<unsigned int> lockVariants() const;
    void readLockMasks();

    // Touched by the hotkey thread alone.
    std::unique_ptr<ext::x11::X11Connection> x_;
    std::vector<std::int32_t> registeredIds_;
    std::map<std::int32_t, Grab> grabs_;  // by action id
    std::set<KeyCode> held_;              // grabbed keys pressed and not released yet
    bool detectableRepeat_ = false;
    unsigned int numLockMask_ = 0;

    std::mutex queueLock_;
    std::deque<HotkeyMessage> queue_;
    bool closed_ = false;
    int wakeFd_ = -1;
    std::thread thread_;
};

ExtHotkeyState::ExtHotkeyState() {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::mutex readyLock;
    std::condition_variable ready;
    bool started = false;
    KLOG_DEBUG("creating hotkey message thread");
    thread_ = std::thread(&ExtHotkeyState::run, this, &readyLock, &ready, &started);
    KLOG_DEBUG("waiting for hotkey thread to start");
    std::unique_lock<std::mutex> guard(readyLock);
    ready.wait(guard, [&] { return started; });
    KLOG_DEBUG("closing sync event");
}

ExtHotkeyState::~ExtHotkeyState() {
    HotkeyMessage quit;
    quit.kind = HotkeyMessage::Quit;
    post(quit);
    KLOG_DEBUG("waiting for hotkey thread to exit");
    if (thread_.joinable())
        thread_.join();
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

bool ExtHotkeyState::post(const HotkeyMessage& message) {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        if (closed_ || wakeFd_ < 0) {
            errno = EPIPE;
            return false;
        }
        queue_.push_back(message);
    }
    const std::uint64_t one = 1;
    return ::write(wakeFd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one) ||
           errno == EAGAIN;
}

void ExtHotkeyState::run(std::mutex* readyLock, std::condition_variable* ready, bool* started) {
    kvl::LogScopeGuard scope("hotkey");
    threadId = currentThreadId();
    openDisplay();
    KLOG_DEBUG("finished initializing message handling");
    {
        std::lock_guard<std::mutex> guard(*readyLock);
        *started = true;
        ready->notify_one();
    }
    while (handleMessages()) {
        if (handleEvents())
            waitForWork();
    }
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        closed_ = true;
    }
    unregisterAll();
    x_.reset();
}

void ExtHotkeyState::openDisplay() {
    x_ = std::make_unique<ext::x11::X11Connection>();
    if (!x_->isOpen()) {
        KLOG_WARN("couldn't open X display '{}': global hotkeys are unavailable", x_->name());
        return;
    }
    Bool supported = False;
    detectableRepeat_ = XkbSetDetectableAutoRepeat(x_->display(), True, &supported) && supported;
    readLockMasks();
}

bool ExtHotkeyState::handleMessages() {
    std::deque<HotkeyMessage> messages;
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        messages.swap(queue_);
    }
    for (const HotkeyMessage& message : messages) {
        if (message.kind == HotkeyMessage::Quit)
            return false;
        handle(message);
    }
    return true;
}

bool ExtHotkeyState::handleEvents() {
    const bool connected = x_->isOpen() && !x_->lost();
    while (connected && !x_->lost() && XPending(x_->display()) > 0) {
        XEvent event;
        XNextEvent(x_->display(), &event);
        handleEvent(event);
    }
    if (x_->isOpen() && x_->lost()) {
        // The grabs went with the server; later registrations fail with a log line.
        KLOG_WARN("X display '{}' went away: global hotkeys are unavailable", x_->name());
        grabs_.clear();
        held_.clear();
        x_.reset(new ext::x11::X11Connection(ext::x11::X11Connection::Closed));
        return false;
    }
    return true;
}

void ExtHotkeyState::waitForWork() {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, POLLIN, 0}};
    if (x_->isOpen() && !x_->lost())
        fds[1].fd = ConnectionNumber(x_->display());
    if (::poll(fds, 2, -1) > 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
}

void ExtHotkeyState::handle(const HotkeyMessage& message) {
    if (message.kind == HotkeyMessage::ClearAll) {
        unregisterAll();
        return;
    }
    registeredIds_.push_back(message.id);
    KLOG_DEBUG("received WM_UPDATE_HOTKEY ({}, {})", message.id, message.vk);
    unregisterHotkey(message.id);
    if (message.id != -1 && message.vk != kUnregisterOnly)
        registerHotkey(message.id, message);
}

void ExtHotkeyState::registerHotkey(std::int32_t id, const HotkeyMessage& message) {
    const std::uint32_t modifiers = message.modifiers | kModNoRepeat;
    KLOG_DEBUG("calling RegisterHotkey(NULL, {}, {:#b}, {})", id, modifiers, message.vk);
    if (!x_->isOpen() || x_->lost()) {
        KLOG_DEBUG("RegisterHotKey() failed with error {}", "no X display");
        return;
    }
    Display* display = x_->display();
    Grab grab;
    grab.keycode = XKeysymToKeycode(display, message.keysym);
    if (grab.keycode == 0) {
        KLOG_DEBUG("RegisterHotKey() failed with error {}",
                   fmt::format("no key for keysym {:#x}", message.keysym));
        return;
    }
    // X reports the state before the key itself went down: a last key that is a modifier does
    // not hold its own modifier yet.
    const KeySym own = message.keysym;
    const bool ownCtrl = own == XK_Control_L || own == XK_Control_R;
    const bool ownAlt = own == XK_Alt_L || own == XK_Alt_R;
    const bool ownShift = own == XK_Shift_L || own == XK_Shift_R;
    if ((message.modifiers & kModControl) && !ownCtrl)
        grab.mask |= ControlMask;
    if ((message.modifiers & kModAlt) && !ownAlt)
        grab.mask |= Mod1Mask;
    if ((message.modifiers & kModShift) && !ownShift)
        grab.mask |= ShiftMask;
    for (const auto& [otherId, other] : grabs_) {
        if (otherId != id && other.keycode == grab.keycode && other.mask == grab.mask) {
            KLOG_DEBUG("RegisterHotKey() failed with error {}",
                       fmt::format("the combination is registered by hotkey {}", otherId));
            return;
        }
    }
    KLOG_DEBUG("grabbing key code {} with modifiers {:#x} (keysym {:#x})", int(grab.keycode),
               grab.mask, message.keysym);
    const Window root = DefaultRootWindow(display);
    x_->beginTrap();
    for (const unsigned int locks : lockVariants())
        XGrabKey(display, grab.keycode, grab.mask | locks, root, False, GrabModeAsync,
                 GrabModeAsync);
    const int error = x_->endTrap();
    if (error != 0) {
        // All or nothing: give back the variants that were granted.
        for (const unsigned int locks : lockVariants())
            XUngrabKey(display, grab.keycode, grab.mask | locks, root);
        XFlush(display);
        KLOG_DEBUG("RegisterHotKey() failed with error {}",
                   fmt::format("{} ({})", error, x_->errorText(error)));
        return;
    }
    grabs_[id] = grab;
}

void ExtHotkeyState::unregisterHotkey(std::int32_t id) {
    const auto it = grabs_.find(id);
    if (it == grabs_.end())
        return;
    if (x_->isOpen() && !x_->lost()) {
        const Window root = DefaultRootWindow(x_->display());
        for (const unsigned int locks : lockVariants())
            XUngrabKey(x_->display(), it->second.keycode, it->second.mask | locks, root);
        XFlush(x_->display());
    }
    held_.erase(it->second.keycode);
    grabs_.erase(it);
}

void ExtHotkeyState::unregisterAll() {
    KLOG_DEBUG("Unregistering all {} hotkey actions", registeredIds_.size());
    for (const std::int32_t id : registeredIds_)
        unregisterHotkey(id);
    registeredIds_.clear();
}

std::vector<unsigned int> ExtHotkeyState::lockVariants() const {
    if (numLockMask_ == 0 || numLockMask_ == LockMask)
        return {0, LockMask};
    return {0, LockMask, numLockMask_, numLockMask_ | LockMask};
}

void ExtHotkeyState::readLockMasks() {
    numLockMask_ = 0;
    Display* display = x_->display();
    const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map)
        return;
    for (int modifier = 0; modifier < 8 && numLock != 0; ++modifier) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            if (map->modifiermap[modifier * map->max_keypermod + k] == numLock)
                numLockMask_ = 1u << modifier;
        }
    }
    XFreeModifiermap(map);
}

void ExtHotkeyState::handleEvent(XEvent& event) {
    if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        if (event.xmapping.request == MappingModifier)
            readLockMasks();
        return;
    }
    if (event.type != KeyPress && event.type != KeyRelease)
        return;
    const KeyCode keycode = static_cast<KeyCode>(event.xkey.keycode);
    if (event.type == KeyRelease) {
        // Without detectable auto-repeat a held key sends release and press pairs of one time.
        if (!detectableRepeat_ && XEventsQueued(x_->display(), QueuedAfterReading) > 0) {
            XEvent next;
            XPeekEvent(x_->display(), &next);
            if (next.type == KeyPress && next.xkey.keycode == event.xkey.keycode &&
                next.xkey.time == event.xkey.time) {
                XNextEvent(x_->display(), &next);
                return;
            }
        }
        held_.erase(keycode);
        return;
    }
    const unsigned int mask =
        event.xkey.state & ~(LockMask | numLockMask_) & (ShiftMask | ControlMask | Mod1Mask);
    for (const auto& [id, grab] : grabs_) {
        if (grab.keycode == keycode && grab.mask == mask) {
            if (!held_.insert(keycode).second) {
                KLOG_TRACE("ignoring auto-repeat of hotkey {}", id);
                return;
            }
            KLOG_DEBUG("WM_HOTKEY received");
            trigger(id);
            return;
        }
    }
}

void ExtHotkeyState::trigger(std::int32_t id) {
    std::lock_guard<std::mutex> guard(lock);
    for (const ExtHotkeyAction& action : actions) {
        if (action.id == id && action.callback)
            action.callback(action.keys.data(), action.context);
    }
}

namespace {

std::vector<std::int32_t> keyList(const std::int32_t* keys) {
    std::vector<std::int32_t> list;
    for (const std::int32_t* k = keys; *k != 0; ++k)
        list.push_back(*k);
    list.push_back(0);
    return list;
}

}  // namespace

ExtHotkeyState& ext_hotkeystate() {
    static ExtHotkeyState state;
    return state;
}

std::uint8_t ext_keysymtovk(std::uint32_t keysym) {
    for (const KeysymRange& row : kKeysymVkTable) {
        if (keysym >= row.first && keysym <= row.last)
            return static_cast<std::uint8_t>(row.firstVk + (keysym - row.first));
    }
    return 0;
}

int ext_sethotkey(const std::int32_t* keys, ExtHotkeyCallback callback, void* context) {
    if (!keys || keys[0] == 0)
        return -1;
    const std::vector<std::int32_t> list = keyList(keys);
    const std::size_t n = list.size() - 1;
    bool ctrl = false, alt = false, shift = false;
    std::uint8_t lastVk = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t vk = ext_keysymtovk(static_cast<std::uint32_t>(list[i]));
        const Modifier modifier = modifierOf(vk);
        if (i + 1 < n && modifier == Modifier::NotModifier) {
            KLOG_DEBUG("invalid modifier key {:#x}", vk);
            return -1;
        }
        bool* flag = modifier == Modifier::Ctrl    ? &ctrl
                     : modifier == Modifier::Alt   ? &alt
                     : modifier == Modifier::Shift ? &shift
                                                   : nullptr;
        if (flag && *flag) {
            KLOG_DEBUG("duplicate {} key", modifier == Modifier::Ctrl  ? "CTRL"
                                           : modifier == Modifier::Alt ? "ALT"
                                                                       : "SHIFT");
            return -1;
        }
        if (flag)
            *flag = true;
        lastVk = vk;
    }
    // A key grab of another kind of session would reach XWayland's windows only.
    if (!ext::x11_desktop_session())
        return -1;
    HotkeyMessage message;
    message.modifiers = (ctrl ? kModControl : 0) | (alt ? kModAlt : 0) | (shift ? kModShift : 0);
    message.vk = lastVk;
    message.keysym = static_cast<std::uint32_t>(list[n - 1]);

    ExtHotkeyState& state = ext_hotkeystate();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        for (const ExtHotkeyAction& action : state.actions) {
            if (action.keys == list)
                return -1;
        }
        message.id = ++state.lastId;
        state.actions.push_back({message.id, list, callback, context});
    }
    KLOG_DEBUG("sending WM_UPDATE_HOTKEY ({}, {}) to thread {}", message.id, message.vk,
               state.threadId);
    if (!state.post(message))
        KLOG_DEBUG("couldn't post thread message WM_UPDATE_HOTKEY to thread {}, error {}",
                   state.threadId, errno);
    return 0;
}

int ext_clearhotkey(const std::int32_t* keys) {
    if (!keys)
        return -1;
    const std::vector<std::int32_t> list = keyList(keys);
    ExtHotkeyState& state = ext_hotkeystate();
    HotkeyMessage message;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        auto it = state.actions.begin();
        while (it != state.actions.end() && it->keys != list)
            ++it;
        if (it == state.actions.end())
            return -1;
        message.id = it->id;
        state.actions.erase(it);
    }
    message.vk = kUnregisterOnly;
    KLOG_DEBUG("sending WM_UPDATE_HOTKEY ({}, -1)", message.id);
    state.post(message);
    return 0;
}

void ext_clearallhotkeys() {
    KLOG_DEBUG("sending WM_CLEAR_HOTKEYS");
    HotkeyMessage message;
    message.kind = HotkeyMessage::ClearAll;
    ext_hotkeystate().post(message);
}

std::vector<ExtHotkeyAction> ext_hotkeyactions() {
    ExtHotkeyState& state = ext_hotkeystate();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.actions;
}
