#pragma once

// The tray application on wxWidgets (GTK): the Tavrin icon in the desktop's notification area
// (any freedesktop XEmbed tray host), drawn from a base picture with the presence in its lower
// right quarter, and the tray menu built from its owners' entries each time it opens.
//
// The GUI library's application object (an internal wxApp) is made with new when run starts and
// is owned by the library, which deletes it when its main loop ends; it tells this object from
// its destructor. The library starts once per process: a second run, or a desktop that cannot be
// opened, runs the headless loop instead. A lost X server ends the main loop in order (run
// returns) instead of ending the process. No wx header is included here.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "gui/AppGui.h"
#include "gui/HeadlessAppGui.h"
#include "gui/MenuRegistry.h"
#include "gui/TrayState.h"

namespace gui {

class TrayApp;
class SettingsWindow;
class HeadsetUpdateWindow;

class WxAppGui : public AppGui {
  public:
    explicit WxAppGui(AppCallbacks callbacks);
    ~WxAppGui() override;
    WxAppGui(const WxAppGui&) = delete;
    WxAppGui& operator=(const WxAppGui&) = delete;

    void run(int argc, char** argv) override;
    void closeAll() override;
    void actionQueued() override;

    void setIconType(IconType type) override;
    void setPresence(const std::string& presence) override;
    void setMenuItems(const std::string& owner, ClickHandler click, MenuFiller fill) override;
    void showConnectionAlert(const std::string& origin) override;
    void showAllowControlWindow() override;
    void showAllowControlRequest(const std::string& request) override;
    void showControlRequest(const std::string& origin, ControlAnswerHandler answer) override;
    void showRestrictedRecordingWindow() override;
    void showStopScreenSharingWindow() override;
    void closeStopScreenSharingWindow() override;
    void setApplePermissions(bool accessibility, bool contacts) override;
    void onHeadsetUpdateCommand(HeadsetUpdateCommands command, const nlohmann::json& data) override;
    void showNotification(const std::string& title, const std::string& message,
                          kvl::NotificationIcon icon) override;

    // What the icon shows now (any thread).
    std::string tooltip();
    std::int32_t iconType();
    // Whether the main loop of the GUI library ran in this object (false: headless).
    bool ranDesktop() const { return desktop; }
    // Whether the X server went away while the loop ran.
    bool displayLost() const { return lost; }
    // The Settings dialog and the firmware update wizard, null when the tray application does not
    // run (GUI thread).
    SettingsWindow* settingsDialog() const;
    HeadsetUpdateWindow* updateWizard() const;

  private:
    friend class TrayApp;
    // From the application object's destructor (GUI thread).
    void appGone();
    // From the application object once its loop can take calls (GUI thread): actionQueued
    // carries each drain there from now on, and what was queued before is drained.
    void appReady();

    AppCallbacks callbacks_;
    // The stand-in loop when the GUI library cannot start.
    HeadlessAppGui fallback;
    // Guards app, closing and ready.
    std::mutex appMutex;
    TrayApp* app = nullptr;
    bool closing = false;
    bool ready = false;  // the application object takes calls (appReady until appGone)
    bool desktop = false;
    // Whether the library's loop ran (told by the application object as it goes).
    bool started = false;
    std::atomic<bool> lost{false};

    // Guards the tray icon and its state; taken after the facade's mutex, before the registry's.
    std::mutex dialogMutex;
    // Held while the menu's entries are collected; never together with dialogMutex.
    std::mutex menuMutex;
    MenuRegistry menuRegistry;
    TrayIconState iconState;
};

// The application object of the per-session instance: the tray application when the session's
// X display opens, else the headless one.
std::unique_ptr<AppGui> makeSessionAppGui(AppCallbacks callbacks);

}  // namespace gui
