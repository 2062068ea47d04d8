#include "integrations/screen-sharing/ext-vnc/desktop/WinDesktop.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>

#include "ext/Clock.h"
#include "ext/display/DesktopSession.h"
#include "ext/linux/x11/ClickWatcherX11.h"
#include "ext/linux/x11/InputInjectionX11.h"
#include "ext/linux/x11/OverlayFrameX11.h"
#include "ext/linux/x11/ScreenCaptureX11.h"
#include "ext/linux/x11/X11Connection.h"
#include "integrations/screen-sharing/utils/WinDesktopConfiguration.h"
#include "logging/Log.h"
#include "logging/Logger.h"

namespace ss {

struct WinDesktop::Capture {
    std::unique_ptr<ext::x11::X11Connection> x;
    std::unique_ptr<ext::x11::ScreenCapture> image;
    std::unique_ptr<ext::x11::OverlayFrame> overlay;
};

namespace {

constexpr std::int64_t kTickMs = 30;
constexpr int kSamples = 20;
constexpr std::int64_t kStartSampleMs = 150;
constexpr std::int64_t kOverlayMoveMs = 50;
constexpr std::int64_t kRippleNs = 1500LL * 1000 * 1000;
constexpr double kPi = 3.14159265358979323846;
constexpr int kRipplePen = 5;

// A red ring of the pen's width around (cx, cy) into B,G,R,X pixels, clipped to the image.
void drawRing(std::uint8_t* pixels, int width, int height, int cx, int cy, int radius) {
    const double half = kRipplePen / 2.0;
    const int reach = radius + kRipplePen / 2 + 1;
    for (int y = std::max(0, cy - reach); y <= std::min(height - 1, cy + reach); ++y) {
        for (int x = std::max(0, cx - reach); x <= std::min(width - 1, cx + reach); ++x) {
            const double d = std::hypot(x - cx, y - cy);
            if (std::fabs(d - radius) > half)
                continue;
            std::uint8_t* p = pixels + (static_cast<std::size_t>(y) * width + x) * 4;
            p[0] = 0;
            p[1] = 0;
            p[2] = 255;
        }
    }
}

// What the last captures cost, and the pause it gives between two: 100, 200 or 300 ms by the
// average of the last samples. A capture that took more than five start samples counts as one.
class CapturePacing {
  public:
    CapturePacing() { std::fill(std::begin(samples_), std::end(samples_), kStartSampleMs); }
    std::int64_t intervalMs() const { return intervalMs_; }
    void record(std::int64_t tookMs) {
        if (tookMs > 5 * kStartSampleMs)
            tookMs = kStartSampleMs;
        average_ += static_cast<double>(tookMs - samples_[oldest_]) / kSamples;
        samples_[oldest_] = tookMs;
        oldest_ = (oldest_ + 1) % kSamples;
        const long rounded = std::lround(average_);
        intervalMs_ = rounded > 150 ? 300 : rounded > 100 ? 200 : 100;
    }

