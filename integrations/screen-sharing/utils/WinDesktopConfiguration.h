#pragma once

// The desktop configuration: which displays the desktop has and which top-level windows can be
// shared or controlled. One process-wide object caches both lists: the displays are read again
// when the X server reports a display change, when the list is 10 s old or when it is empty; the
// windows when the list is 10 ms old or empty. Users get copies as fixed SourceInfo records.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ext/Clock.h"

namespace ext::x11 {
class X11Connection;
}

namespace kvl {

// One display (a RandR monitor). id: the monitor's name atom.
struct DisplaySource {
    std::uint64_t id = 0;
    std::string name;
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    float scale = 1.0f;
};

// One top-level window. id: the client window.
struct WindowSource {
    std::uint64_t id = 0;
    std::string title;
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    float scale = 1.0f;
};

// The fixed record the users receive. name: NUL-terminated UTF-8, cut to at most 127 bytes at a
// character boundary; primary: set for the first record of a list only.
struct SourceInfo {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    std::uint64_t id = 0;
    char name[128] = {};
    std::uint8_t primary = 0;
};

std::vector<SourceInfo> toSourceInfo(const std::vector<DisplaySource>& displays);
std::vector<SourceInfo> toSourceInfo(const std::vector<WindowSource>& windows);
// Writes the text into the record's name (invalid UTF-8 replaced, then cut as described above).
void setSourceName(SourceInfo& info, const std::string& text);

class DesktopConfiguration {
  public:
    virtual ~DesktopConfiguration() = default;
    DesktopConfiguration(const DesktopConfiguration&) = delete;
    DesktopConfiguration& operator=(const DesktopConfiguration&) = delete;

    // Reads the displays from the window system (primary first).
    virtual std::vector<DisplaySource> getDisplays() = 0;
    // Reads the windows; the display list is the current one.
    virtual std::vector<WindowSource> getWindows(const std::vector<DisplaySource>& displays) = 0;

    // The display list, refreshed when due.
    std::vector<SourceInfo> displays();
    // The window list, read again when 10 ms have passed since the last read.
    std::vector<SourceInfo> windows();

    // For users that hold the configuration mutex themselves: refresh() then cachedDisplays().
    std::mutex& mutex() { return mutex_; }
    void refresh();
    const std::vector<DisplaySource>& cachedDisplays() const { return displays_; }

    // Marks the display list for reading at the next refresh (any thread).
    void markDirty() { dirty_ = true; }

  protected:
    DesktopConfiguration();
    // Called by refresh with the mutex held: true when the window system reported a display change.
    virtual bool displaysChanged() { return false; }

  private:
    std::mutex mutex_;
    std::atomic<bool> dirty_{true};
    std::vector<DisplaySource> displays_;
    std::vector<WindowSource> windows_;
    TimePoint displayStamp_;
    TimePoint windowStamp_;
};

// The desktop configuration of the X display named by DISPLAY, on a connection of its own.
class WinDesktopConfiguration : public DesktopConfiguration {
  public:
    WinDesktopConfiguration();
    ~WinDesktopConfiguration() override;

    std::vector<DisplaySource> getDisplays() override;
    std::vector<WindowSource> getWindows(const std::vector<DisplaySource>& displays) override;

  protected:
    bool displaysChanged() override;

  private:
    // The connection, opened again after the server went away; null when none can be opened.
    ext::x11::X11Connection* connection();

    std::unique_ptr<ext::x11::X11Connection> connection_;
};

// The process-wide configuration, made on first use.
DesktopConfiguration& desktopConfiguration();
std::vector<SourceInfo> desktopDisplays();
std::vector<SourceInfo> desktopWindows();

}  // namespace kvl
