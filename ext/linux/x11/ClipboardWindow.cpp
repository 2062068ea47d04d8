#include "ext/linux/x11/ClipboardWindow.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

#include "ext/Clock.h"
#include "ext/linux/x11/X11Connection.h"
#include "logging/Log.h"

namespace ext::x11 {

namespace {

constexpr const char* kWindowName = "com.tavrin.desktop-integration.clipboard_window";
// Content larger than this goes to a requestor in pieces of this size (the INCR protocol); every
// server takes requests of this size.
constexpr std::size_t kChunkBytes = 256 * 1024;
// A requestor that takes no piece for this long has given up.
constexpr std::int64_t kTransferTimeoutMs = 10000;
constexpr std::int64_t kPollMs = 20;

}  // namespace

std::size_t SelectionEntry::itemSize() const {
    return format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
}

struct ClipboardWindow::Request {
    enum Kind { Own, Disown } kind = Own;
    Atom selection = 0;
    std::vector<SelectionEntry> entries;
    bool done = false;
    bool result = false;
};

struct ClipboardWindow::Transfer {
    Window requestor = 0;
    Atom property = 0;
    std::shared_ptr<const SelectionEntry> entry;
    std::size_t offset = 0;  // items sent
    kvl::TimePoint lastActivity;
};

ClipboardWindow& ClipboardWindow::instance(bool start) {
    static ClipboardWindow window;
    static std::once_flag started;
    if (start)
        std::call_once(started, [] { window.start(); });
    return window;
}

ClipboardWindow::~ClipboardWindow() {
    stop();
}

void ClipboardWindow::start() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = true;
    }
    try {
        thread_ = std::thread(&ClipboardWindow::run, this);
    } catch (...) {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = false;
        throw;
    }
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return ready_; });
}

void ClipboardWindow::stop() {
    stop_ = true;
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

bool ClipboardWindow::own(Atom selection, std::vector<SelectionEntry> entries) {
    auto request = std::make_shared<Request>();
    request->kind = Request::Own;
    request->selection = selection;
    request->entries = std::move(entries);
    return post(request);
}

bool ClipboardWindow::disown(Atom selection) {
    auto request = std::make_shared<Request>();
    request->kind = Request::Disown;
    request->selection = selection;
    return post(request);
}

bool ClipboardWindow::post(const std::shared_ptr<Request>& request) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!running_ || window() == 0)
        return false;
    requests_.push_back(request);
    // The thread takes requests at least every poll step; it answers each before it ends.
    changed_.wait(guard, [&] { return request->done; });
    return request->result;
}

void ClipboardWindow::run() {
    kvl::LogScopeGuard scope("clipboard");
    KLOG_INFO("START clipboard window thread");
    x_ = std::make_unique<X11Connection>();
    const Window window = createWindow();
    {
        std::lock_guard<std::mutex> guard(lock_);
        window_ = window;
        ready_ = true;
    }
    changed_.notify_all();
    while (window != 0 && !stop_ && !x_->lost())
        serveOnce();
    closeWindow(window);
    KLOG_INFO("STOP clipboard window thread");
}

Window ClipboardWindow::createWindow() {
    Window window = 0;
    if (x_->isOpen()) {
        Display* display = x_->display();
        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;
        x_->beginTrap();
        window = XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, 0, InputOnly,
                               CopyFromParent, CWEventMask, &attributes);
        if (x_->endTrap() != 0)
            window = 0;
        if (window != 0) {
            XStoreName(display, window, kWindowName);
            XClassHint hint{const_cast<char*>(kWindowName), const_cast<char*>(kWindowName)};
            XSetClassHint(display, window, &hint);
            XFlush(display);
        }
    }
    if (window != 0)
        KLOG_INFO("helper window has been created");
    else
        KLOG_ERROR("couldn't create helper window (X display '{}')", x_->name());
    return window;
}

void ClipboardWindow::serveOnce() {
    handleRequests();
    Display* display = x_->display();
    while (!x_->lost() && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handleEvent(event);
    }
    transfers_.erase(std::remove_if(transfers_.begin(), transfers_.end(),
                                    [](const Transfer& t) {
                                        return kvl::hasElapsedMs(t.lastActivity,
                                                                 kTransferTimeoutMs);
                                    }),
                     transfers_.end());
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(kPollMs));
}

void ClipboardWindow::closeWindow(Window window) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = false;
        window_ = 0;
        for (const auto& request : requests_)
            request->done = true;
        requests_.clear();
    }
    changed_.notify_all();
    if (window != 0 && !x_->lost()) {
        XDestroyWindow(x_->display(), window);
        XSync(x_->display(), False);
        KLOG_INFO("helper window has been destroyed");
    }
    owned_.clear();
    transfers_.clear();
    x_.reset();
}

