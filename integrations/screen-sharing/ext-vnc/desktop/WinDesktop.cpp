#include "integrations/screen-sharing/ext-vnc/desktop/WinDesktop.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "ext/linux/x11/InputInjectionX11.h"
#include "ext/linux/x11/ScreenCaptureX11.h"
#include "ext/linux/x11/X11Connection.h"
#include "integrations/screen-sharing/utils/WinDesktopConfiguration.h"
#include "logging/Log.h"
#include "logging/Logger.h"
#include "utils/Clock.h"

namespace ss {

struct WinDesktop::Capture {
    std::unique_ptr<ext::x11::X11Connection> x;
    std::unique_ptr<ext::x11::ScreenCapture> image;
};

namespace {

constexpr std::int64_t kTickMs = 30;
constexpr int kSamples = 20;
constexpr std::int64_t kStartSampleMs = 150;
constexpr std::int64_t kOverlayMoveMs = 50;

bool sameRect(const VncRect& a, const VncRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace

WinDesktop* WinDesktop::create(const char* target, bool controlOnly) {
    KLOG_INFO("new win desktop target: {}", target ? target : "");
    if (!target)
        return nullptr;
    const std::string text = target;
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        return nullptr;
    std::string kind = text.substr(0, colon), id = text.substr(colon + 1);
    if ((kind != "display" && kind != "track") || id.empty())
        return nullptr;
    WinDesktop* desktop = new WinDesktop(std::move(kind), std::move(id), controlOnly);
    KLOG_DEBUG("new win desktop {:#x}", reinterpret_cast<std::uintptr_t>(desktop));
    try {
        desktop->thread_ = std::thread([desktop] { desktop->run(); });
    } catch (...) {
        delete desktop;
        throw;
    }
    // A desktop for control is used at once: its owner scales the first pointer position by the
    // applied size, which the first target update sets.
    if (controlOnly) {
        std::unique_lock<std::mutex> lock(desktop->mutex_);
        desktop->firstUpdateDone_.wait_for(lock, std::chrono::seconds(5),
                                           [desktop] { return desktop->firstUpdate_; });
    }
    return desktop;
}

WinDesktop::WinDesktop(std::string kind, std::string id, bool controlOnly)
    : controlOnly_(controlOnly),
      kind_(std::move(kind)),
      idText_(std::move(id)),
      id_(std::strtoll(idText_.c_str(), nullptr, 10)) {}

WinDesktop::~WinDesktop() = default;

void WinDesktop::addRef() {
    const int count = ++references_;
    KLOG_TRACE("+1 ref desktop {:#x} ({})", reinterpret_cast<std::uintptr_t>(this), count);
}

void WinDesktop::release() {
    const int count = --references_;
    KLOG_TRACE("-1 ref desktop {:#x} ({})", reinterpret_cast<std::uintptr_t>(this), count);
    if (count != 0)
        return;
    KLOG_DEBUG("delete win desktop {:#x}", reinterpret_cast<std::uintptr_t>(this));
    stop_ = true;
    try {
        if (thread_.joinable())
            thread_.join();
    } catch (const std::exception&) {
        KLOG_ERROR("couldn't join desktop thread");
    }
    delete this;
}

Region* WinDesktop::grabupdates() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_.grab(applied_.width, applied_.height);
}

void WinDesktop::recreateBuffers() {
    if (controlOnly_)
        return;
    if (!capture_->image->resize(target_.width, target_.height)) {
        frame_.reset(0, 0, PixelFormat{});
        return;
    }
    frame_.reset(target_.width, target_.height, PixelFormat{});
    changes_.reset(target_.width, target_.height);
}

void WinDesktop::updateTarget() {
    if (kind_ == "display") {
        kvl::DesktopConfiguration& config = kvl::desktopConfiguration();
        std::vector<kvl::SourceInfo> displays;
        {
            std::lock_guard<std::mutex> lock(config.mutex());
            config.refresh();
            displays = kvl::toSourceInfo(config.cachedDisplays());
        }
        const auto index = static_cast<std::uint64_t>(id_);
        if (index < displays.size()) {
            const kvl::SourceInfo& d = displays[index];
            target_ = {d.x, d.y, d.width, d.height};
        } else {
            targetLost_ = true;
        }
    } else {
        // The window's rectangle on the root; a vanished or unmapped window is lost.
        ext::x11::X11Connection& x = *capture_->x;
        Display* display = x.display();
        XWindowAttributes attributes{};
        int rx = 0, ry = 0;
        Window child = None;
        x.beginTrap();
        const bool ok = display &&
                        XGetWindowAttributes(display, static_cast<Window>(id_), &attributes) &&
                        attributes.map_state == IsViewable &&
                        XTranslateCoordinates(display, static_cast<Window>(id_),
                                              DefaultRootWindow(display), 0, 0, &rx, &ry, &child);
        if (x.endTrap() != 0 || !ok) {
            targetLost_ = true;
            windowFound_ = false;
            return;
        }
        if (!windowFound_) {
            windowFound_ = true;
            ext::x11::activateWindow(display, static_cast<Window>(id_));
        }
        if (controlOnly_)
            targetLost_ = false;
        if (targetLost_)
            return;
        target_ = {rx, ry, attributes.width, attributes.height};
    }
    if (targetLost_ || sameRect(target_, applied_))
        return;
    if (!controlOnly_ && !kvl::hasElapsedMs(overlayMoved_, kOverlayMoveMs))
        return;
    kvl::stampNow(overlayMoved_);
    recreateBuffers();
    applied_ = target_;
}

void WinDesktop::run() {
    kvl::LogScopeGuard scope("vnc desktop");
    Capture capture;
    capture.x = std::make_unique<ext::x11::X11Connection>();
    capture.image = std::make_unique<ext::x11::ScreenCapture>(*capture.x);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        capture_ = &capture;
    }
    std::int64_t samples[kSamples];
    for (std::int64_t& s : samples)
        s = kStartSampleMs;
    int oldest = 0;
    double average = kStartSampleMs;
    std::int64_t intervalMs = 300;
    kvl::TimePoint lastCapture = 0;
    bool first = true;
    while (!stop_) {
        if (!first) {
            kvl::sleepMs(kTickMs);
            unbindReleasedKeys();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        updateTarget();
        if (first) {
            first = false;
            firstUpdate_ = true;
            firstUpdateDone_.notify_all();
        }
        if (targetLost_ || controlOnly_ || frame_.pixels.empty() ||
            !kvl::hasElapsedMs(lastCapture, intervalMs))
            continue;
        kvl::stampNow(lastCapture);
        if (!capture.image->grab(applied_.x, applied_.y)) {
            if (capture.x->lost())
                targetLost_ = true;
            continue;
        }
        capture.image->drawCursor(applied_.x, applied_.y);
        detectChanges(capture.image->pixels(), frame_, changes_.changed);
        std::int64_t took = kvl::elapsedMs(lastCapture);
        if (took > 5 * kStartSampleMs)
            took = kStartSampleMs;
        average += static_cast<double>(took - samples[oldest]) / kSamples;
        samples[oldest] = took;
        oldest = (oldest + 1) % kSamples;
        const long rounded = std::lround(average);
        intervalMs = rounded > 150 ? 300 : rounded > 100 ? 200 : 100;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    capture_ = nullptr;
    frame_.reset(0, 0, PixelFormat{});
    firstUpdate_ = true;
    firstUpdateDone_.notify_all();
}

WinDesktopRef::WinDesktopRef(const WinDesktopRef& other) : desktop_(other.desktop_) {
    if (desktop_)
        desktop_->addRef();
}

WinDesktopRef& WinDesktopRef::operator=(const WinDesktopRef& other) {
    if (other.desktop_)
        other.desktop_->addRef();
    if (desktop_)
        desktop_->release();
    desktop_ = other.desktop_;
    return *this;
}

WinDesktopRef::~WinDesktopRef() {
    if (desktop_)
        desktop_->release();
}

}  // namespace ss
