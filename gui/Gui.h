#pragma once

// The GUI facade: the one way other threads reach the GUI. Posting operations wrap the request as
// an action, queue it and return; the application object drains the queue on the GUI thread soon
// after (it is told of each action), so actions run there strictly in posting order. setMenuItems
// and closeApp run at once on the caller's thread. Once closed, the facade drops every request.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "gui/ActionQueue.h"
#include "gui/AppGui.h"

namespace gui {

class Gui {
  public:
    // Makes the application object (the headless one when factory is empty) with this facade's
    // drain and the given callbacks. Main thread, before run.
    Gui(const AppFactory& factory, std::function<void(const std::string&)> commandLine,
        std::function<void(const std::string&, ConsentAnswer)> connectionAnswer);
    // closeApp, then the queue goes with any actions still in it.
    ~Gui();

    Gui(const Gui&) = delete;
    Gui& operator=(const Gui&) = delete;

    // Hands the start's own arguments (after the program name, joined by blanks) to the
    // command-line callback, as the command line of a later start arrives, then runs the
    // application's main loop on the calling thread until the application is closed. A start
    // without arguments hands over nothing.
    void run(int argc, char** argv);

    // Posting operations: any thread; nothing at all once closed.
    void setIconType(IconType type);
    void setPresence(const std::string& presence);
    void closeStopScreenSharingWindow();
    void setApplePermissions(bool accessibility, bool contacts);
    void showConnectionAlert(const std::string& origin);
    void showAllowControlWindow();
    // The remote-control question with the text of the request (who asks and for what).
    void showAllowControlWindow(const std::string& request);
    // Puts a remote-control request to the user; the answer comes once on the GUI thread, or at
    // once as Unanswered when the facade is closed.
    void showControlRequest(const std::string& origin, ControlAnswerHandler answer);
    void showRestrictedRecordingWindow();
    void showStopScreenSharingWindow();
    // Logged ("Headset update command {}, data: {}") also when closed, except
    // SET_UPDATE_PROGRESS, which is never logged.
    void headsetUpdateCommand(HeadsetUpdateCommands command, const nlohmann::json& data);
    // A desktop notification, shown by the application object on the GUI thread.
    void showNotification(const std::string& title, const std::string& message,
                          kvl::NotificationIcon icon);

    // At once, under the application mutex (waits for a running drain); nothing once closed.
    void setMenuItems(const std::string& owner, ClickHandler click, MenuFiller fill);
    // Marks the facade closed, then closes the application and leaves its main loop. A second
    // call does nothing. Must not be called from an action.
    void closeApp();
    bool isClosed() const { return closed.load(); }

    // The drain: runs queued actions on the GUI thread until the queue is empty or the facade is
    // closed; an action's exception is logged ("gui action exception: {}") and the next one runs.
    void processActions();

  private:
    // Queues a call of the application object unless closed.
    void post(std::function<void(AppGui&)> call);

    std::atomic<bool> closed{false};
    std::function<void(const std::string&)> commandLineHandler;
    ActionQueue queue;
    // The application object; owned here, so that it outlives every action that names it.
    std::unique_ptr<AppGui> owned;
    // The object while the facade is open; cleared by closeApp. Guarded by appMutex.
    AppGui* app = nullptr;
    std::mutex appMutex;
};

// The name of a firmware-update command for log lines; "<UNDEFINED>" outside 0..12.
const char* headsetUpdateCommandName(HeadsetUpdateCommands command);

// false when value is not an object or has no member key, else the member's boolean (a member of
// another kind raises the JSON library's type error).
bool jsonMemberBool(const nlohmann::json& value, const std::string& key);
// The same for a text ("" when absent) and an integer (0 when absent).
std::string jsonMemberText(const nlohmann::json& value, const std::string& key);
std::int64_t jsonMemberInt(const nlohmann::json& value, const std::string& key);

}  // namespace gui