  private:
    std::int64_t samples_[kSamples];
    int oldest_ = 0;
    double average_ = kStartSampleMs;
    std::int64_t intervalMs_ = 300;
};

bool sameRect(const VncRect& a, const VncRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace

WinDesktop* WinDesktop::create(const char* target, bool controlOnly) {
    KLOG_INFO("new win desktop target: {}", target ? target : "");
    if (!target || !ext::x11_desktop_session())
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
            updateOverlay();
            return;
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
            updateOverlay();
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
    updateOverlay();
    if (targetLost_ || sameRect(target_, applied_))
        return;
    if (!controlOnly_ && !kvl::hasElapsedMs(overlayMoved_, kOverlayMoveMs))
        return;
    kvl::stampNow(overlayMoved_);
    recreateBuffers();
    if (capture_->overlay)
        capture_->overlay->place(target_.x, target_.y, target_.width, target_.height,
                                 kind_ != "display");
    applied_ = target_;
}

void WinDesktop::updateOverlay() {
    ext::x11::OverlayFrame* overlay = capture_->overlay.get();
    if (!overlay || !overlay->exists())
        return;
    const bool foreground =
        kind_ == "display" ||
        ext::x11::activeWindowOf(capture_->x->display()) == static_cast<Window>(id_);
    if (overlay->shown() && (targetLost_ || (controlOnly_ && !foreground)))
        overlay->hide();
    // Shown again where it was last placed; a first placing shows it with the buffers.
    if (!overlay->shown() && !targetLost_ && foreground && applied_.width > 0)
        overlay->show();
}

void WinDesktop::drawRipples(std::uint8_t* pixels, int width, int height) {
    const std::int64_t now = kvl::steadyNowNs();
    std::lock_guard<std::mutex> lock(rippleMutex_);
    for (auto it = ripples_.begin(); it != ripples_.end();) {
        const auto& [stamp, x, y] = *it;
        const double age = std::min(1.0, static_cast<double>(now - stamp) / kRippleNs);
        const int radius = static_cast<int>(std::sin(kPi * age) * (applied_.width / 80));
        drawRing(pixels, width, height, x - applied_.x, y - applied_.y, radius);
        it = now - stamp >= kRippleNs ? ripples_.erase(it) : std::next(it);
    }
}

void WinDesktop::mouseHookThread() {
    kvl::LogScopeGuard scope("vnc desktop click");
    ext::x11::ClickWatcher watcher;
    if (!watcher.ok())
        KLOG_ERROR("couldn't setup mouse hook, error {}", "no X input extension 2.1");
    while (!stop_) {
        if (!watcher.ok()) {
            kvl::sleepMs(10);
            continue;
        }
        watcher.poll(10, [this](int x, int y) {
            std::lock_guard<std::mutex> lock(rippleMutex_);
            ripples_.emplace(kvl::steadyNowNs(), x, y);
        });
    }
}

void WinDesktop::run() {
    kvl::LogScopeGuard scope("vnc desktop");
    Capture capture;
    std::thread hook = openCapture(capture);
    CapturePacing pacing;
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
            !kvl::hasElapsedMs(lastCapture, pacing.intervalMs()))
            continue;
        kvl::stampNow(lastCapture);
        if (captureFrame(capture))
            pacing.record(kvl::elapsedMs(lastCapture));
    }
    closeCapture(capture, hook);
}

std::thread WinDesktop::openCapture(Capture& capture) {
    capture.x = std::make_unique<ext::x11::X11Connection>();
    capture.image = std::make_unique<ext::x11::ScreenCapture>(*capture.x);
    std::thread hook;
    try {
        hook = std::thread([this] { mouseHookThread(); });
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't setup mouse hook, error {}", e.what());
    }
    capture.overlay = std::make_unique<ext::x11::OverlayFrame>(*capture.x);
    if (!capture.overlay->exists())
        KLOG_ERROR("couldn't create overlay window, code {}", "no shape or fixes extension");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        capture_ = &capture;
    }
    return hook;
}

bool WinDesktop::captureFrame(Capture& capture) {
    const bool grabbed = kind_ == "display" ? capture.image->grab(applied_.x, applied_.y)
                                            : capture.image->grabWindow(static_cast<Window>(id_),
                                                                        applied_.x, applied_.y);
    if (!grabbed) {
        if (capture.x->lost())
            targetLost_ = true;
        return false;
    }
    drawRipples(capture.image->pixels(), capture.image->width(), capture.image->height());
    capture.image->drawCursor(applied_.x, applied_.y);
    detectChanges(capture.image->pixels(), frame_, changes_.changed);
    return true;
}

void WinDesktop::closeCapture(Capture& capture, std::thread& hook) {
    if (hook.joinable())
        hook.join();
    std::lock_guard<std::mutex> lock(mutex_);
    capture.overlay.reset();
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
