#include "integrations/screen-sharing/utils/WinDesktopConfiguration.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ext/display/DesktopSession.h"
#include "ext/linux/x11/DesktopSourcesX11.h"
#include "ext/linux/x11/X11Connection.h"
#include "logging/Log.h"
#include "logging/Strings.h"

namespace kvl {
namespace {

constexpr std::int64_t kDisplayListMs = 10000;
constexpr std::int64_t kWindowListMs = 10;

template <typename Source>
SourceInfo makeInfo(const Source& source, const std::string& text) {
    SourceInfo info;
    info.x = source.x;
    info.y = source.y;
    info.width = source.width;
    info.height = source.height;
    info.id = source.id;
    setSourceName(info, text);
    return info;
}

}  // namespace

void setSourceName(SourceInfo& info, const std::string& text) {
    const std::string valid = isValidUtf8(text) ? text : ext::to_utf8(ext::to_wide(text));
    std::size_t length = std::min(valid.size(), sizeof info.name - 1);
    // Never end inside a character: back up over continuation bytes to a character's start.
    while (length > 0 && length < valid.size() &&
           (static_cast<unsigned char>(valid[length]) & 0xC0) == 0x80)
        --length;
    std::memcpy(info.name, valid.data(), length);
    info.name[length] = '\0';
}

std::vector<SourceInfo> toSourceInfo(const std::vector<DisplaySource>& displays) {
    std::vector<SourceInfo> infos;
    for (const DisplaySource& d : displays)
        infos.push_back(makeInfo(d, d.name));
    if (!infos.empty())
        infos.front().primary = 1;
    return infos;
}

std::vector<SourceInfo> toSourceInfo(const std::vector<WindowSource>& windows) {
    std::vector<SourceInfo> infos;
    for (const WindowSource& w : windows)
        infos.push_back(makeInfo(w, w.title));
    if (!infos.empty())
        infos.front().primary = 1;
    return infos;
}

DesktopConfiguration::DesktopConfiguration() {
    stampNow(displayStamp_);
    windowStamp_ = displayStamp_;
}

void DesktopConfiguration::refresh() {
    const bool changed = displaysChanged();
    if (changed)
        KLOG_DEBUG("Desktop configuration changed");
    if (dirty_.exchange(false) || changed || hasElapsedMs(displayStamp_, kDisplayListMs) ||
        displays_.empty()) {
        displays_ = getDisplays();
        stampNow(displayStamp_);
    }
}

std::vector<SourceInfo> DesktopConfiguration::displays() {
    std::vector<DisplaySource> copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refresh();
        copy = displays_;
    }
    return toSourceInfo(copy);
}

std::vector<SourceInfo> DesktopConfiguration::windows() {
    std::vector<WindowSource> copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refresh();
        if (hasElapsedMs(windowStamp_, kWindowListMs) || windows_.empty()) {
            windows_ = getWindows(displays_);
            stampNow(windowStamp_);
        }
        copy = windows_;
    }
    return toSourceInfo(copy);
}

WinDesktopConfiguration::WinDesktopConfiguration() {
    KLOG_INFO("Starting desktop notifications loop");
    connection();
}

WinDesktopConfiguration::~WinDesktopConfiguration() {
    KLOG_INFO("Finishing desktop notifications loop");
}

ext::x11::X11Connection* WinDesktopConfiguration::connection() {
    // Another kind of session offers no display or window to share or control: X11 would name
    // only XWayland's.
    if (!ext::x11_desktop_session())
        return nullptr;
    if (connection_ && connection_->isOpen() && !connection_->lost())
        return connection_.get();
    connection_ = std::make_unique<ext::x11::X11Connection>();
    if (!connection_->isOpen()) {
        KLOG_DEBUG("couldn't open X display '{}' for the desktop configuration",
                   connection_->name());
        return nullptr;
    }
    if (!ext::x11::watchDisplayChanges(*connection_))
        KLOG_DEBUG("display changes on '{}' are noticed by the list's expiry only",
                   connection_->name());
    markDirty();
    return connection_.get();
}

bool WinDesktopConfiguration::displaysChanged() {
    // A server that went away (or never came) is asked again at every refresh.
    if (!connection_ || !connection_->isOpen() || connection_->lost())
        return true;
    const bool changed = ext::x11::displaysChangedSince(*connection_);
    return changed || connection_->lost();
}

std::vector<DisplaySource> WinDesktopConfiguration::getDisplays() {
    KLOG_TRACE("Refreshing desktop configuration");
    std::vector<DisplaySource> displays;
    ext::x11::X11Connection* x = connection();
    if (!x)
        return displays;
    for (const ext::x11::MonitorRecord& m : ext::x11::monitorsPrimaryFirst(*x))
        displays.push_back({m.id, m.name, m.x, m.y, m.width, m.height, 1.0f});
    return displays;
}

std::vector<WindowSource> WinDesktopConfiguration::getWindows(const std::vector<DisplaySource>&) {
    KLOG_TRACE("Refreshing window configuration");
    std::vector<WindowSource> windows;
    ext::x11::X11Connection* x = connection();
    if (!x)
        return windows;
    for (const ext::x11::WindowRecord& w : ext::x11::shareableWindows(*x, ::getpid()))
        windows.push_back({w.id, w.title, w.x, w.y, w.width, w.height, 1.0f});
    return windows;
}

DesktopConfiguration& desktopConfiguration() {
    static WinDesktopConfiguration instance;
    return instance;
}

std::vector<SourceInfo> desktopDisplays() {
    return desktopConfiguration().displays();
}

std::vector<SourceInfo> desktopWindows() {
    return desktopConfiguration().windows();
}

}  // namespace kvl
