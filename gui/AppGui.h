#pragma once

// The application object behind the GUI facade: the tray application, or the headless stand-in
// of a session without a tray. Everything but closeAll runs on the GUI thread: the facade calls
// the other operations only from actions that its drain runs there, and from setMenuItems.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/desktop/Notifications.h"
#include "gui/MenuItems.h"

// The firmware-update commands the headset code sends to the GUI.
enum HeadsetUpdateCommands : std::int32_t {
    EPOS_HEADSET_SELECTED = 0,
    EPOS_HEADSET_DESELECTED = 1,
    HEADSET_DISCONNECTED = 2,
    SET_FIRMWARE_VERSION = 3,
    START_UPDATE_WIZARD = 4,
    HEADSET_CONNECTED_WIRED = 5,
    START_HEADSET_UPDATE = 6,
    START_BASE_UPDATE = 7,
    SET_UPDATE_PROGRESS = 8,
    HEADSET_UPDATE_COMPLETED = 9,
    BASE_UPDATE_COMPLETED = 10,
    BASE_CONNECTED = 11,
    UPDATE_FAILED = 12,
};

namespace gui {

// The tray icon to show.
enum class IconType : std::int32_t {
    Restore = 2,  // the base icon again (the app or the q-lark icon, whichever was chosen last)
    App = 3,      // the app icon becomes the base icon
    QLark = 4,    // the q-lark icon becomes the base icon
    Online = 5,   // the online icon, the base icon unchanged
};

// What became of a connection request put to the user.
enum class ConsentAnswer {
    Allow,       // the user allowed the origin
    Block,       // the user refused it
    Unanswered,  // nobody could be asked: counts as a refusal that nobody stored
    Dismissed,   // closed without an answer, or replaced by a newer request: asked again later
};

// What became of a remote-control request put to the user.
enum class ControlAnswer {
    Allow,       // allowed for this origin from now on
    AllowOnce,   // allowed for this request only
    Block,       // refused for this origin from now on
    Unanswered,  // nobody could be asked: a refusal for this request
};
using ControlAnswerHandler = std::function<void(ControlAnswer answer)>;

using ClickHandler = std::function<void(std::uint64_t id)>;
using MenuFiller = std::function<void(MenuItems& items)>;

// What the application object calls back.
struct AppCallbacks {
    // The facade's drain; the application calls it on its GUI thread soon after actionQueued.
    std::function<void()> drain;
    // A command line the desktop handed to the running application.
    std::function<void(const std::string& text)> commandLine;
    // The outcome of a connection request (showConnectionAlert), once per request; GUI thread.
    std::function<void(const std::string& origin, ConsentAnswer answer)> connectionAnswer;
};

class AppGui {
  public:
    virtual ~AppGui() = default;

    // Runs the main loop on the calling thread (the GUI thread) until closeAll; returns at once
    // when closeAll came first.
    virtual void run(int argc, char** argv) = 0;
    // Closes the dialogs and the tray icon and leaves the main loop. Any thread: the object
    // carries the closing to its GUI thread itself.
    virtual void closeAll() = 0;
    // An action has been queued: the main loop, which sleeps until there is one, runs the drain
    // soon. Any thread.
    virtual void actionQueued() = 0;

    virtual void setIconType(IconType type) = 0;
    // "available", "away" or "dnd"; any other text shows none.
    virtual void setPresence(const std::string& presence) = 0;
    // Registers an owner's tray entries; an owner already registered keeps its first functions,
    // two empty functions remove the owner.
    virtual void setMenuItems(const std::string& owner, ClickHandler click, MenuFiller fill) = 0;
    // Asks the user whether the origin may use the service; the answer goes to connectionAnswer.
    virtual void showConnectionAlert(const std::string& origin) = 0;
    virtual void showAllowControlWindow() = 0;
    // The same question naming who asks and for what (the relay host; control, a display or a
    // window); an object that cannot show the request asks without it.
    virtual void showAllowControlRequest(const std::string& request) {
        (void)request;
        showAllowControlWindow();
    }
    // Asks the user whether the origin may steer the mouse and keyboard; the answer goes to the
    // handler, once.
    virtual void showControlRequest(const std::string& origin, ControlAnswerHandler answer) = 0;
    virtual void showRestrictedRecordingWindow() = 0;
    virtual void showStopScreenSharingWindow() = 0;
    virtual void closeStopScreenSharingWindow() = 0;
    virtual void setApplePermissions(bool accessibility, bool contacts) = 0;
    virtual void onHeadsetUpdateCommand(HeadsetUpdateCommands command,
                                        const nlohmann::json& data) = 0;
    // A short desktop notification (the desktop decides how long it stays).
    virtual void showNotification(const std::string& title, const std::string& message,
                                  kvl::NotificationIcon icon) = 0;
};

// Makes the application object with the callbacks it is to call.
using AppFactory = std::function<std::unique_ptr<AppGui>(AppCallbacks callbacks)>;

}  // namespace gui