void ClipboardWindow::handleRequests() {
    std::deque<std::shared_ptr<Request>> requests;
    {
        std::lock_guard<std::mutex> guard(lock_);
        requests.swap(requests_);
    }
    if (requests.empty())
        return;
    Display* display = x_->display();
    const Window window = window_.load();
    for (const auto& request : requests) {
        bool result = false;
        const Time time = serverTime();
        if (request->kind == Request::Own) {
            XSetSelectionOwner(display, request->selection, window, time);
            result = XGetSelectionOwner(display, request->selection) == window;
            if (result) {
                Owned& owned = owned_[request->selection];
                owned.time = time;
                owned.entries.clear();
                for (SelectionEntry& entry : request->entries)
                    owned.entries.push_back(
                        std::make_shared<const SelectionEntry>(std::move(entry)));
            } else {
                KLOG_DEBUG("the server did not grant selection {}", request->selection);
            }
        } else {
            XSetSelectionOwner(display, request->selection, 0, time);
            owned_.erase(request->selection);
            result = true;
        }
        XFlush(display);
        std::lock_guard<std::mutex> guard(lock_);
        request->result = result;
        request->done = true;
    }
    changed_.notify_all();
}

void ClipboardWindow::handleEvent(XEvent& event) {
    switch (event.type) {
        case SelectionClear:
            // Another program took the selection over: its content is no longer ours to give.
            owned_.erase(event.xselectionclear.selection);
            break;
        case SelectionRequest:
            answer(event.xselectionrequest);
            break;
        case PropertyNotify:
            continueTransfer(event.xproperty);
            break;
        default:
            break;
    }
}

void ClipboardWindow::answer(const XSelectionRequestEvent& request) {
    Display* display = x_->display();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = 0;
    // Requestors of the old protocol name no property: the target is the property then.
    const Atom property = request.property != 0 ? request.property : request.target;

    const auto owned = owned_.find(request.selection);
    if (owned != owned_.end() && request.owner == window_.load()) {
        const Atom targets = XInternAtom(display, "TARGETS", False);
        const Atom timestamp = XInternAtom(display, "TIMESTAMP", False);
        x_->beginTrap();
        if (request.target == targets) {
            std::vector<long> atoms{static_cast<long>(targets), static_cast<long>(timestamp)};
            for (const auto& entry : owned->second.entries)
                atoms.push_back(static_cast<long>(entry->target));
            XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(atoms.data()),
                            static_cast<int>(atoms.size()));
            reply.property = property;
        } else if (request.target == timestamp) {
            const long time = static_cast<long>(owned->second.time);
            XChangeProperty(display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&time), 1);
            reply.property = property;
        } else {
            for (const auto& entry : owned->second.entries) {
                if (entry->target == request.target) {
                    if (deliver(request, property, entry))
                        reply.property = property;
                    break;
                }
            }
        }
        if (x_->endTrap() != 0)
            reply.property = 0;
    }
    x_->beginTrap();
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    x_->endTrap();
}

bool ClipboardWindow::deliver(const XSelectionRequestEvent& request, Atom property,
                              const std::shared_ptr<const SelectionEntry>& entry) {
    Display* display = x_->display();
    const std::size_t wireItem = static_cast<std::size_t>(entry->format / 8);
    if (entry->items() * wireItem <= kChunkBytes) {
        XChangeProperty(display, request.requestor, property, entry->type, entry->format,
                        PropModeReplace, entry->data.data(), static_cast<int>(entry->items()));
        return true;
    }
    // The requestor deletes the property to ask for each next piece.
    XSelectInput(display, request.requestor, PropertyChangeMask);
    const long size = static_cast<long>(entry->items() * wireItem);
    XChangeProperty(display, request.requestor, property, XInternAtom(display, "INCR", False), 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
    Transfer transfer;
    transfer.requestor = request.requestor;
    transfer.property = property;
    transfer.entry = entry;
    kvl::stampNow(transfer.lastActivity);
    transfers_.push_back(std::move(transfer));
    return true;
}

void ClipboardWindow::continueTransfer(const XPropertyEvent& event) {
    if (event.state != PropertyDelete)
        return;
    const auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
        return t.requestor == event.window && t.property == event.atom;
    });
    if (it == transfers_.end())
        return;
    Display* display = x_->display();
    const SelectionEntry& entry = *it->entry;
    const std::size_t chunkItems = kChunkBytes / static_cast<std::size_t>(entry.format / 8);
    const std::size_t count = std::min(chunkItems, entry.items() - it->offset);
    x_->beginTrap();
    // The last piece is empty: it tells the requestor that the content is complete.
    XChangeProperty(display, it->requestor, it->property, entry.type, entry.format, PropModeReplace,
                    entry.data.data() + it->offset * entry.itemSize(), static_cast<int>(count));
    const bool gone = x_->endTrap() != 0;
    it->offset += count;
    kvl::stampNow(it->lastActivity);
    if (count == 0 || gone) {
        x_->beginTrap();
        XSelectInput(display, it->requestor, NoEventMask);
        x_->endTrap();
        transfers_.erase(it);
    }
}

Time ClipboardWindow::serverTime() {
    // A property change is stamped by the server: append nothing and read the notification's time.
    Display* display = x_->display();
    const Window window = window_.load();
    const Atom stamp = XInternAtom(display, "KORVEL_TIMESTAMP", False);
    XChangeProperty(display, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(display);
    kvl::TimePoint start;
    kvl::stampNow(start);
    while (!x_->lost() && !kvl::hasElapsedMs(start, 1000)) {
        XEvent event;
        if (XCheckTypedWindowEvent(display, window, PropertyNotify, &event)) {
            if (event.xproperty.atom == stamp)
                return event.xproperty.time;
            handleEvent(event);
            continue;
        }
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(kPollMs));
        XPending(display);
    }
    return CurrentTime;
}

}  // namespace ext::x11
